// The main thread never waits for the disk or a lock: the flows a user goes through, with the real
// delegate, preset store, presets editor and sheets, in a process run with the SlowSync preload
// library, which writes every sync and blocking lock the main thread makes into a record. The flows
// run in order, as in one session: the start (an earlier version's store taken over and merged, the
// leftovers of an instance that no longer runs removed), an edit in the presets editor, a conversion,
// a download from the iGotU stand-in, and the quit. The conversion and the download run twice: with
// the unnamed staged files of this file system, and with named ones entered in the list of staged
// files, as on a USB stick's file system (the process made not dumpable, which rules unnamed files
// out). Those entries are still made from the main thread, as the run's output is made there before
// its tool starts: that case is an expected failure until the output is made on a worker.

#include "app/TRVApplicationDelegate.h"
#include "app/sheets/TRVConvertSheetViewController.h"
#include "app/sheets/TRVNavigationSheetController.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSOutputFinisher.h"
#include "engine/GPSStagedFileRecord.h"
#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/ManagedObjectContext.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PropertyList.h"
#include "presets/GPSDevicePresetsWindowController.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"
#include "startup/IGotUImportSheet.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/prctl.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A run of page as the screens begin it; the sheet's window, which goes when the run ends.
QPointer<QDialog> beginSheet(QWidget *master, std::unique_ptr<TRVSheetViewController> page)
{
    auto *sheet = new TRVNavigationSheetController(master, std::move(page));
    sheet->beginSheetWithCompletionHandler();
    return sheet->window();
}

} // namespace

