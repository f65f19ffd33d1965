// The preset store's saves on a slow disk: this suite runs with the SlowSync preload library, which
// makes every fsync sleep while TRELVANE_SLOW_SYNC_MS is set. The store is the shipped factory
// presets' (the staged bundle's table) in a folder of the test's own.

#include "support/MainThreadDuringSyncs.h"

#include "platform/ErrorPresenter.h"
#include "platform/FileStaging.h"
#include "platform/ManagedObjectContext.h"
#include "platform/PersistentStoreCoordinator.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"
#include "utilities/QMRAdditions.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>

namespace {

// Each sync sleeps this long; a save syncs the file and its folder, so a main thread that saves
// stands still at least twice as long.
constexpr int kSlowSyncMs = 2000;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The syncs of the store file, counted (FileStaging's test hook, called on the thread that syncs).
class StoreSyncCounter
{
public:
    explicit StoreSyncCounter(const QString &folder)
    {
        const QString prefix = QDir(folder).filePath(QStringLiteral(".GPSPreset-7.0.storedata."));
        FileStaging::setSyncObserver([this, prefix](int fd) {
            if (QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd)).startsWith(prefix))
                ++m_count;
        });
    }
    ~StoreSyncCounter() { FileStaging::setSyncObserver({}); }
    int count() const { return m_count; }

private:
    std::atomic<int> m_count {0};
};

} // namespace

