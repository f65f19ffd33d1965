// The import screen's Wi-Fi list over the real network-service observer and a real Avahi daemon.
// in-private-network.sh runs this program in its own network namespace with a private system bus and
// a daemon on loopback, so the loggers published here with avahi-publish are the only ones there are.
// Loggers are announced one by one: the one the preset remembers may come after the others.
#include "app/TRVContentViewController.h"
#include "app/TRVImportViewController.h"
#include "app/TRVMainWindowController.h"
#include "app/TRVTabViewController.h"
#include "devices/QMRbonjourObserver.h"
#include "engine/GPSHelperRegistration.h"
#include "platform/UserDefaults.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"
#include "utilities/NSUserDefaultsTrelvane.h"

#include <QApplication>
#include <QComboBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>

namespace {

using Map = QVariantMap;

QStringList names(const QList<NetServicePtr> &services)
{
    QStringList list;
    for (const NetServicePtr &service : services)
        list.append(service->name());
    return list;
}

} // namespace

class TestAvahiImportScreen : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_config;
    QTemporaryDir m_store;
    std::map<QString, std::unique_ptr<QProcess>> m_publishers;

    void publish(const QString &name)
    {
        auto publisher = std::make_unique<QProcess>();
        publisher->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The port is never reached: the screen only lists the services.
        publisher->start(
            QStringLiteral("avahi-publish"), {QStringLiteral("-s"), name, QStringLiteral("_pellagrin._tcp"), "8080"});
        QVERIFY(publisher->waitForStarted());
        m_publishers[name] = std::move(publisher);
    }

    void unpublish(const QString &name)
    {
        auto it = m_publishers.find(name);
        if (it == m_publishers.end())
            return;
        it->second->terminate();
        it->second->waitForFinished(120000);
        m_publishers.erase(it);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString skip = qEnvironmentVariable("TRELVANE_AVAHI_SKIP");
        if (!skip.isEmpty())
            QSKIP(qPrintable(QStringLiteral("Avahi integration skipped: ") + skip));
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS"), "run through in-private-network.sh");
        qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
        registerGPSHelpers();
    }

    void cleanupTestCase()
    {
        while (!m_publishers.empty())
            unpublish(m_publishers.begin()->first);
    }

    // Two other loggers are on the network before the remembered one: the screen waits for it
    // (Import off, its name kept and stored unchanged) and selects it when it is announced; when it
    // goes away again its name stays.
    void rememberedLoggerAnnouncedLaterIsSelected()
    {
        GPSPresetManager manager(m_store.path());
        UserDefaults defaults;
        defaults.registerDefaults(factoryDefaults());
        GPSPreset *preset = GPSPreset::insertInManagedObjectContext(manager.managedObjectContext());
        preset->setName(QStringLiteral("Wi-Fi logger"));
        preset->setHelperName(QStringLiteral("pellagrin"));
        preset->setProtocol(QStringLiteral("pellagrin"));
        preset->setSortIndexValue(-100);
        const Map stored {{"device", 2}, {"erase", false}, {"wifiDeviceName", "Zulu"}};
        preset->setSettingsDictionary(stored);

        publish(QStringLiteral("Alpha"));
        publish(QStringLiteral("Mike"));

        TRVImportViewController::Dependencies dependencies;
        dependencies.context = manager.managedObjectContext();
        dependencies.defaults = &defaults;
        auto *screen = new TRVImportViewController(nullptr, dependencies);
        TRVMainWindowController window(screen, new TRVContentViewController);
        window.tabViewController()->selectTabViewItemWithIdentifier(TRVImportTabIdentifier);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 120000));
        screen->setSelectedPreset(preset);
        QVERIFY(screen->useWiFi());

        QTRY_COMPARE_WITH_TIMEOUT(names(screen->netServices()), QStringList({"Alpha", "Mike"}), 120000);
        // A while with only the others: whatever more the daemon reports changes nothing.
        for (int i = 0; i < 10; ++i) {
            QTest::qWait(100);
            QCOMPARE(screen->selectedNetServiceIndex(), -1);
            QCOMPARE(screen->portName(), std::optional<QString>("Zulu"));
            QVERIFY(!screen->importButton()->isEnabled());
            QCOMPARE(screen->netServicePopUpButton()->currentText(), QStringLiteral("Zulu"));
            QCOMPARE(preset->settingsDictionary(), std::optional<Map>(stored));
        }

        publish(QStringLiteral("Zulu"));
        QTRY_COMPARE_WITH_TIMEOUT(names(screen->netServices()), QStringList({"Alpha", "Mike", "Zulu"}), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(screen->selectedNetServiceIndex(), 2, 120000);
        QTRY_VERIFY_WITH_TIMEOUT(screen->importButton()->isEnabled(), 120000);
        QCOMPARE(screen->portName(), std::optional<QString>("Zulu"));
        QCOMPARE(preset->settingsDictionary(), std::optional<Map>(stored));

        unpublish(QStringLiteral("Zulu"));
        QTRY_COMPARE_WITH_TIMEOUT(names(screen->netServices()), QStringList({"Alpha", "Mike"}), 120000);
        QCOMPARE(screen->selectedNetServiceIndex(), -1);
        QCOMPARE(screen->portName(), std::optional<QString>("Zulu"));
        QVERIFY(!screen->importButton()->isEnabled());
        QCOMPARE(preset->settingsDictionary(), std::optional<Map>(stored));
    }
};

QTEST_MAIN(TestAvahiImportScreen)
#include "tst_avahiimportscreen.moc"
