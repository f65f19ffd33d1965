// glib names a member "signals", a keyword of Qt's (the suites see Qt's test header first): its
// headers are read without it.
#pragma push_macro("signals")
#undef signals
#include <umockdev.h>
#pragma pop_macro("signals")

#include "app/TRVContentViewController.h"
#include "app/TRVImportViewController.h"
#include "app/TRVMainWindowController.h"
#include "devices/QMRserialObserver.h"
#include "devices/QMRusbObserver.h"
#include "engine/GPSHelperRegistration.h"
#include "platform/UserDefaults.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

// Drives the import screen against a udev tree faked by umockdev. Test functions add and remove
// USB devices under one root hub that initTestCase creates, so m_bed and m_hub stay alive across
// the whole run.
class TestImportScreenUdev : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The testbed only redirects udev and sysfs when the umockdev preload library is loaded,
        // so the suite stops here with a hint instead of failing later against the real device
        // tree.
        QVERIFY2(qEnvironmentVariable("LD_PRELOAD").contains(QLatin1String("umockdev")), "run under umockdev-wrapper");
        // UserDefaults writes into a per-run temporary folder rather than the user's real
        // configuration.
        qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
        registerGPSHelpers();
        // Every addDevice call goes through m_bed, so the testbed has to exist before the hub is
        // added on the next lines.
        m_bed = umockdev_testbed_new();
        QVERIFY(m_bed);
        // An empty parent makes the hub a top-level device. Its sysfs path, kept in m_hub, becomes
        // the parent of each logger added later.
        m_hub = addDevice("usb", "usb1", {}, {"idVendor", "1d6b", "idProduct", "0002", "bcdDevice", "0601"},
            {"DEVTYPE", "usb_device", "DEVNAME", "/dev/bus/usb/001/001"});
    }

    void cleanupTestCase()
    {
        // initTestCase can stop before the testbed is made, so the release is guarded.
        if (m_bed)
            g_object_unref(m_bed);
    }

    // An i-gotU logger (vendor 0x0df7, product 0x0900 in the helper's data file) plugged in and out.
    void importFollowsTheLoggerBeingPluggedIn()
    {
        QTemporaryDir store;
        // The preset store lives in a temporary folder and disappears with it when the test ends.
        GPSPresetManager manager(store.path());
        GPSPreset *preset = GPSPreset::insertInManagedObjectContext(manager.managedObjectContext());
        preset->setName(QStringLiteral("i-gotU"));
        preset->setHelperName(QStringLiteral("iGotU"));
        preset->setProtocol(QStringLiteral("igotu"));
        preset->setSettingsDictionary(QVariantMap {{"device", 0}, {"usbDeviceName", "usb:"}});
        // The later plug-in steps rely on the preset resolving to a USB vendor id from its
        // helper's data. Without a positive id, the button checks below would mean nothing.
        QVERIFY(preset->properties().value_or(QVariantMap()).value("vendorID").toInt() > 0);

        UserDefaults defaults;
        // Storing the preset's guid as the selected preset is what makes the new screen pick it,
        // as the comparison after the window is built confirms.
        defaults.setObject(preset->guid(), gpsImportSelectedPreset);
        TRVImportDeviceSources sources;
        QMRserialObserver *serial = QMRserialObserver::sharedObserver();
        QMRusbObserver *usb = QMRusbObserver::sharedObserver();
        sources.serialObserver = serial;
        sources.usbObserver = usb;
        // The lambdas query the shared observers on every call, so the screen always sees the
        // current device lists.
        sources.serialDevices = [serial] { return serial->serialDevices(); };
        sources.usbDevices = [usb] { return usb->usbDevices(); };
        TRVImportDependencies dependencies;
        dependencies.context = manager.managedObjectContext();
        dependencies.defaults = &defaults;
        dependencies.deviceSources = sources;
        auto *screen = new TRVImportViewController(nullptr, dependencies);
        TRVMainWindowController window(screen, new TRVContentViewController);
        QCOMPARE(screen->selectedPreset(), preset);
        QCOMPARE(screen->portName(), std::optional<QString>("usb:"));
        // Nothing is plugged in yet, so import starts disabled.
        QVERIFY(!screen->importButton()->isEnabled());

        // The returned sysfs path is kept because the removal calls below need it.
        const QString logger = addDevice("usb", "1-4", m_hub,
            {"idVendor", "0df7", "idProduct", "0900", "bcdDevice", "0100", "product", "GT-120"},
            {"DEVTYPE", "usb_device", "DEVNAME", "/dev/bus/usb/001/004"});
        // QTRY_VERIFY keeps the event loop running while it polls, which gives the observer time
        // to report the new device.
        QTRY_VERIFY(screen->importButton()->isEnabled());

        // The remove uevent is sent while the sysfs entry still exists; only after that is the
        // device taken out of the tree.
        umockdev_testbed_uevent(m_bed, logger.toUtf8().constData(), "remove");
        umockdev_testbed_remove_device(m_bed, logger.toUtf8().constData());
        QTRY_VERIFY(!screen->importButton()->isEnabled());

        // Another product of the same maker does not count.
        addDevice("usb", "1-5", m_hub, {"idVendor", "0df7", "idProduct", "0901", "bcdDevice", "0100"},
            {"DEVTYPE", "usb_device", "DEVNAME", "/dev/bus/usb/001/005"});
        // Waits for the observer to list the device at "1-5" by its locationID. This way the
        // button is checked after the other product was seen, not before it arrived.
        auto listed = [usb] {
            for (const QVariantMap &record : usb->usbDevices()) {
                if (record.value("locationID").toString() == QLatin1String("1-5"))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY(listed());
        QVERIFY(!screen->importButton()->isEnabled());
    }

private:
    // Packs alternating name and value strings into the NULL-terminated arrays that
    // umockdev_testbed_add_devicev takes. An empty parent adds the device at the top level. The
    // glib string holding the new sysfs path is copied into a QString and then freed.
    QString addDevice(const char *subsystem, const char *name, const QString &parent,
        std::initializer_list<const char *> attributes, std::initializer_list<const char *> properties)
    {
        std::vector<gchar *> attrs, props;
        for (const char *a : attributes)
            attrs.push_back(const_cast<gchar *>(a));
        attrs.push_back(nullptr);
        for (const char *p : properties)
            props.push_back(const_cast<gchar *>(p));
        props.push_back(nullptr);
        // parentPath is held in a local so its constData stays valid for the whole call.
        const QByteArray parentPath = parent.toUtf8();
        gchar *path = umockdev_testbed_add_devicev(
            m_bed, subsystem, name, parent.isEmpty() ? nullptr : parentPath.constData(), attrs.data(), props.data());
        const QString result = QString::fromUtf8(path);
        g_free(path);
        return result;
    }

    // Its path becomes XDG_CONFIG_HOME, so it must live as long as the test object.
    QTemporaryDir m_config;
    UMockdevTestbed *m_bed = nullptr;
    QString m_hub;
};

QTEST_MAIN(TestImportScreenUdev)
#include "tst_importscreen_udev.moc"