class TestMainThreadWaits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(readAll(QStringLiteral("/proc/self/maps")).contains("libslowsync"), "run with the SlowSync preload");
        QVERIFY(m_root.isValid());
        // Every folder of the session in the test's own.
        for (const auto &[name, folder] :
            {std::pair {"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "runtime"}, {"TMPDIR", "tmp"}}) {
            QVERIFY(QDir().mkpath(m_root.filePath(QString::fromLatin1(folder))));
            qputenv(name, QFile::encodeName(m_root.filePath(QString::fromLatin1(folder))));
        }
        QVERIFY(QFile::setPermissions(
            m_root.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(makeBundle());
        AppBundle::setBundlePath(m_root.filePath(QStringLiteral("bundle")));
        registerGPSHelpers();
        m_delegate = std::make_unique<TRVApplicationDelegate>();
        ErrorPresenter::setPresenter(
            [this](const PlatformError &error) { m_errors.append(error.localizedDescription); });
        m_record = m_root.filePath(QStringLiteral("main-thread-waits"));
        qputenv("TRELVANE_MAIN_THREAD_WAITS", QFile::encodeName(m_record));
        m_master.show();
    }

    void cleanupTestCase()
    {
        qunsetenv("TRELVANE_MAIN_THREAD_WAITS");
        ErrorPresenter::setPresenter({});
    }

    void cleanup()
    {
        QCOMPARE(::prctl(PR_SET_DUMPABLE, 1), 0);
        QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(u'\n')));
    }

    // The store of the earlier version is taken over and the factory presets merged into it; the
    // staged file an instance that no longer runs listed is removed.
    void start()
    {
        const QString data = QFileInfo(GPSStagedFileRecord::listPath()).absolutePath();
        QVERIFY(QDir().mkpath(data));
        const PersistentStoreCoordinator coordinator(GPSPresetManager::presetModel());
        const PersistentStoreCoordinator::StoredObject mine {GPSPreset::entityName(), 1,
            {{QStringLiteral("name"), QStringLiteral("Mine from before")},
                {QStringLiteral("guid"), QStringLiteral("MINE")}}};
        QVERIFY(writeAll(QDir(data).filePath(GPSPresetManager::earlierStoreFileName()), coordinator.serialize({mine})));
        const QString leftover = m_root.filePath(QStringLiteral("out/.track.gpx.abcdefABCDEF"));
        QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("out"))));
        QVERIFY(writeAll(leftover, QByteArray()));
        QVERIFY(writeAll(GPSStagedFileRecord::listPath(),
            "00000000-1-1 - - " + QFile::encodeName(leftover).toPercentEncoding() + '\n'));

        m_manager = GPSPresetManager::presetManager();
        ManagedObjectContext *context = m_manager->managedObjectContext();
        QVERIFY(context);
        QVERIFY(GPSPreset::presetWithGUID(QStringLiteral("MINE"), context));
        m_delegate->removeLeftoverFiles();
        QTRY_VERIFY_WITH_TIMEOUT(!context->hasChanges() && !QFileInfo::exists(leftover), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(!readAll(GPSStagedFileRecord::listPath()).contains("00000000-1-1"), 120000);
        QVERIFY(readAll(m_manager->storeFilePath()).contains("Mine from before"));
        verifyNoMainThreadWaits();
    }

    // A name typed in the presets editor reaches the store file by the autosave.
    void presetsEditorEdit()
    {
        ManagedObjectContext *context = m_manager->managedObjectContext();
        GPSPreset *mine = GPSPreset::presetWithGUID(QStringLiteral("MINE"), context);
        QVERIFY(mine);
        mine->setSortIndexValue(-1);
        QTRY_VERIFY_WITH_TIMEOUT(!context->hasChanges(), 120000);
        GPSDevicePresetsWindowController editor(context);
        editor.showWindow();
        editor.setSelectionIndexes({0});
        auto *field = editor.findChild<QLineEdit *>(QStringLiteral("nameField"));
        QVERIFY(field);
        field->setText(QStringLiteral("Typed in the editor"));
        emit field->editingFinished();
        QCOMPARE(mine->name(), QStringLiteral("Typed in the editor"));
        QTRY_VERIFY_WITH_TIMEOUT(readAll(m_manager->storeFilePath()).contains("Typed in the editor"), 120000);
        verifyNoMainThreadWaits();
    }

    // A GPX converted by GPSBabel into NMEA, replacing a file.
    void conversion_data() { stagedFiles_data(); }
    void conversion()
    {
        QFETCH(bool, named);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const QString in = m_root.filePath(QStringLiteral("in.gpx"));
        QVERIFY(writeAll(in,
            "<?xml version=\"1.0\"?><gpx version=\"1.0\" creator=\"t\"><trk><trkseg><trkpt lat=\"1\" lon=\"2\">"
            "<time>2024-01-01T00:00:00Z</time></trkpt></trkseg></trk></gpx>\n"));
        const QString out = m_root.filePath(QStringLiteral("out/track-%1.nmea").arg(tag));
        QVERIFY(writeAll(out, "the old file\n"));
        useNamedStagedFiles(named);
        auto page = std::make_unique<TRVConvertSheetViewController>();
        page->setInputFormat(QStringLiteral("gpx"));
        page->setInputFilePaths({in});
        page->setOutputFormat(QStringLiteral("nmea"));
        page->setOutputFilePath(out);
        const QPointer<QDialog> sheet = beginSheet(&m_master, std::move(page));
        QTRY_VERIFY_WITH_TIMEOUT(sheet.isNull(), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(GPSOutputFinisher::runningCount(), 0, 120000);
        QVERIFY(readAll(out).contains("$GP"));
        verifyNoMainThreadWaits();
    }

    // A download from the iGotU stand-in, its GPX written by the GPSBabel stage.
    void download_data() { stagedFiles_data(); }
    void download()
    {
        QFETCH(bool, named);
        const QString out
            = m_root.filePath(QStringLiteral("out/download-%1.gpx").arg(QString::fromLatin1(QTest::currentDataTag())));
        QVERIFY(writeAll(out, "the old file\n"));
        useNamedStagedFiles(named);
        const QPointer<QDialog> sheet = beginIGotUImport(&m_master, out);
        QTRY_VERIFY_WITH_TIMEOUT(sheet.isNull(), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(GPSOutputFinisher::runningCount(), 0, 120000);
        QVERIFY(readAll(out).contains("<trkpt"));
        verifyNoMainThreadWaits();
    }

    // An edit not yet saved when the application quits is in the file after the quit.
    void quit()
    {
        m_manager->setAutosaveDelay(60 * 60 * 1000);
        GPSPreset *mine = GPSPreset::presetWithGUID(QStringLiteral("MINE"), m_manager->managedObjectContext());
        QVERIFY(mine);
        mine->setName(QStringLiteral("Renamed before the quit"));
        m_manager->applicationWillTerminate();
        QVERIFY(readAll(m_manager->storeFilePath()).contains("Renamed before the quit"));
        verifyNoMainThreadWaits();
    }

private:
    // The bundle: the staged one's resources, with the iGotU stand-in as igotu2gpx.
    bool makeBundle()
    {
        const QString staged = qEnvironmentVariable("TRELVANE_BUNDLE");
        QDir bundle(m_root.filePath(QStringLiteral("bundle")));
        const auto copy
            = [&](const QString &from, const QString &to) { return QFile::copy(from, bundle.filePath(to)); };
        return bundle.mkpath(QStringLiteral("share")) && bundle.mkpath(QStringLiteral("libexec/igotu/bin"))
            && bundle.mkpath(QStringLiteral("libexec/gpsbabel/bin"))
            && copy(staged + QStringLiteral("/Info.plist"), QStringLiteral("Info.plist"))
            && QFile::link(
                staged + QStringLiteral("/share/resources"), bundle.filePath(QStringLiteral("share/resources")))
            && copy(qEnvironmentVariable("TRELVANE_FAKES_DIR") + QStringLiteral("/igotu2gpx"),
                QStringLiteral("libexec/igotu/bin/igotu2gpx"))
            && QFile::link(staged + QStringLiteral("/libexec/gpsbabel/bin/gpsbabel"),
                bundle.filePath(QStringLiteral("libexec/gpsbabel/bin/gpsbabel")));
    }

    static void stagedFiles_data()
    {
        QTest::addColumn<bool>("named");
        QTest::newRow("unnamed") << false;
        QTest::newRow("named") << true;
    }

    // A process that is not dumpable makes no unnamed staged files (GPSStagedOutputFile).
    static void useNamedStagedFiles(bool named) { QCOMPARE(::prctl(PR_SET_DUMPABLE, named ? 0 : 1), 0); }

    void verifyNoMainThreadWaits()
    {
        const QByteArray waits = readAll(m_record);
        QFile::remove(m_record);
        QVERIFY2(waits.isEmpty(), waits.constData());
    }

    QTemporaryDir m_root;
    QString m_record;
    QStringList m_errors;
    std::unique_ptr<TRVApplicationDelegate> m_delegate;
    QMainWindow m_master;
    GPSPresetManager *m_manager = nullptr;
};

QTEST_MAIN(TestMainThreadWaits)
#include "tst_mainthreadwaits.moc"
