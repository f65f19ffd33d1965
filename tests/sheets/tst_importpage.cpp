/*
 * Drives the import sheet page end to end. Each test gives the page a helper name, protocol, extra
 * arguments and run settings, and begins it on a freshly shown main window whose outcome code is
 * recorded in m_outcome. Two fake helper classes, registered once in initTestCase, let the tests
 * call the page's delegate callbacks by hand (progress, download, failure). Any second stage runs
 * the real GPSBabel as a child process, so those waits allow up to 120 seconds. Each test checks
 * the return code, the alerts left on the master window, the revealed paths, the files on disk and
 * the power assertion counts.
 */
#include "PageTestSupport.h"

#include "app/TRVSheetStarter.h"
#include "app/sheets/TRVImportSheetViewController.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSRunSettings.h"
#include "engine/helpers/GPSBabelHelper.h"
#include "platform/NetService.h"
#include "platform/OperationQueue.h"
#include "utilities/QMRTemporary.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

namespace {

// "fakelogger" writes GPX to a temporary file and needs GPSBabel after it; "fakebabel" derives from
// the GPSBabel download helper and so runs alone.
const GPSHelperClass &fakeLoggerClass()
{
    // Function-local static built once by an immediately invoked lambda. The factory lambda calls
    // fakeLoggerClass() again, so every helper it makes refers to this same descriptor.
    static GPSHelperClass cls = [] {
        // No base descriptor is passed here, unlike fakeBabelClass, which passes GPSBabel's.
        GPSHelperClass c = makeFakeDownloadClass(QStringLiteral("FakeLoggerHelper"), nullptr);
        // The factory is replaced so that the page gets a FakeDownloadHelper that the tests can
        // drive.
        c.makeDownloadHelper = [] { return std::make_unique<FakeDownloadHelper>(&fakeLoggerClass()); };
        return c;
    }();
    return cls;
}

const GPSHelperClass &fakeBabelClass()
{
    static GPSHelperClass cls = [] {
        // Passing GPSBabelHelper's descriptor as the base is the only difference from
        // fakeLoggerClass.
        GPSHelperClass c
            = makeFakeDownloadClass(QStringLiteral("FakeBabelDerivedHelper"), &GPSBabelHelper::classDescriptor());
        c.makeDownloadHelper = [] { return std::make_unique<FakeDownloadHelper>(&fakeBabelClass()); };
        return c;
    }();
    return cls;
}

} // namespace

class TestImportPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The shared temporary folder, where the logger helpers leave their GPX, is the test's own.
        QVERIFY(m_dir.isValid());
        // TMPDIR is set before any helper is registered or any temporary file is made, so that
        // later lookups of it find the test's own folder.
        qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
        registerGPSHelpers();
        // The names registered here are the helper names that begin() passes. "nosuch" in
        // failures_data is deliberately left unregistered.
        GPSHelperManager::registerHelperClass(fakeLoggerClass(), QStringLiteral("fakelogger"));
        GPSHelperManager::registerHelperClass(fakeBabelClass(), QStringLiteral("fakebabel"));
    }
    void init()
    {
        QVERIFY(m_dir.isValid());
        // The script is a shared static, so a refusal set by one failures row would otherwise leak
        // into the next test.
        FakeDownloadHelper::script = FakeScript();
        m_master = makeShownMasterWindow();
        // strangersIgnored relies on this reset value reading -1 while the sheet is still up.
        m_outcome = SheetOutcome();
    }
    void cleanup()
    {
        delete m_master;
        // Spinning lets deferred deletions and queued events from the closed sheet run before the
        // next test starts.
        spinEventLoop();
    }

    // A logger helper and the real GPSBabel: the first stage gets a copy of the settings aimed at a
    // temporary GPX file, the second converts the file it reported into the user's format and path.
    void twoStageImport()
    {
        PowerAssertionRecorder power;
        RevealRecorder reveal;
        const QString out = m_dir.filePath(QStringLiteral("track.kml"));
        // The user's format carries an option ("units=m"), yet the first stage must still be asked
        // for plain gpx.
        TRVImportSheetViewController *page = begin(QStringLiteral("fakelogger"), out, QStringLiteral("kml,units=m"));
        QTRY_VERIFY(FakeDownloadHelper::last);
        FakeDownloadHelper *helper = FakeDownloadHelper::last;
        // The protocol and extra arguments that begin() sets reach the helper unchanged.
        QCOMPARE(helper->givenProtocol, QStringLiteral("proto"));
        QCOMPARE(helper->givenAddlArguments, std::optional<QString>(QStringLiteral("-x")));
        // The first stage's copy of the settings is retargeted: the format is forced to gpx, the
        // path is a temporary .gpx distinct from out, and erase is kept.
        QCOMPARE(helper->givenSettings.value(GPSRunSettingsOutFormatKey).toString(), QStringLiteral("gpx"));
        const QString stagePath = helper->givenSettings.value(GPSRunSettingsOutPathKey).toString();
        QVERIFY(stagePath.endsWith(QStringLiteral(".gpx")));
        QVERIFY(stagePath != out);
        QCOMPARE(helper->givenSettings.value(GPSRunSettingsEraseKey).toBool(), true);
        QCOMPARE(page->titleField()->text(), QStringLiteral("Importing GPS data"));
        // The maximum is 2.0 because each stage contributes one unit of progress.
        QCOMPARE(page->progressMaximum(), 2.0);

        helper->delegate()->gpsHelperProgress(helper, 0.5);
        // First-stage progress maps straight onto the bar: 0.5 shows as 0.5.
        QCOMPARE(page->progressValue(), 0.5);
        QVERIFY(!page->isProgressIndeterminate());

        // The helper writes wherever it likes; the page converts what it reports, and removes it
        // afterwards.
        const QString written = qmr_uniqueTemporaryFile() + QStringLiteral(".gpx");
        QVERIFY(writeFile(written, smallGpx()));
        helper->delegate()->gpsHelperDidDownload(helper, written);
        QVERIFY(page->gpsBabelHelper());
        page->gpsConversionHelperProgress(page->gpsBabelHelper(), 0.5);
        // Second-stage progress is offset by the finished first stage: 1 + 0.5 = 1.5.
        QCOMPARE(page->progressValue(), 1.5);

        // The timeout is long because the real GPSBabel converts in a child process.
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        QCOMPARE(reveal.revealed, QStringList {out});
        const QByteArray kml = readFile(out);
        // The output must hold a value expected from smallGpx() and be KML, which shows the
        // conversion really ran.
        QVERIFY(kml.contains("8.502"));
        QVERIFY(kml.contains("<kml"));
        // The intermediate file the helper reported is deleted once it has been converted.
        QVERIFY(!QFile::exists(written));
        spinEventLoop();
        QVERIFY(visibleAlerts(m_master).isEmpty());
        // The power assertion is released exactly once, on success as well.
        QCOMPARE(power.released, 1);
    }

    // An output path that may not take a file (here a FIFO) is refused before the logger is read:
    // the download, and the clearing after it, never start.
    void twoStageRefusesOutputFirst()
    {
        const QString out = m_dir.filePath(QStringLiteral("pipe.kml"));
        // mkfifo fails if the path already exists, so anything left from an earlier run is removed
        // first.
        QFile::remove(out);
        QCOMPARE(::mkfifo(QFile::encodeName(out).constData(), 0600), 0);
        // Clearing last keeps a helper from an earlier test from being mistaken for one made here.
        FakeDownloadHelper::last = nullptr;
        TRVImportSheetViewController *page = begin(QStringLiteral("fakelogger"), out, QStringLiteral("kml,units=m"));
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        // Either no helper was made, or one was made but never started, since it was never given a
        // protocol.
        QVERIFY(FakeDownloadHelper::last == nullptr || FakeDownloadHelper::last->givenProtocol.isEmpty());
        QVERIFY(!page->gpsBabelHelper());
        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), 1);
        const QString detail = alerts.first()->informativeText();
        QVERIFY2(detail.startsWith(QStringLiteral("The output file could not be created.")), qPrintable(detail));
        QVERIFY2(detail.contains(QStringLiteral("a FIFO")), qPrintable(detail));
        dismissAlert(alerts.first());
        // The FIFO is removed so it does not stay in m_dir for later tests.
        QFile::remove(out);
    }

    // A helper derived from the GPSBabel download helper runs alone, with the settings as given.
    void oneStageImport()
    {
        RevealRecorder reveal;
        const QString out = m_dir.filePath(QStringLiteral("direct.gpx"));
        TRVImportSheetViewController *page = begin(QStringLiteral("fakebabel"), out, QStringLiteral("gpx"));
        QTRY_VERIFY(FakeDownloadHelper::last);
        FakeDownloadHelper *helper = FakeDownloadHelper::last;
        // A one-stage helper gets exactly the settings built by settings(), not a retargeted copy.
        QCOMPARE(helper->givenSettings, settings(out, QStringLiteral("gpx")));
        // With a single stage the maximum is 1.0 and no GPSBabel helper exists.
        QCOMPARE(page->progressMaximum(), 1.0);
        QVERIFY(!page->gpsBabelHelper());
        QCOMPARE(page->operationQueue()->name(), QStringLiteral("TRVImportSheetViewController"));
        helper->delegate()->gpsHelperProgress(helper, 0.25);
        QCOMPARE(page->progressValue(), 0.25);
        helper->delegate()->gpsHelperDidDownload(helper, out);
        // The download report ends the sheet synchronously here because no conversion follows, so
        // no QTRY is needed.
        QCOMPARE(m_outcome.code, qint64(1));
        QCOMPARE(reveal.revealed, QStringList {out});
    }

    void failures_data()
    {
        QTest::addColumn<QString>("helperName");
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QString>("report"); // "fail", "empty", "badgpx"
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("detail");
        const QString importFailed = QStringLiteral("Failed to import GPS data");
        // With an unregistered name the page fails on its own, so the report is empty and no
        // helper is driven.
        QTest::newRow("no such helper") << QStringLiteral("nosuch") << false << QString() << importFailed << QString();
        // The detail text doubles as the refusal text that the script makes the helper give.
        QTest::newRow("refused") << QStringLiteral("fakelogger") << true << QString() << importFailed
                                 << QStringLiteral("No such port");
        QTest::newRow("download fails") << QStringLiteral("fakelogger") << false << QStringLiteral("fail")
                                        << importFailed << QStringLiteral("tool said no");
        // The one-stage helper reports success but with an empty path.
        QTest::newRow("download without file")
            << QStringLiteral("fakebabel") << false << QStringLiteral("empty") << importFailed << QString();
        // "*" means the detail is only checked for GPSBabel's read-error text, not compared whole.
        QTest::newRow("second stage fails") << QStringLiteral("fakelogger") << false << QStringLiteral("badgpx")
                                            << QStringLiteral("Failed to convert GPS data") << QStringLiteral("*");
        // GPSBabel exits 0 on a download without a point; the run still fails.
        QTest::newRow("download holds no points") << QStringLiteral("fakelogger") << false << QStringLiteral("nopoints")
                                                  << QStringLiteral("Failed to convert GPS data")
                                                  << QStringLiteral("No GPS data was found in the input files.");
    }
    // Each failure: one alert with the message and the tool's text; nothing revealed; the sheet
    // closed with 1; the assertion held until the alert is dismissed.
    void failures()
    {
        QFETCH(QString, helperName);
        QFETCH(bool, refuse);
        QFETCH(QString, report);
        QFETCH(QString, message);
        QFETCH(QString, detail);
        PowerAssertionRecorder power;
        RevealRecorder reveal;
        // The script fields are set after init's reset and before begin(), so the helper created
        // by begin() sees them.
        FakeDownloadHelper::script.refuse = refuse;
        FakeDownloadHelper::script.refusal = detail;
        QString reported;
        const QString out = m_dir.filePath(QStringLiteral("failed.kml"));
        begin(helperName, out, QStringLiteral("kml,units=s"));
        // Processing events lets the page start, or fail, before the helper is driven.
        QCoreApplication::processEvents();
        // Rows with no report end the sheet by themselves.
        if (!report.isEmpty()) {
            QTRY_VERIFY(FakeDownloadHelper::last);
            FakeDownloadHelper *helper = FakeDownloadHelper::last;
            if (report == QLatin1String("fail")) {
                helper->delegate()->gpsHelperDidFail(helper, detail);
            } else if (report == QLatin1String("empty")) {
                helper->delegate()->gpsHelperDidDownload(helper, QString());
            } else {
                // The "nopoints" row writes a valid but empty GPX. The "badgpx" row writes text
                // that is not GPX at all.
                const bool noPoints = report == QLatin1String("nopoints");
                reported = qmr_uniqueTemporaryFile() + QStringLiteral(".gpx");
                QVERIFY(writeFile(reported,
                    noPoints ? QByteArray("<?xml version=\"1.0\"?>\n<gpx version=\"1.0\">\n</gpx>\n")
                             : QByteArray("this is not gpx at all\n")));
                helper->delegate()->gpsHelperDidDownload(helper, reported);
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first()->text(), message);
        // Wildcard row: GPSBabel's full message varies, so only its read-error phrase is required.
        if (detail == QLatin1String("*"))
            QVERIFY2(alerts.first()->informativeText().contains(QStringLiteral("GPX Read error")),
                qPrintable(alerts.first()->informativeText()));
        else
            QCOMPARE(alerts.first()->informativeText(), detail);
        QVERIFY(reveal.revealed.isEmpty());
        // A failed run leaves nothing at the output path, and any reported intermediate file is
        // deleted as well.
        QVERIFY(!QFile::exists(out));
        QVERIFY(reported.isEmpty() || !QFile::exists(reported));
        QCOMPARE(power.held(), 1);
        dismissAlert(alerts.first());
        spinEventLoop();
        QCOMPARE(power.released, 1);
    }

    void cancels_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("before start") << QStringLiteral("before");
        QTest::newRow("first stage, late success") << QStringLiteral("first");
        QTest::newRow("first stage, late failure") << QStringLiteral("firstfail");
        QTest::newRow("second stage, its output being made") << QStringLiteral("making");
        QTest::newRow("second stage") << QStringLiteral("second");
    }
    // Cancel in each phase: both helpers stopped, no second stage, no output, no alert, no process
    // left; reports that still arrive are ignored.
    void cancels()
    {
        QFETCH(QString, phase);
        RevealRecorder reveal;
        // Cleared so that the "before" row can check that no helper was ever created.
        FakeDownloadHelper::last = nullptr;
        const QString out = m_dir.filePath(QStringLiteral("cancelled.gpx"));
        TRVImportSheetViewController *page = begin(QStringLiteral("fakelogger"), out, QStringLiteral("gpx"));
        QPointer<FakeDownloadHelper> helper;
        QPointer<GPSConversionHelper> second;
        QString stagePath;
        QString written;
        if (phase == QLatin1String("before")) {
            // Cancelling before the event loop runs means the page never creates a helper, which
            // is checked after the sheet ends.
            page->cancelAction(nullptr);
        } else {
            QTRY_VERIFY(FakeDownloadHelper::last);
            helper = FakeDownloadHelper::last;
            second = page->gpsBabelHelper();
            // What the first stage had written so far, and the file it reported.
            stagePath = stageOutPath(helper.data());
            // A partial GPX at the stage path stands for a half-written first-stage file, which
            // must be gone after the cancel.
            QVERIFY(writeFile(stagePath, "<?xml version=\"1.0\"?>\n<gpx"));
            written = qmr_uniqueTemporaryFile() + QStringLiteral(".gpx");
            // bigGpx makes GPSBabel run long enough to still be converting when the cancel
            // arrives.
            QVERIFY(writeFile(written, bigGpx()));
            if (phase == QLatin1String("making"))
                page->gpsHelperDidDownload(helper, written);
            if (phase == QLatin1String("second")) {
                page->gpsHelperDidDownload(helper, written);
                // "second" waits until the converter's child process exists before cancelling.
                QTRY_VERIFY_WITH_TIMEOUT(!childProcesses().isEmpty(), 120000);
            }
            page->cancelAction(nullptr);
            // The first helper is told to cancel exactly once.
            QCOMPARE(helper->cancels, 1);
            // Both delegates are cleared. The calls below then go to the page directly, to show
            // that it ignores late reports itself.
            QVERIFY(!helper->delegate());
            QVERIFY(!second->delegate());
            // Reports already on their way.
            if (phase == QLatin1String("firstfail"))
                page->gpsHelperDidFail(helper, QStringLiteral("late"));
            else
                page->gpsHelperDidDownload(helper, written);
            page->gpsConversionHelperDidOutput(second, out);
        }
        // A cancelled sheet ends with code 0, not 1.
        QTRY_COMPARE(m_outcome.code, qint64(0));
        if (phase == QLatin1String("before"))
            QVERIFY(!FakeDownloadHelper::last);
        // The converter process must be gone even though the cancel arrived mid-run.
        QTRY_VERIFY_WITH_TIMEOUT(childProcesses().isEmpty(), 120000);
        spinEventLoop();
        QVERIFY(visibleAlerts(m_master).isEmpty());
        QVERIFY(reveal.revealed.isEmpty());
        QVERIFY(!QFile::exists(out));
        QVERIFY(stagePath.isEmpty() || !QFile::exists(stagePath));
        // The reported file's removal is checked only in the phases where the page was handed it
        // before the cancel.
        if (phase == QLatin1String("second") || phase == QLatin1String("making"))
            QVERIFY(!QFile::exists(written));
    }

    void wifiImport_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::newRow("length announced") << true;
        QTest::newRow("length not announced") << false;
    }
    // The Wi-Fi helper against a logger on the loopback interface, then the real GPSBabel. While the
    // log arrives the bar shows the part received, or stays busy where the logger sends no length
    // (every report is 0 then); the user's file is written and revealed, and the shared temporary
    // folder is left as it was.
    void wifiImport()
    {
        QFETCH(bool, announced);
        RevealRecorder reveal;
        const QString folder = qmr_sharedTemporaryFolder();
        // A snapshot of the shared folder, including hidden entries, which must match exactly at
        // the end.
        const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QTcpServer logger;
        // Listens on the loopback interface on any free port. The port is then read back for the
        // service address.
        QVERIFY(logger.listen(QHostAddress::LocalHost));
        // The address is built as a raw sockaddr_in in network byte order, because setAddresses
        // takes the address bytes as they are.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(logger.serverPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto service = std::make_shared<NetService>(
            QStringLiteral("Quelmar"), QStringLiteral("_pellagrin._tcp."), QStringLiteral("local."));
        service->setAddresses({QByteArray(reinterpret_cast<const char *>(&address), sizeof address)});
        const QString out = m_dir.filePath(QStringLiteral("wifi.gpx"));
        // Settings are built here instead of through settings(), with Wi-Fi keys and the service
        // object. The protocol and extra arguments are still set by begin().
        TRVImportSheetViewController *page = begin(QStringLiteral("pellagrin"),
            QVariantMap {{GPSRunSettingsDeviceKey, 2}, {GPSRunSettingsWifiDeviceNameKey, service->name()},
                {GPSRunSettingsWifiServiceKey, QVariant::fromValue(service)},
                {GPSRunSettingsOutFormatKey, QStringLiteral("gpx")}, {GPSRunSettingsOutPathKey, out},
                {GPSRunSettingsDataTypesKey, QStringList {QStringLiteral("t"), QStringLiteral("w")}}});

        QTRY_VERIFY_WITH_TIMEOUT(logger.hasPendingConnections(), 120000);
        QTcpSocket *peer = logger.nextPendingConnection();
        QByteArray request;
        // readAll may return the request in pieces, so it is accumulated until the blank line that
        // ends the HTTP headers.
        QTRY_VERIFY_WITH_TIMEOUT((request += peer->readAll()).contains("\r\n\r\n"), 120000);
        const QByteArray body = smallGpx();
        // Only half the body is sent at first. For a 1000-byte body that is 500 bytes, so an
        // announced length shows 0.5.
        const QByteArray first = body.left(body.size() / 2);
        // "Connection: close" lets the closed connection mark the end of the body when no length
        // is given.
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/gpx+xml\r\nConnection: close\r\n";
        if (announced)
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        peer->write(head + "\r\n" + first);
        peer->flush();
        // The first half is on disk once the helper has taken it in.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QFileInfo &file : QDir(folder).entryInfoList({QStringLiteral("*.gpx")}, QDir::Files)) {
                    // The file must be new to the folder and exactly as long as the first half,
                    // which shows the helper stored what it received.
                    if (!before.contains(file.fileName()) && file.size() == first.size())
                        return true;
                }
                return false;
            }(),
            120000);
        // The bar is busy exactly when no Content-Length was sent.
        QCOMPARE(page->isProgressIndeterminate(), !announced);
        if (announced)
            QCOMPARE(page->progressValue(), double(first.size()) / double(body.size()));

        peer->write(body.mid(first.size()));
        // Closing the connection finishes the body and lets the second stage start.
        peer->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        spinEventLoop();
        QVERIFY(visibleAlerts(m_master).isEmpty());
        QCOMPARE(reveal.revealed, QStringList {out});
        QVERIFY(readFile(out).contains("8.502"));
        // The helper's temporary files have all been removed from the shared folder.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    }

    // The window the sheet was begun on goes while GPSBabel converts (the application's end): the
    // page goes with it, so the converter is stopped, the intermediate files are removed, the file
    // already at the output path is left as it was, and the power assertion is released.
    void windowClosedDuringTheRun()
    {
        PowerAssertionRecorder power;
        const QString out = m_dir.filePath(QStringLiteral("kept.gpx"));
        // A file already at the output path, which must survive unchanged.
        QVERIFY(writeFile(out, smallGpx()));
        // The page is built and begun by hand rather than through begin(), so no outcome is
        // recorded, and the QPointer detects its deletion.
        auto page = std::make_unique<TRVImportSheetViewController>();
        QPointer<TRVImportSheetViewController> pagePtr = page.get();
        page->setHelperName(QStringLiteral("fakelogger"));
        page->setSettings(settings(out, QStringLiteral("gpx")));
        TRVSheetStarter::beginSheet(m_master, std::move(page));
        QTRY_VERIFY(FakeDownloadHelper::last);
        FakeDownloadHelper *helper = FakeDownloadHelper::last;
        const QString written = qmr_uniqueTemporaryFile() + QStringLiteral(".gpx");
        QVERIFY(writeFile(written, bigGpx()));
        // Reporting a large download starts a conversion that is still running when the window is
        // deleted.
        pagePtr->gpsHelperDidDownload(helper, written);
        QTRY_VERIFY_WITH_TIMEOUT(!childProcesses().isEmpty(), 120000);
        QCOMPARE(power.held(), 1);

        delete m_master;
        // Nulling the pointer makes cleanup's delete a no-op.
        m_master = nullptr;
        spinEventLoop();
        // The page is destroyed along with its window.
        QVERIFY(!pagePtr);
        QTRY_VERIFY_WITH_TIMEOUT(childProcesses().isEmpty(), 120000);
        QVERIFY(!QFile::exists(written));
        QCOMPARE(readFile(out), smallGpx());
        QCOMPARE(power.held(), 0);
    }

    // Results from a helper that is not the page's own are ignored.
    void strangersIgnored()
    {
        const QString out = m_dir.filePath(QStringLiteral("stranger.gpx"));
        TRVImportSheetViewController *page = begin(QStringLiteral("fakebabel"), out, QStringLiteral("gpx"));
        QTRY_VERIFY(FakeDownloadHelper::last);
        // A separate helper of the same class that the page never created.
        FakeDownloadHelper stranger(&fakeBabelClass());
        page->gpsHelperDidDownload(&stranger, out);
        page->gpsHelperDidFail(&stranger, QStringLiteral("x"));
        QCoreApplication::processEvents();
        // The sheet is still up: neither report ended it.
        QCOMPARE(m_outcome.code, qint64(-1));
        // A cancel still works afterwards and ends the sheet with 0.
        page->cancel();
        QTRY_COMPARE(m_outcome.code, qint64(0));
    }

