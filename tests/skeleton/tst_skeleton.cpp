// The skeleton logger helper (engine/helpers/skeleton), run as a new helper would be: registered
// by name, its data file read from a bundle, its tool (a stand-in) downloading and clearing the
// logger. Keeps the recipe for a new logger helper in docs/architecture.md true.

#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperDelegate.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSRunSettings.h"
#include "engine/helpers/skeleton/GPSSkeletonHelper.h"
#include "platform/AppBundle.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Delegate that records what the helper reports. The tests poll downloaded and failed because a
// run ends asynchronously, after processProtocol has returned.
struct Recorder : GPSHelperDelegate
{
    std::optional<QString> downloaded;
    // A failure may come with no message, so the tests check failed, not whether failure holds a
    // value.
    std::optional<QString> failure;
    bool failed = false;
    bool cleared = false;

    void gpsHelperProgress(GPSHelper *, double) override { }
    void gpsHelperDidDownload(GPSHelper *, const QString &path) override { downloaded = path; }
    void gpsHelperDidFail(GPSHelper *, const std::optional<QString> &message) override
    {
        failed = true;
        failure = message;
    }
    void gpsHelperDidClearLogger(GPSHelper *) override { cleared = true; }
};

// Returns an empty string when the file cannot be opened, so a missing log fails the comparison
// with the expected text.
QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestSkeleton : public QObject
{
    Q_OBJECT

private:
    // Holds the bundle folder that the helper reads its data file and tool from. It lives as long
    // as the test object, so every test function sees the files copied in initTestCase.
    QTemporaryDir m_bundle;
    QString m_log;

    // Looks the class up by name on each call and returns null when it is unregistered or has no
    // download factory. Callers dereference the result directly, so they rely on initTestCase
    // having registered "Skeleton".
    std::unique_ptr<GPSHelper> makeHelper() const
    {
        const GPSHelperClass *helperClass = GPSHelperManager::helperClassWithName(QStringLiteral("Skeleton"));
        return helperClass && helperClass->makeDownloadHelper ? helperClass->makeDownloadHelper() : nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The data file and tool are copied in and the bundle path is set before the class is
        // registered, which is the last step.
        QVERIFY(m_bundle.isValid());
        const QDir bundle(m_bundle.path());
        QVERIFY(bundle.mkpath(QStringLiteral("share/resources")));
        QVERIFY(bundle.mkpath(QStringLiteral("libexec/skeleton/bin")));
        // An unset TRELVANE_SOURCE_DIR or TRELVANE_FAKES_DIR turns the source into a relative
        // path, and the failed copy stops the test here.
        QVERIFY(QFile::copy(
            qEnvironmentVariable("TRELVANE_SOURCE_DIR") + QStringLiteral("/engine/helpers/skeleton/Skeleton.plist"),
            bundle.filePath(QStringLiteral("share/resources/Skeleton.plist"))));
        QVERIFY(QFile::copy(qEnvironmentVariable("TRELVANE_FAKES_DIR") + QStringLiteral("/skeleton-dump"),
            bundle.filePath(QStringLiteral("libexec/skeleton/bin/skeleton-dump"))));
        AppBundle::setBundlePath(m_bundle.path());
        m_log = bundle.filePath(QStringLiteral("tool.log"));
        // The log path is put in this process's environment so that a tool the helper starts can
        // find it through FAKE_LOG.
        qputenv("FAKE_LOG", m_log.toUtf8());
        GPSHelperManager::registerHelperClass(GPSSkeletonHelper::classDescriptor(), QStringLiteral("Skeleton"));
    }

    // Checks everything the class reads from Skeleton.plist (contract, protocols, preferred
    // settings, properties, credit) without running the tool.
    void classSideFromDataFile()
    {
        const GPSHelperClass *helperClass = GPSHelperManager::helperClassWithName(QStringLiteral("Skeleton"));
        QVERIFY(helperClass);
        QCOMPARE(helperClass->contract, GPSHelperContract::Download);
        QVERIFY(!helperClass->isConverterHelper());
        QCOMPARE(helperClass->supportedProtocols(), QStringList {QStringLiteral("skeleton")});
        const auto settings = helperClass->preferredSettingsForProtocol(QStringLiteral("skeleton"));
        QVERIFY(settings);
        QCOMPARE(settings->value(GPSRunSettingsUsbDeviceNameKey).toString(), GPSRunSettingsDirectUSBPortName);
        const auto properties = helperClass->propertiesForProtocol(QStringLiteral("skeleton"));
        QVERIFY(properties);
        QCOMPARE(properties->value(QStringLiteral("vendorID")).toLongLong(), 4660);
        QVERIFY(helperClass->creditString().contains(QStringLiteral("skeleton-dump")));
        // The tool is present here because it was copied in initTestCase. missingToolIsNamed
        // removes it, so that test must run after this one.
        QCOMPARE(makeHelper()->missingTool(), std::nullopt);
    }

    // A download with Erase on: the log first, the clearing only when the owner asks for it.
    void downloadsThenClears()
    {
        // Removing the log first leaves only this test's runs in it for the comparisons below.
        QFile::remove(m_log);
        std::unique_ptr<GPSHelper> helper = makeHelper();
        Recorder recorder;
        helper->setDelegate(&recorder);
        const QVariantMap settings {{GPSRunSettingsDeviceKey, GPSRunSettings::value(GPSPortKind::Serial)},
            {GPSRunSettingsSerialDeviceNameKey, QStringLiteral("ttyS9")}, {GPSRunSettingsEraseKey, true}};
        QString message;
        QVERIFY2(
            helper->processProtocol(QStringLiteral("skeleton"), std::nullopt, settings, &message), qPrintable(message));
        // Waits for either outcome, up to two minutes, so a failure ends the wait instead of
        // running into the timeout.
        QTRY_VERIFY_WITH_TIMEOUT(recorder.downloaded || recorder.failed, 120000);
        QVERIFY2(!recorder.failed, qPrintable(recorder.failure.value_or(QString())));
        QVERIFY(readAll(*recorder.downloaded).contains(QStringLiteral("<trkpt lat=\"1\" lon=\"2\"/>")));
        QFile::remove(*recorder.downloaded);
        // The log is expected to hold one line per tool run, with fields separated by \x1f. After
        // the download, only the dump run appears, even though Erase is on.
        QCOMPARE(readAll(m_log),
            QStringLiteral("skeleton-dump\x1f"
                           "dump\x1f-d\x1fttyS9\n"));

        // clearLogger starts a second run, which appends a "clear" line with the same device.
        QVERIFY(helper->clearsLoggerLater());
        QVERIFY(helper->clearLogger(&message));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.cleared, 120000);
        QCOMPARE(readAll(m_log),
            QStringLiteral("skeleton-dump\x1f"
                           "dump\x1f-d\x1fttyS9\nskeleton-dump\x1f"
                           "clear\x1f-d\x1fttyS9\n"));
    }

    // The tool's failure comes back with its own text; an empty log is no download; a tool that a
    // signal ended is named with it.
    void toolFailures_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("signal"); // FAKE_SIGNAL
        QTest::addColumn<QString>("expected"); // the message's start
        // Each row fails in its own way: "failed" exits with status 3, "empty log" exits with 0
        // but prints nothing, and "killed" has FAKE_SIGNAL name the tool and the signal.
        QTest::newRow("failed") << QByteArray("<gpx/>") << QByteArray("3") << QByteArray() << "no logger found";
        QTest::newRow("empty log") << QByteArray() << QByteArray("0") << QByteArray() << "no logger found";
        QTest::newRow("killed") << QByteArray("<gpx/>") << QByteArray("0") << QByteArray("skeleton-dump:KILL")
                                << "skeleton-dump stopped unexpectedly: signal SIGKILL (Killed).";
    }
    void toolFailures()
    {
        QFETCH(QByteArray, output);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, signal);
        QFETCH(QString, expected);
        // These variables are set before the helper is made. They are unset right after the wait,
        // before any check, because a failing QVERIFY returns early and would leave them set for
        // the next row.
        qputenv("FAKE_SKELETON_OUTPUT", output);
        qputenv("FAKE_SKELETON_STATUS", status);
        qputenv("FAKE_SKELETON_ERROR", "no logger found\n");
        qputenv("FAKE_SIGNAL", signal);
        std::unique_ptr<GPSHelper> helper = makeHelper();
        Recorder recorder;
        helper->setDelegate(&recorder);
        // USB settings with the direct port name, the same values the class prefers for
        // "skeleton".
        const QVariantMap settings {{GPSRunSettingsDeviceKey, GPSRunSettings::value(GPSPortKind::USB)},
            {GPSRunSettingsUsbDeviceNameKey, GPSRunSettingsDirectUSBPortName}};
        QVERIFY(helper->processProtocol(QStringLiteral("skeleton"), std::nullopt, settings));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.downloaded || recorder.failed, 120000);
        qunsetenv("FAKE_SKELETON_OUTPUT");
        qunsetenv("FAKE_SKELETON_STATUS");
        qunsetenv("FAKE_SKELETON_ERROR");
        qunsetenv("FAKE_SIGNAL");
        QVERIFY(recorder.failed);
        // Only the start of the message is compared. In the first two rows it comes from
        // FAKE_SKELETON_ERROR.
        QVERIFY2(recorder.failure.value_or(QString()).startsWith(expected),
            qPrintable(recorder.failure.value_or(QStringLiteral("(none)"))));
    }

    void missingToolIsNamed()
    {
        // The tool is deleted from the shared bundle, so any test function after this one would
        // also find it missing.
        QVERIFY(QFile::remove(m_bundle.filePath(QStringLiteral("libexec/skeleton/bin/skeleton-dump"))));
        const std::optional<QString> missing = makeHelper()->missingTool();
        QVERIFY(missing);
        // The message must name the full bundle path where the tool was looked for.
        QVERIFY2(missing->contains(m_bundle.filePath(QStringLiteral("libexec/skeleton/bin/skeleton-dump"))),
            qPrintable(*missing));
    }
};

QTEST_GUILESS_MAIN(TestSkeleton)
#include "tst_skeleton.moc"
