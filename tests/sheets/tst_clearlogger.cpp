// The import page with the real logger helpers (their tools played by the stand-ins of tests/fakes,
// which record every call) and the real GPSBabel: with Erase on, a logger is cleared only once the
// final output file is in place, exactly once; when the output cannot be written (a full file
// system, a read-only folder) the logger is never cleared and the message says so. The same for
// the loggers GPSBabel reads itself, with GPSBabel played by its stand-in on a pseudo-terminal of
// the test's own (the stand-in lists the options of the real GPSBabel's drivers): the download never
// erases, and the second run that clears uses the driver's way. A failed import says why in the
// words of an import, and the system log keeps it.

#include "PageTestSupport.h"

#include "app/sheets/TRVImportSheetViewController.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSRunSettings.h"
#include "platform/AppBundle.h"
#include "platform/SystemLog.h"

#include <QMainWindow>
#include <QMessageBox>

#include <QProcess>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

class TestClearLogger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        SystemLog::setMirrorFilePath(m_dir.filePath(QStringLiteral("system.log")));
        QDir root(m_dir.path());
        QVERIFY(root.mkpath(QStringLiteral("tmp")));
        qputenv("TMPDIR", QFile::encodeName(root.filePath(QStringLiteral("tmp"))));
        m_log = root.filePath(QStringLiteral("tools.log"));
        qputenv("FAKE_LOG", QFile::encodeName(m_log));

        // A bundle of the stand-in tools and the real GPSBabel.
        const QString staged = qEnvironmentVariable("TRELVANE_BUNDLE");
        const QString fakes = qEnvironmentVariable("TRELVANE_FAKES_DIR");
        const QString bundle = root.filePath(QStringLiteral("bundle"));
        QDir b(bundle);
        QVERIFY(b.mkpath(QStringLiteral("share/resources")) && b.mkpath(QStringLiteral("libexec/igotu/bin"))
            && b.mkpath(QStringLiteral("libexec/gpsbabel/bin")));
        QVERIFY(QFile::copy(staged + QStringLiteral("/Info.plist"), b.filePath(QStringLiteral("Info.plist"))));
        for (const char *file : {"iGotU.plist", "iTrackU.plist", "Royaltek.plist"})
            QVERIFY(QFile::copy(staged + QStringLiteral("/share/resources/") + QLatin1String(file),
                b.filePath(QStringLiteral("share/resources/") + QLatin1String(file))));
        for (const char *file : {"iTU4l.pl", "sr2x.pl", "rgm3800.py"})
            QVERIFY(QFile::copy(fakes + QLatin1Char('/') + QLatin1String(file),
                b.filePath(QStringLiteral("share/resources/") + QLatin1String(file))));
        QVERIFY(QFile::copy(
            fakes + QStringLiteral("/igotu2gpx"), b.filePath(QStringLiteral("libexec/igotu/bin/igotu2gpx"))));
        QVERIFY(QFile::link(staged + QStringLiteral("/libexec/gpsbabel/bin/gpsbabel"),
            b.filePath(QStringLiteral("libexec/gpsbabel/bin/gpsbabel"))));
        m_bundle = bundle;

        // A bundle whose GPSBabel is the stand-in, which lists the real GPSBabel's formats.
        m_fakeBundle = root.filePath(QStringLiteral("fakebundle"));
        QDir fb(m_fakeBundle);
        QVERIFY(fb.mkpath(QStringLiteral("share/resources")) && fb.mkpath(QStringLiteral("libexec/gpsbabel/bin")));
        QVERIFY(QFile::copy(staged + QStringLiteral("/Info.plist"), fb.filePath(QStringLiteral("Info.plist"))));
        QVERIFY(QFile::copy(staged + QStringLiteral("/share/resources/GPSBabel.plist"),
            fb.filePath(QStringLiteral("share/resources/GPSBabel.plist"))));
        QVERIFY(QFile::link(
            fakes + QStringLiteral("/gpsbabel"), fb.filePath(QStringLiteral("libexec/gpsbabel/bin/gpsbabel"))));
        QProcess listing;
        listing.start(staged + QStringLiteral("/libexec/gpsbabel/bin/gpsbabel"),
            {QStringLiteral("-p"), QStringLiteral("/dev/null"), QStringLiteral("-^3")});
        QVERIFY(listing.waitForFinished(120000));
        const QString listingPath = root.filePath(QStringLiteral("formats.txt"));
        QFile listingFile(listingPath);
        QVERIFY(listingFile.open(QIODevice::WriteOnly) && listingFile.write(listing.readAllStandardOutput()) > 0);
        listingFile.close();
        qputenv("FAKE_GPSBABEL_LISTING", QFile::encodeName(listingPath));

        AppBundle::setBundlePath(bundle);
        registerGPSHelpers();

        m_portMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(m_portMaster >= 0);
        QVERIFY(::grantpt(m_portMaster) == 0 && ::unlockpt(m_portMaster) == 0);
        const char *port = ::ptsname(m_portMaster);
        QVERIFY(port);
        m_port = QString::fromLocal8Bit(port).mid(int(qstrlen("/dev/")));

        m_root = ::geteuid() == 0
            && QFile::symLinkTarget(QStringLiteral("/proc/self/ns/mnt"))
                != QFile::symLinkTarget(QStringLiteral("/proc/1/ns/mnt"));
        // A log larger than the full file system's room.
        m_bigLog = "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\"><trk><trkseg>\n";
        for (int i = 0; i < 2000; ++i)
            m_bigLog += QStringLiteral("<trkpt lat=\"%1\" lon=\"%2\"><ele>400.0</ele></trkpt>\n")
                            .arg(47 + i * 1e-4, 0, 'f', 6)
                            .arg(8 + i * 1e-4, 0, 'f', 6)
                            .toLatin1();
        m_bigLog += "</trkseg></trk></gpx>\n";
        m_bigLogPath = root.filePath(QStringLiteral("big.gpx"));
        QFile big(m_bigLogPath);
        QVERIFY(big.open(QIODevice::WriteOnly) && big.write(m_bigLog) == m_bigLog.size());
    }

    void cleanupTestCase()
    {
        if (m_portMaster >= 0)
            ::close(m_portMaster);
    }

    void init()
    {
        QFile::remove(m_log);
        m_master = makeShownMasterWindow();
        m_outcome = SheetOutcome();
    }

    void cleanup()
    {
        delete m_master;
        spinEventLoop();
        for (const QString &mount : std::exchange(m_mounts, {}))
            ::umount2(QFile::encodeName(mount).constData(), MNT_DETACH);
        AppBundle::setBundlePath(m_bundle);
        for (const char *variable : {"FAKE_GPSBABEL_STEPS", "FAKE_GPSBABEL_WATCH"})
            qunsetenv(variable);
    }

    void clearsOnlyOnceTheOutputIsInPlace_data()
    {
        QTest::addColumn<QString>("helper");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("outputVariable");
        QTest::addColumn<QString>("place"); // "folder", "full", "read-only"
        for (const auto &[helper, protocol, variable] : {std::tuple {"iGotU", "", "FAKE_IGOTU_OUTPUT"},
                 std::tuple {"iTrackU", "p", "FAKE_SR2X_OUTPUT"}, std::tuple {"Royaltek", "", "FAKE_RGM_OUTPUT"}}) {
            for (const char *place : {"folder", "full", "read-only"})
                QTest::addRow("%s, %s", helper, place) << QString::fromLatin1(helper) << QString::fromLatin1(protocol)
                                                       << QString::fromLatin1(variable) << QString::fromLatin1(place);
        }
    }

    void clearsOnlyOnceTheOutputIsInPlace()
    {
        QFETCH(QString, helper);
        QFETCH(QString, protocol);
        QFETCH(QString, outputVariable);
        QFETCH(QString, place);
        const QString folder = makePlace(place);
        if (folder.isEmpty())
            return;
        const QString out = folder + QStringLiteral("/track.gpx");
        qputenv(outputVariable.toUtf8(), m_bigLog);
        RevealRecorder reveal;
        begin(helper, protocol, std::nullopt, true, out);
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        qunsetenv(outputVariable.toUtf8());
        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        const QStringList clears = clearCalls();
        if (place == QLatin1String("folder")) {
            QVERIFY2(alerts.isEmpty(), alerts.isEmpty() ? "" : qPrintable(alerts.first()->informativeText()));
            QCOMPARE(reveal.revealed, QStringList {out});
            QVERIFY(readFile(out).contains("<trkpt"));
            QCOMPARE(clears.size(), 1);
        } else {
            QVERIFY2(clears.isEmpty(), qPrintable(clears.join(QLatin1Char('\n'))));
            checkNotCleared(alerts, place, reveal, out);
        }
        restorePlace(folder, place);
    }

    // Erase on, or an erase option typed into the additional arguments (which moves to the clearing
    // run with the rest of them); the driver clears with erase_only, erase and no-output, or erase
    // alone, as the installed GPSBabel lists its options.
    void gpsBabelClearsOnlyOnceTheOutputIsInPlace_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("addl");
        QTest::addColumn<bool>("erase");
        QTest::addColumn<QString>("download"); // the -i argument of the download
        QTest::addColumn<QString>("clearing"); // and of the run that clears
        QTest::addColumn<QString>("place");
        const std::tuple<const char *, const char *, bool, const char *, const char *> drivers[] {
            {"m241", "", true, "m241", "m241,erase_only"},
            {"skytraq", "", true, "skytraq", "skytraq,erase,no-output"},
            {"wbt", "", true, "wbt", "wbt,erase"},
            {"mtk", "block_size_kb=2,erase", false, "mtk,block_size_kb=2", "mtk,erase_only,block_size_kb=2"},
        };
        for (const auto &[protocol, addl, erase, download, clearing] : drivers) {
            for (const char *place : {"folder", "full", "read-only"})
                QTest::addRow("%s%s, %s", protocol, erase ? "" : " typed erase", place)
                    << QString::fromLatin1(protocol) << QString::fromLatin1(addl) << erase
                    << QString::fromLatin1(download) << QString::fromLatin1(clearing) << QString::fromLatin1(place);
        }
    }

    void gpsBabelClearsOnlyOnceTheOutputIsInPlace()
    {
        QFETCH(QString, protocol);
        QFETCH(QString, addl);
        QFETCH(bool, erase);
        QFETCH(QString, download);
        QFETCH(QString, clearing);
        QFETCH(QString, place);
        const QString folder = makePlace(place);
        if (folder.isEmpty())
            return;
        const QString out = folder + QStringLiteral("/track.gpx");
        AppBundle::setBundlePath(m_fakeBundle);
        qputenv("FAKE_GPSBABEL_STEPS", QFile::encodeName(QStringLiteral("cat:") + m_bigLogPath));
        qputenv("FAKE_GPSBABEL_WATCH", QFile::encodeName(out));
        RevealRecorder reveal;
        begin(QStringLiteral("gpsbabel"), protocol, addl, erase, out, m_port);
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        const QList<QStringList> runs = gpsBabelRuns();
        const QString port = QStringLiteral("/dev/") + m_port;
        // The download (none where the output folder refuses the staged file) reads the port and
        // never erases.
        for (const QStringList &run : runs.mid(0, 1)) {
            QCOMPARE(argumentAfter(run, QStringLiteral("-i")), download);
            QCOMPARE(argumentAfter(run, QStringLiteral("-f")), port);
            QVERIFY(run.contains(QStringLiteral("-F")));
            QCOMPARE(run.last(), QStringLiteral("@absent"));
        }
        if (place == QLatin1String("folder")) {
            QVERIFY2(alerts.isEmpty(), alerts.isEmpty() ? "" : qPrintable(alerts.first()->informativeText()));
            QCOMPARE(reveal.revealed, QStringList {out});
            QCOMPARE(readFile(out), m_bigLog);
            // Then exactly one run clears the same port, once the output is in place, and writes
            // nothing.
            QCOMPARE(runs.size(), 2);
            const QStringList &clear = runs.at(1);
            QCOMPARE(argumentAfter(clear, QStringLiteral("-i")), clearing);
            QCOMPARE(argumentAfter(clear, QStringLiteral("-f")), port);
            QCOMPARE(clear.last(), QStringLiteral("@present"));
            QVERIFY2(!clear.contains(QStringLiteral("-F")) && !clear.contains(QStringLiteral("-o")),
                qPrintable(clear.join(QLatin1Char(' '))));
            QCOMPARE(argumentAfter(clear, QStringLiteral("-x")), QStringLiteral("nuketypes,waypoints,tracks,routes"));
        } else {
            QVERIFY2(runs.size() <= 1, qPrintable(QString::number(runs.size())));
            checkNotCleared(alerts, place, reveal, out);
        }
        restorePlace(folder, place);
    }

    // What a failed import says, in its alert and in the system log: a logger tool that a signal ended
    // is named with it, and data types that leave out all the logger's log holds fail the import.
    void failedImportSaysWhy_data()
    {
        QTest::addColumn<QString>("helper");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("variable"); // set for the run
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QStringList>("dataTypes");
        QTest::addColumn<bool>("erase");
        QTest::addColumn<QString>("detail");
        const QByteArray tracks = "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\"><trk><trkseg><trkpt lat=\"47.1\" "
                                  "lon=\"8.1\"/><trkpt lat=\"47.2\" lon=\"8.2\"/></trkseg></trk></gpx>\n";
        QTest::newRow("Royaltek killed") << "Royaltek"
                                         << ""
                                         << "FAKE_SIGNAL" << QByteArray("rgm3800.py:SEGV") << QStringList {"t", "w"}
                                         << true
                                         << "rgm3800.py stopped unexpectedly: signal SIGSEGV (Segmentation fault).\n\n"
                                            "The logger was not cleared.";
        QTest::newRow("iTrackU killed") << "iTrackU"
                                        << "p"
                                        << "FAKE_SIGNAL" << QByteArray("iTU4l.pl:KILL") << QStringList {"t"} << false
                                        << "iTU4l.pl stopped unexpectedly: signal SIGKILL (Killed).";
        QTest::newRow("iGotU track log, Waypoints")
            << "iGotU"
            << ""
            << "FAKE_IGOTU_OUTPUT" << tracks << QStringList {"w"} << false
            << "The logger's log holds only tracks; the chosen data types leave them out.";
    }

    void failedImportSaysWhy()
    {
        QFETCH(QString, helper);
        QFETCH(QString, protocol);
        QFETCH(QString, variable);
        QFETCH(QByteArray, value);
        QFETCH(QStringList, dataTypes);
        QFETCH(bool, erase);
        QFETCH(QString, detail);
        const QString out = m_dir.filePath(QStringLiteral("says-why.gpx"));
        qputenv(variable.toUtf8(), value);
        RevealRecorder reveal;
        begin(helper, protocol, std::nullopt, erase, out, QString(), dataTypes);
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        qunsetenv(variable.toUtf8());
        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first()->text(), QStringLiteral("Failed to import GPS data"));
        QCOMPARE(alerts.first()->informativeText(), detail);
        QVERIFY(reveal.revealed.isEmpty());
        QVERIFY(!QFile::exists(out));
        QVERIFY(clearCalls().isEmpty());
        const QString logged = QStringLiteral("Failed to import GPS data: ") + detail.split(QLatin1Char('\n')).first();
        QVERIFY2(readFile(m_dir.filePath(QStringLiteral("system.log"))).contains(logged.toUtf8()), qPrintable(logged));
        dismissAlert(alerts.first());
    }

