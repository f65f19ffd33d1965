// The import page with the real logger helpers (their tools played by the stand-ins of tests/fakes,
// which record every call) and the real GPSBabel: with Erase on, a logger is cleared only once the
// final output file is in place, exactly once; when the output cannot be written (a full file
// system, a read-only folder) the logger is never cleared and the message says so.

#include "PageTestSupport.h"

#include "app/sheets/TRVImportSheetViewController.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSRunSettings.h"
#include "platform/AppBundle.h"
#include "platform/SystemLog.h"

#include <QMainWindow>
#include <QMessageBox>

#include <cerrno>
#include <cstring>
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
        AppBundle::setBundlePath(bundle);
        registerGPSHelpers();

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
    }

    void init()
    {
        QFile::remove(m_log);
        m_master = new QMainWindow;
        m_master->resize(800, 600);
        m_master->show();
        m_outcome = SheetOutcome();
    }

    void cleanup()
    {
        delete m_master;
        spinEventLoop();
        for (const QString &mount : std::exchange(m_mounts, {}))
            ::umount2(QFile::encodeName(mount).constData(), MNT_DETACH);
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
        const QString folder = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY(QDir().mkpath(folder));
        if (place == QLatin1String("full")) {
            if (!m_root)
                QSKIP("mounting a small file system needs root in a mount namespace of its own");
            QVERIFY2(::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=16k") == 0,
                std::strerror(errno));
            m_mounts << folder;
        } else if (place == QLatin1String("read-only")) {
            if (m_root) {
                QVERIFY2(::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_RDONLY, "size=16k") == 0,
                    std::strerror(errno));
                m_mounts << folder;
            } else {
                QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
            }
        }
        const QString out = folder + QStringLiteral("/track.gpx");
        qputenv(outputVariable.toUtf8(), m_bigLog);
        RevealRecorder reveal;
        begin(helper, protocol, out);
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 20000);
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
            QCOMPARE(alerts.size(), 1);
            const QString detail = alerts.first()->informativeText();
            QVERIFY2(detail.endsWith(QStringLiteral("The logger was not cleared.")), qPrintable(detail));
            QVERIFY2(detail.contains(place == QLatin1String("full") ? QStringLiteral("No space left on device")
                                                                    : QStringLiteral("Read-only file system"))
                    || (!m_root && detail.contains(QStringLiteral("Permission denied"))),
                qPrintable(detail));
            QVERIFY(reveal.revealed.isEmpty());
            QVERIFY(!QFile::exists(out));
            dismissAlert(alerts.first());
        }
        if (!m_root && place == QLatin1String("read-only"))
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        // Nothing of the run is left in the temporary folder.
        QVERIFY(QDir(m_dir.filePath(QStringLiteral("tmp/") + AppBundle::processName() + QStringLiteral("_Temporary")))
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
    }

private:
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

    void begin(const QString &helperName, const QString &protocol, const QString &out)
    {
        auto page = std::make_unique<TRVImportSheetViewController>();
        TRVImportSheetViewController *pagePtr = page.get();
        page->setHelperName(helperName);
        page->setProtocol(protocol);
        page->setSettings({{GPSRunSettingsDeviceKey, 0}, {GPSRunSettingsUsbDeviceNameKey, QStringLiteral("usb:")},
            {GPSRunSettingsEraseKey, true}, {GPSRunSettingsOutFormatKey, QStringLiteral("gpx")},
            {GPSRunSettingsOutPathKey, out}});
        auto *sheet = new TRVNavigationSheetController(m_master, std::move(page));
        sheet->beginSheetWithCompletionHandler([this, pagePtr](TRVSheetController *, qint64 code) {
            m_outcome.code = code;
            m_outcome.progressValue = pagePtr->progressValue();
            m_outcome.progressMaximum = pagePtr->progressMaximum();
        });
    }

    QTemporaryDir m_dir;
    QString m_log;
    QByteArray m_bigLog;
    bool m_root = false;
    QStringList m_mounts;
    QMainWindow *m_master = nullptr;
    SheetOutcome m_outcome;
};

QTEST_MAIN(TestClearLogger)
#include "tst_clearlogger.moc"