class TestPresetSaves : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(readAll(QStringLiteral("/proc/self/maps")).contains("libslowsync"), "run with the SlowSync preload");
    }

    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        m_errors.clear();
        ErrorPresenter::setPresenter([this](const PlatformError &error) { m_errors.append(error); });
    }

    void cleanup()
    {
        qunsetenv("TRELVANE_SLOW_SYNC_MS");
        ErrorPresenter::setPresenter({});
    }

    // The start's save and an edit's autosave, each syncing for seconds: the main thread goes on
    // answering (its timers come on time), and the file takes the edit.
    void savesLeaveTheMainThreadFree()
    {
        qputenv("TRELVANE_SLOW_SYNC_MS", QByteArray::number(kSlowSyncMs));
        MainThreadDuringSyncs syncs;
        auto manager = std::make_unique<GPSPresetManager>(m_folder->path());
        ManagedObjectContext *context = manager->managedObjectContext();
        QVERIFY(context);
        QTRY_VERIFY_WITH_TIMEOUT(!context->hasChanges(), 120000);
        firstPreset(context)->setNotes(QStringLiteral("edited on a slow disk"));
        QVERIFY(context->hasChanges());
        QTRY_VERIFY_WITH_TIMEOUT(!context->hasChanges(), 120000);
        QVERIFY(readAll(manager->storeFilePath()).contains("edited on a slow disk"));
        // The file's sync of each of the two saves found the main thread turning its event loop,
        // and none ran on it.
        QVERIFY2(syncs.answered() >= 2 && syncs.counts() == QStringLiteral("%1/0/0").arg(syncs.answered()),
            qPrintable(syncs.counts()));
        QVERIFY(m_errors.isEmpty());
    }

    // Edits made faster than the disk takes them: never two writes at once, the saves asked for
    // meanwhile become one, a change made while a write runs is kept for the next, and the file ends
    // with the last edit.
    void rapidEditsEndWithTheLast()
    {
        auto manager = openSaved(1);
        QVERIFY(manager);
        ManagedObjectContext *context = manager->managedObjectContext();
        GPSPreset *preset = firstPreset(context);
        GPSPreset *other = lastPreset(context);
        qputenv("TRELVANE_SLOW_SYNC_MS", "300");
        const StoreSyncCounter syncs(m_folder->path());
        QSignalSpy finished(context, &ManagedObjectContext::saveFinished);
        constexpr int kEdits = 30;
        bool changedWhileWriting = false;
        for (int i = 1; i <= kEdits; ++i) {
            preset->setNotes(QStringLiteral("edit %1.").arg(i));
            QTest::qWait(20);
            if (context->isSavingInBackground() && i < kEdits) {
                // Kept unsaved, whatever the write under way ends with.
                changedWhileWriting = true;
                other->setNotes(QStringLiteral("while writing %1.").arg(i));
                QVERIFY(context->hasChanges());
            }
        }
        QVERIFY(changedWhileWriting);
        QTRY_VERIFY_WITH_TIMEOUT(!context->isSavingInBackground() && !context->hasChanges(), 120000);
        QVERIFY(readAll(manager->storeFilePath()).contains(QStringLiteral("edit %1.").arg(kEdits).toUtf8()));
        QVERIFY(readAll(manager->storeFilePath()).contains(other->notes().value_or(QString()).toUtf8()));
        // Each write ends before the next begins, and saves were joined: fewer writes than edits.
        QVERIFY(finished.size() < kEdits);
        QCOMPARE(syncs.count(), finished.size());
        for (const QList<QVariant> &outcome : std::as_const(finished))
            QVERIFY(outcome.first().toBool());
        // A new manager reads what the last write left.
        manager.reset();
        GPSPresetManager reopened(m_folder->path());
        QVERIFY(reopened.waitForSaves());
        QCOMPARE(firstPreset(reopened.managedObjectContext())->notes(),
            std::optional<QString>(QStringLiteral("edit %1.").arg(kEdits)));
    }

    // A change made while a write runs is not taken for saved when that write ends.
    void changeDuringAWriteStaysUnsaved()
    {
        auto manager = openSaved(60 * 60 * 1000);
        QVERIFY(manager);
        ManagedObjectContext *context = manager->managedObjectContext();
        qputenv("TRELVANE_SLOW_SYNC_MS", "500");
        GPSPreset *preset = firstPreset(context);
        preset->setNotes(QStringLiteral("first"));
        QVERIFY(manager->save());
        QVERIFY(context->isSavingInBackground());
        preset->setNotes(QStringLiteral("second"));
        QSignalSpy finished(context, &ManagedObjectContext::saveFinished);
        QVERIFY(finished.wait(120000));
        QVERIFY(finished.first().first().toBool());
        QVERIFY(readAll(manager->storeFilePath()).contains("first"));
        QVERIFY(context->hasChanges());
        QVERIFY(manager->saveAndWait());
        QVERIFY(readAll(manager->storeFilePath()).contains("second"));
    }

    // The quit saves what is pending, the change made while a write runs included, and the process
    // ends only once it is in the file.
    void quitSavesWhatIsPending()
    {
        auto manager = openSaved(60 * 60 * 1000);
        QVERIFY(manager);
        ManagedObjectContext *context = manager->managedObjectContext();
        qputenv("TRELVANE_SLOW_SYNC_MS", "500");
        GPSPreset *preset = firstPreset(context);
        preset->setNotes(QStringLiteral("saving when the quit came"));
        QVERIFY(manager->save());
        lastPreset(context)->setNotes(QStringLiteral("changed before the quit"));
        manager->applicationWillTerminate();
        QVERIFY(!context->isSavingInBackground());
        QVERIFY(!context->hasChanges());
        const QByteArray saved = readAll(manager->storeFilePath());
        QVERIFY(saved.contains("saving when the quit came"));
        QVERIFY(saved.contains("changed before the quit"));
        QVERIFY(m_errors.isEmpty());
    }

    // Saves that fail (a folder at the store's path), by the autosave and at the quit: one alert, the
    // changes kept; once the path is free, the next save takes them.
    void failedSavesArePresentedOnce()
    {
        auto manager = openSaved(1);
        QVERIFY(manager);
        ManagedObjectContext *context = manager->managedObjectContext();
        QVERIFY(QFile::remove(manager->storeFilePath()));
        QVERIFY(QDir().mkdir(manager->storeFilePath()));
        GPSPreset *preset = firstPreset(context);
        QSignalSpy finished(context, &ManagedObjectContext::saveFinished);
        preset->setNotes(QStringLiteral("one"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 120000);
        preset->setNotes(QStringLiteral("two"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 120000);
        manager->applicationWillTerminate();
        QCOMPARE(finished.size(), 3);
        for (const QList<QVariant> &outcome : std::as_const(finished))
            QVERIFY(!outcome.first().toBool());
        QCOMPARE(m_errors.size(), 1);
        QCOMPARE(m_errors.first().code, int(PersistentStoreCoordinator::FileWriteError));
        QVERIFY(context->hasChanges());
        QVERIFY(QDir().rmdir(manager->storeFilePath()));
        QVERIFY(manager->saveAndWait());
        QVERIFY(readAll(manager->storeFilePath()).contains("two"));
        QCOMPARE(m_errors.size(), 1);
    }

private:
    // A manager on the test's folder whose first save (the factory presets') is on disk, saving
    // autosaveDelay ms after each change; null when that save failed.
    std::unique_ptr<GPSPresetManager> openSaved(int autosaveDelay)
    {
        auto manager = std::make_unique<GPSPresetManager>(m_folder->path());
        if (!manager->managedObjectContext() || !manager->waitForSaves())
            return nullptr;
        manager->setAutosaveDelay(autosaveDelay);
        return manager;
    }

    static GPSPreset *firstPreset(ManagedObjectContext *context)
    {
        const auto presets = qmr_fetchAllInManagedObjectContext<GPSPreset>(context);
        return presets && !presets->isEmpty() ? presets->first() : nullptr;
    }
    static GPSPreset *lastPreset(ManagedObjectContext *context)
    {
        const auto presets = qmr_fetchAllInManagedObjectContext<GPSPreset>(context);
        return presets && presets->size() > 1 ? presets->last() : nullptr;
    }

    std::unique_ptr<QTemporaryDir> m_folder;
    QList<PlatformError> m_errors;
};

QTEST_MAIN(TestPresetSaves)
#include "tst_presetsaves.moc"