private:
    // A fresh folder for the output: "folder" as it is, "full" a small tmpfs (empty when that cannot
    // be mounted: the test is skipped), "read-only" a read-only tmpfs or, without root, a folder
    // this user may not write to.
    QString makePlace(const QString &place)
    {
        const QString folder = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        if (!QDir().mkpath(folder))
            return QString();
        if (place == QLatin1String("full")) {
            if (!m_root) {
                QTest::qSkip(
                    "mounting a small file system needs root in a mount namespace of its own", __FILE__, __LINE__);
                return QString();
            }
            if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=16k") != 0) {
                QTest::qFail(std::strerror(errno), __FILE__, __LINE__);
                return QString();
            }
            m_mounts << folder;
        } else if (place == QLatin1String("read-only")) {
            if (m_root) {
                if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_RDONLY, "size=16k") != 0) {
                    QTest::qFail(std::strerror(errno), __FILE__, __LINE__);
                    return QString();
                }
                m_mounts << folder;
            } else if (::chmod(QFile::encodeName(folder).constData(), 0555) != 0) {
                QTest::qFail("chmod", __FILE__, __LINE__);
                return QString();
            }
        }
        return folder;
    }

    void restorePlace(const QString &folder, const QString &place)
    {
        if (!m_root && place == QLatin1String("read-only"))
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        // Nothing of the run is left in the temporary folder.
        QVERIFY(QDir(m_dir.filePath(QStringLiteral("tmp/") + AppBundle::processName() + QStringLiteral("_Temporary")))
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
    }

    // A run whose output could not be written: one alert that gives the reason and says that the
    // logger was not cleared, nothing revealed, no file.
    void checkNotCleared(
        const QList<QMessageBox *> &alerts, const QString &place, const RevealRecorder &reveal, const QString &out)
    {
        QCOMPARE(alerts.size(), 1);
        const QString detail = alerts.first()->informativeText();
        QVERIFY2(detail.endsWith(QStringLiteral("The logger was not cleared.")), qPrintable(detail));
        QVERIFY2(detail.contains(place == QLatin1String("full") ? QStringLiteral("No space left on device")
                                                                : QStringLiteral("Read-only file system"))
                || (!m_root && detail.contains(QStringLiteral("cannot be written"))),
            qPrintable(detail));
        QVERIFY(reveal.revealed.isEmpty());
        QVERIFY(!QFile::exists(out));
        dismissAlert(alerts.first());
    }

    // The GPSBabel stand-in's calls, each its arguments and whether the output was there.
    QList<QStringList> gpsBabelRuns() const
    {
        QFile file(m_log);
        QList<QStringList> runs;
        if (!file.open(QIODevice::ReadOnly))
            return runs;
        for (const QByteArray &line : file.readAll().split('\n')) {
            QStringList words = QString::fromUtf8(line).split(QLatin1Char('\x1f'));
            if (words.size() > 1 && words.takeFirst() == QLatin1String("gpsbabel")
                && !words.contains(QStringLiteral("-^3")))
                runs << words;
        }
        return runs;
    }

    static QString argumentAfter(const QStringList &arguments, const QString &option)
    {
        const qsizetype at = arguments.indexOf(option);
        return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
    }

    // The stand-ins' calls that clear a logger.
    QStringList clearCalls() const
    {
        QFile file(m_log);
        QStringList calls;
        if (!file.open(QIODevice::ReadOnly))
            return calls;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QList<QByteArray> words = line.split('\x1f');
            if (words.contains("clear") || words.contains("erase") || words.contains("-e"))
                calls << QString::fromUtf8(line).replace(QLatin1Char('\x1f'), QLatin1Char(' '));
        }
        return calls;
    }

    // A run on the port (a serial port name; empty: "usb:").
    void begin(const QString &helperName, const QString &protocol, const std::optional<QString> &addl, bool erase,
        const QString &out, const QString &serialPort = QString(),
        const std::optional<QStringList> &dataTypes = std::nullopt)
    {
        auto page = std::make_unique<TRVImportSheetViewController>();
        page->setHelperName(helperName);
        page->setProtocol(protocol);
        page->setAddlArguments(addl);
        QVariantMap settings {{GPSRunSettingsDeviceKey, 0}, {GPSRunSettingsUsbDeviceNameKey, QStringLiteral("usb:")},
            {GPSRunSettingsEraseKey, erase}, {GPSRunSettingsOutFormatKey, QStringLiteral("gpx")},
            {GPSRunSettingsOutPathKey, out}};
        if (!serialPort.isEmpty()) {
            settings.insert(GPSRunSettingsDeviceKey, 1);
            settings.insert(GPSRunSettingsSerialDeviceNameKey, serialPort);
        }
        if (dataTypes)
            settings.insert(GPSRunSettingsDataTypesKey, *dataTypes);
        page->setSettings(settings);
        beginRecordedSheet(m_master, std::move(page), &m_outcome);
    }

    QTemporaryDir m_dir;
    QString m_log;
    QByteArray m_bigLog;
    QString m_bigLogPath;
    QString m_bundle;
    QString m_fakeBundle;
    // The serial port of the GPSBabel runs: a pseudo-terminal of the test's own.
    int m_portMaster = -1;
    QString m_port;
    bool m_root = false;
    QStringList m_mounts;
    QMainWindow *m_master = nullptr;
    SheetOutcome m_outcome;
};

QTEST_MAIN(TestClearLogger)
#include "tst_clearlogger.moc"