private:
    static QString stageOutPath(const FakeDownloadHelper *helper)
    {
        // Returns an empty string when there is no helper, which the cancels checks treat as
        // nothing to look for.
        return helper ? helper->givenSettings.value(GPSRunSettingsOutPathKey).toString() : QString();
    }

    static QVariantMap settings(const QString &out, const QString &format)
    {
        // A serial device with erase on. twoStageImport and oneStageImport compare the helper's
        // settings against these values.
        return QVariantMap {{GPSRunSettingsDeviceKey, 1},
            {GPSRunSettingsSerialDeviceNameKey, QStringLiteral("ttyUSB0")}, {GPSRunSettingsEraseKey, true},
            {GPSRunSettingsOutFormatKey, format}, {GPSRunSettingsOutPathKey, out},
            {GPSRunSettingsDataTypesKey, QStringList {QStringLiteral("t"), QStringLiteral("w")}}};
    }

    static QByteArray bigGpx()
    {
        QByteArray gpx = "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\" creator=\"t\" "
                         "xmlns=\"http://www.topografix.com/GPX/1/0\"><trk><trkseg>\n";
        // 200000 track points make the conversion slow enough for tests to act while GPSBabel is
        // still running.
        for (int i = 0; i < 200000; ++i)
            gpx += "<trkpt lat=\"47." + QByteArray::number(i) + "\" lon=\"8.5\"><ele>1</ele></trkpt>\n";
        return gpx + "</trkseg></trk></gpx>\n";
    }

    TRVImportSheetViewController *begin(const QString &helperName, const QString &out, const QString &format)
    {
        return begin(helperName, settings(out, format));
    }

    // Every page gets protocol "proto" and extra arguments "-x", which twoStageImport checks are
    // forwarded.
    TRVImportSheetViewController *begin(const QString &helperName, const QVariantMap &runSettings)
    {
        auto page = std::make_unique<TRVImportSheetViewController>();
        page->setHelperName(helperName);
        page->setProtocol(QStringLiteral("proto"));
        page->setAddlArguments(QStringLiteral("-x"));
        page->setSettings(runSettings);
        // The page is handed to the sheet; its end code lands in m_outcome.
        return beginRecordedSheet(m_master, std::move(page), &m_outcome);
    }

    // Created once for the whole test case; TMPDIR points into it.
    QTemporaryDir m_dir;
    QMainWindow *m_master = nullptr;
    SheetOutcome m_outcome;
};

QTEST_MAIN(TestImportPage)
#include "tst_importpage.moc"
