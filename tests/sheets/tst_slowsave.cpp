#include "PageTestSupport.h"
#include "formats/QstarzRecord.h"
#include "support/MainThreadDuringSyncs.h"

#include "app/sheets/TRVConvertSheetViewController.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSOutputFinisher.h"
#include "engine/GPSStagedFileRecord.h"
#include "platform/FileStaging.h"
#include "utilities/QMRTemporary.h"

#include <QThread>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

// The end of a run on a slow disk: this suite runs with the SlowSync preload library, which makes
// every fsync sleep while TRELVANE_SLOW_SYNC_MS is set.
namespace {

// Each sync sleeps this long.
constexpr int kSlowSyncMs = 2000;

// The files that FileStaging::sync() syncs, by the paths of their descriptors.
struct SyncRecorder
{
    std::mutex mutex;
    QStringList paths;
    SyncRecorder()
    {
        FileStaging::setSyncObserver([this](int fd) {
            const QString path = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
            const std::lock_guard<std::mutex> lock(mutex);
            paths.append(path);
        });
    }
    ~SyncRecorder() { FileStaging::setSyncObserver({}); }
};

} // namespace

class TestSlowSave : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(readFile(QStringLiteral("/proc/self/maps")).contains("libslowsync"), "run with the SlowSync preload");
        QVERIFY(m_dir.isValid());
        qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
        GPSStagedFileRecord::setListPath(m_dir.filePath(QStringLiteral("Staged Files")));
        registerGPSHelpers();
        QVERIFY(writeBytes(m_dir.filePath(QStringLiteral("log.BIN")), generatedQstarzLog(2000)));
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("in.gpx")), smallGpx()));
    }
    void init()
    {
        m_master = makeShownMasterWindow();
        m_outcome = SheetOutcome();
    }
    void cleanup()
    {
        qunsetenv("TRELVANE_SLOW_SYNC_MS");
        // A cancelled save ends its sync before it removes its file.
        QTRY_COMPARE_WITH_TIMEOUT(GPSOutputFinisher::runningCount(), 0, 120000);
        delete m_master;
        spinEventLoop();
    }

    void runs_data()
    {
        QTest::addColumn<QString>("inputFormat");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("outFormat");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("marker");
        // Our own GPX writer, and GPSBabel's output through the pipe (NMEA: mended and checked too).
        QTest::newRow("qstarz gpx") << QStringLiteral("qstarz-bin") << QStringLiteral("log.BIN")
                                    << QStringLiteral("gpx") << QStringLiteral("track.gpx") << QByteArray("<trkpt");
        QTest::newRow("gpsbabel nmea") << QStringLiteral("gpx") << QStringLiteral("in.gpx") << QStringLiteral("nmea")
                                       << QStringLiteral("track.nmea") << QByteArray("$GPGGA");
    }

    // A save whose syncs take seconds: the window goes on answering (its event loop turns while a
    // file syncs), the page shows that it is saving the file, and the new file replaces the old one
    // at the end.
    void savingKeepsTheWindowAnswering_data() { runs_data(); }
    void savingKeepsTheWindowAnswering()
    {
        QFETCH(QString, inputFormat);
        QFETCH(QString, input);
        QFETCH(QString, outFormat);
        QFETCH(QString, file);
        QFETCH(QByteArray, marker);
        const QString out = m_dir.filePath(file);
        QVERIFY(writeFile(out, "the old file\n"));
        RevealRecorder reveal;
        qputenv("TRELVANE_SLOW_SYNC_MS", QByteArray::number(kSlowSyncMs));
        MainThreadDuringSyncs syncs;
        TRVConvertSheetViewController *page = begin(inputFormat, m_dir.filePath(input), outFormat, out);
        // The page lives until the sheet has ended, which the outcome tells first.
        QTRY_VERIFY_WITH_TIMEOUT(m_outcome.code >= 0 || page->isSaving(), 120000);
        QCOMPARE(m_outcome.code, qint64(-1));
        QCOMPARE(page->subTitleField()->text(), TRVTwoStageProgressViewController::savingText(out));
        QCOMPARE(page->subTitleField()->text(), QStringLiteral("Saving \u201c%1\u201d \u2026").arg(file));
        QVERIFY(page->isProgressIndeterminate());
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        // Every sync found the main thread turning, none ran on it.
        QVERIFY2(syncs.answered() > 0 && syncs.counts() == QStringLiteral("%1/0/0").arg(syncs.answered()),
            qPrintable(syncs.counts()));
        QCOMPARE(reveal.revealed, QStringList {out});
        QVERIFY(readFile(out).contains(marker));
    }

    // Cancel while the file syncs: the sheet ends at once, the old file stays as it was and the
    // staged file goes, nothing is reported.
    void cancelWhileSavingKeepsTheOldFile_data() { runs_data(); }
    void cancelWhileSavingKeepsTheOldFile()
    {
        QFETCH(QString, inputFormat);
        QFETCH(QString, input);
        QFETCH(QString, outFormat);
        QFETCH(QString, file);
        const QString out = m_dir.filePath(file);
        QVERIFY(writeFile(out, "the old file\n"));
        RevealRecorder reveal;
        qputenv("TRELVANE_SLOW_SYNC_MS", QByteArray::number(kSlowSyncMs));
        TRVConvertSheetViewController *page = begin(inputFormat, m_dir.filePath(input), outFormat, out);
        // The page lives until the sheet has ended, which the outcome tells first.
        QTRY_VERIFY_WITH_TIMEOUT(m_outcome.code >= 0 || page->isSaving(), 120000);
        QCOMPARE(m_outcome.code, qint64(-1));
        page->cancelAction(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(0), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(GPSOutputFinisher::runningCount(), 0, 120000);
        spinEventLoop();
        QCOMPARE(readFile(out), QByteArray("the old file\n"));
        QCOMPARE(
            QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QLatin1String(".track")), QStringList());
        QVERIFY(reveal.revealed.isEmpty());
        QVERIFY(visibleAlerts(m_master).isEmpty());
    }

    // Only the file that replaces the user's is synced: not the intermediate GPX of a two-stage run,
    // and the list of staged files is saved at most twice.
    void onlyTheUserFileIsSynced()
    {
        const QString out = m_dir.filePath(QStringLiteral("synced.kml"));
        QVERIFY(writeFile(out, "the old file\n"));
        SyncRecorder syncs;
        begin(QStringLiteral("qstarz-bin"), m_dir.filePath(QStringLiteral("log.BIN")), QStringLiteral("kml,units=m"),
            out);
        QTRY_COMPARE_WITH_TIMEOUT(m_outcome.code, qint64(1), 120000);
        QVERIFY(readFile(out).contains("<coordinates>"));
        const std::lock_guard<std::mutex> lock(syncs.mutex);
        const QString temporary = QFileInfo(qmr_sharedTemporaryFolder()).canonicalFilePath();
        const QString listPrefix = m_dir.filePath(QStringLiteral(".Staged Files."));
        QStringList outputs;
        int listSaves = 0;
        for (const QString &path : std::as_const(syncs.paths)) {
            QVERIFY2(!path.startsWith(temporary), qPrintable(path));
            if (path.startsWith(listPrefix))
                ++listSaves;
            else
                outputs.append(path);
        }
        QCOMPARE(outputs.size(), 1);
        QCOMPARE(QFileInfo(outputs.first()).path(), m_dir.path());
        QVERIFY2(listSaves <= 2, qPrintable(syncs.paths.join(QLatin1Char('\n'))));
    }

private:
    TRVConvertSheetViewController *begin(
        const QString &format, const QString &input, const QString &outFormat, const QString &out)
    {
        auto page = std::make_unique<TRVConvertSheetViewController>();
        page->setInputFormat(format);
        page->setInputFilePaths({input});
        page->setOutputFormat(outFormat);
        page->setOutputFilePath(out);
        return beginRecordedSheet(m_master, std::move(page), &m_outcome);
    }

    QTemporaryDir m_dir;
    QMainWindow *m_master = nullptr;
    SheetOutcome m_outcome;
};

QTEST_MAIN(TestSlowSave)
#include "tst_slowsave.moc"
