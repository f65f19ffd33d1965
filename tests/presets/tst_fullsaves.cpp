// Saves that run out of room part way: the preset store (the shipped factory presets) and the user
// defaults on a small tmpfs in the test's own mount namespace, full or nearly full, with files
// below and above the size a buffered write holds back. The old file stays byte for byte, one
// alert names the file and the reason, the change stays pending, and a save once there is room
// again takes it.

#include "engine/GPSStagedFileRecord.h"
#include "engine/GPSStagedOutputFile.h"
#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/FileReplacer.h"
#include "platform/ManagedObjectContext.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"
#include "support/FillDisk.h"
#include "support/Leftovers.h"
#include "support/PrivateMountNamespace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// What a buffered file writer holds back before it writes (Qt's file buffer).
constexpr int kBufferSize = 16 * 1024;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

} // namespace

class FullSavesTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_mount;
    QString m_log;
    QList<PlatformError> m_errors;

    bool mountSmall(const QString &path) const
    {
        return ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, "size=256k") == 0;
    }

    // Fills the small file system, leaving room pages free (a page each).
    bool fill(int room) { return fillDisk(m_mount + QStringLiteral("/filler"), qint64(room) * 4096); }

    QStringList leftovers(const QStringList &expected) const { return leftoversIn(m_mount, expected); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const PrivateMountNamespace mounts = PrivateMountNamespace::enter();
        if (!mounts.skipReason.isEmpty())
            QSKIP(qPrintable(mounts.skipReason));
        QVERIFY2(mounts.failure.isEmpty(), qPrintable(mounts.failure));
        m_log = m_dir.filePath(QStringLiteral("log.txt"));
        SystemLog::setMirrorFilePath(m_log);
        // The shipped bundle, with its factory preset table.
        AppBundle::setBundlePath(qEnvironmentVariable("TRELVANE_BUNDLE"));
        ErrorPresenter::setPresenter([this](const PlatformError &error) { m_errors.append(error); });
    }

    void init()
    {
        m_errors.clear();
        QFile::remove(m_log);
        m_mount = m_dir.filePath(QStringLiteral("small-%1").arg(QString::fromLatin1(QTest::currentDataTag())));
        QVERIFY(QDir().mkpath(m_mount));
        QVERIFY2(mountSmall(m_mount), strerror(errno));
    }

    void cleanup() { ::umount2(QFile::encodeName(m_mount).constData(), MNT_DETACH); }

    void cleanupTestCase() { ErrorPresenter::setPresenter({}); }

    void presetStoreKeepsItsFile_data()
    {
        QTest::addColumn<int>("size"); // of the store before the failing save; 0: the factory store
        QTest::addColumn<int>("room");
        QTest::addColumn<bool>("atQuit");
        const QList<std::pair<const char *, int>> sizes {
            {"factory", 0}, {"under buffer", kBufferSize - 1200}, {"over buffer", kBufferSize + 600}};
        for (const auto &[name, size] : sizes) {
            for (const int room : {0, 2}) {
                for (const bool atQuit : {false, true}) {
                    QTest::addRow("%s, %d pages free, %s", name, room, atQuit ? "quit" : "edit")
                        << size << room << atQuit;
                }
            }
        }
    }

    void presetStoreKeepsItsFile()
    {
        QFETCH(int, size);
        QFETCH(int, room);
        QFETCH(bool, atQuit);
        GPSPresetManager manager(m_mount);
        ManagedObjectContext *context = manager.managedObjectContext();
        QVERIFY(context);
        QVERIFY(manager.waitForSaves());
        const QString path = manager.storeFilePath();
        const auto presets
            = context->executeFetchRequest(FetchRequest::fetchRequestWithEntityName(GPSPreset::entityName()));
        QVERIFY(presets && presets->size() > 10);
        auto *first = qobject_cast<GPSPreset *>(presets->first());
        const qint64 factorySize = QFileInfo(path).size();
        QVERIFY2(factorySize > 4096 && factorySize < kBufferSize, QByteArray::number(factorySize).constData());
        if (size) {
            first->setNotes(QString(size - int(factorySize), QLatin1Char('n')));
            QVERIFY(manager.saveAndWait());
            QVERIFY(qAbs(QFileInfo(path).size() - size) < 100);
        }
        const QByteArray saved = readAll(path);

        QVERIFY(fill(room));
        // A copy of the first preset, as the editor's Duplicate makes it.
        GPSPreset *copy = GPSPreset::insertInManagedObjectContext(context);
        QVERIFY(copy);
        copy->setName(first->name() + QStringLiteral(" copy"));
        if (atQuit) {
            manager.setAutosaveDelay(60 * 60 * 1000);
            manager.applicationWillTerminate();
        } else {
            manager.setAutosaveDelay(1);
            QTRY_COMPARE(m_errors.size(), 1);
        }
        QCOMPARE(readAll(path), saved);
        QCOMPARE(leftovers({GPSPresetManager::storeFileName(), QStringLiteral("filler")}), QStringList());
        QCOMPARE(m_errors.size(), 1);
        const PlatformError &error = m_errors.first();
        QCOMPARE(error.code, int(PersistentStoreCoordinator::FileWriteError));
        QVERIFY2(error.localizedDescription.contains(GPSPresetManager::storeFileName()),
            qPrintable(error.localizedDescription));
        QCOMPARE(error.userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString(),
            QString::fromLocal8Bit(strerror(ENOSPC)));
        QVERIFY(context->hasChanges());

        // Once there is room again, the next save takes the change.
        QVERIFY(QFile::remove(m_mount + QStringLiteral("/filler")));
        QVERIFY(manager.saveAndWait());
        QVERIFY(readAll(path).contains((first->name() + QStringLiteral(" copy")).toUtf8()));
        QCOMPARE(m_errors.size(), 1);
    }

    // The earlier version's store is taken over only whole: while no save can write it under the
    // current name, nothing is left at the store's path and the earlier file stays, one alert says
    // why, and a later start with room takes the earlier presets over.
    void earlierStoreIsTakenOverWhole()
    {
        QString earlier;
        QByteArray earlierContents;
        {
            GPSPresetManager manager(m_mount);
            ManagedObjectContext *context = manager.managedObjectContext();
            QVERIFY(context);
            GPSPreset *mine = GPSPreset::insertInManagedObjectContext(context);
            QVERIFY(mine);
            mine->setName(QStringLiteral("Mine from before"));
            QVERIFY(manager.saveAndWait());
            earlier = QDir(m_mount).filePath(GPSPresetManager::earlierStoreFileName());
            QVERIFY(QFile::rename(manager.storeFilePath(), earlier));
            earlierContents = readAll(earlier);
        }
        QVERIFY(earlierContents.contains("Mine from before"));
        QVERIFY(fill(1));
        const QString path = QDir(m_mount).filePath(GPSPresetManager::storeFileName());
        {
            GPSPresetManager manager(m_mount);
            QVERIFY(manager.managedObjectContext());
            const auto presets = manager.managedObjectContext()->executeFetchRequest(
                FetchRequest::fetchRequestWithEntityName(GPSPreset::entityName()));
            QVERIFY(presets && std::any_of(presets->cbegin(), presets->cend(), [](ManagedObject *object) {
                return qobject_cast<GPSPreset *>(object)->name() == QLatin1String("Mine from before");
            }));
            QVERIFY(!manager.waitForSaves());
            manager.applicationWillTerminate();
        }
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(readAll(earlier), earlierContents);
        QCOMPARE(leftovers({GPSPresetManager::earlierStoreFileName(), QStringLiteral("filler")}), QStringList());
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors.first()
                     .userInfo.value(PlatformError::kLocalizedFailureReasonKey)
                     .toString()
                     .endsWith(QString::fromLocal8Bit(strerror(ENOSPC))),
            qPrintable(m_errors.first().userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString()));

        QVERIFY(QFile::remove(m_mount + QStringLiteral("/filler")));
        GPSPresetManager manager(m_mount);
        QVERIFY(manager.managedObjectContext());
        QVERIFY(manager.waitForSaves());
        QVERIFY(readAll(path).contains("Mine from before"));
        QCOMPARE(m_errors.size(), 1);
    }

    void replacedFilesKeepTheirContents_data()
    {
        QTest::addColumn<bool>("replaces"); // an old file, or a new one (a helper's script)
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("room");
        for (const bool replaces : {true, false}) {
            for (const int size : {3000, kBufferSize - 100, kBufferSize + 100}) {
                for (const int room : {0, 1}) {
                    QTest::addRow("%s, %d bytes, %d pages free", replaces ? "replaced" : "new", size, room)
                        << replaces << size << room;
                }
            }
        }
    }

    void replacedFilesKeepTheirContents()
    {
        QFETCH(bool, replaces);
        QFETCH(int, size);
        QFETCH(int, room);
        const QString path = m_mount + QStringLiteral("/file");
        if (replaces)
            QVERIFY(FileReplacer::replace(path, QByteArray(100, 'o')));
        QVERIFY(fill(room));
        QString reason;
        QVERIFY(!FileReplacer::replace(path, QByteArray(size + room * 4096, 'n'), &reason, 0600));
        QCOMPARE(reason, QString::fromLocal8Bit(strerror(ENOSPC)));
        QCOMPARE(QFileInfo::exists(path), replaces);
        if (replaces)
            QCOMPARE(readAll(path), QByteArray(100, 'o'));
        QCOMPARE(leftovers({QStringLiteral("file"), QStringLiteral("filler")}), QStringList());
    }

    void userDefaultsKeepTheirFile_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("room");
        for (const int size : {600, kBufferSize - 600, kBufferSize + 600}) {
            for (const int room : {0, 1})
                QTest::addRow("%d bytes, %d pages free", size, room) << size << room;
        }
    }

    void userDefaultsKeepTheirFile()
    {
        QFETCH(int, size);
        QFETCH(int, room);
        const QString path = m_mount + QStringLiteral("/Trelvane.plist");
        UserDefaults defaults(path);
        defaults.setObject(QString(size, QLatin1Char('k')), QStringLiteral("kept"));
        QVERIFY(defaults.synchronize());
        const QByteArray saved = readAll(path);

        QVERIFY(fill(room));
        defaults.setObject(QString(2 * 4096, QLatin1Char('v')), QStringLiteral("added"));
        QVERIFY(!defaults.synchronize());
        QCOMPARE(readAll(path), saved);
        QCOMPARE(leftovers({QStringLiteral("Trelvane.plist"), QStringLiteral("Trelvane.plist.lock"),
                     QStringLiteral("filler")}),
            QStringList());
        // Nobody is told but the log, with the reason; the value waits for the next write.
        const QByteArray expected = "The user defaults could not be saved to " + QFile::encodeName(path) + ": "
            + QByteArray(strerror(ENOSPC));
        QVERIFY2(readAll(m_log).contains(expected), readAll(m_log).constData());
        QVERIFY(QFile::remove(m_mount + QStringLiteral("/filler")));
        QVERIFY(defaults.synchronize());
        QVERIFY(readAll(path).contains("added"));
    }

    // The list of staged files grows by an entry as a run stages its output. On a full disk the
    // list keeps the entries it had, byte for byte (a list cut short would lose other runs' entries);
    // in a read-only data folder there is no list at all. Either way the run's own file is staged
    // and put in place, and the log says why the list was not written, in the file system's words.
    void stagedFilesListKeepsItsEntries()
    {
        const QString list = m_mount + QStringLiteral("/Staged Files");
        GPSStagedFileRecord::setListPath(list);
        // Entries long enough that the fourth takes the list past a page.
        const QString deep = m_mount + QLatin1Char('/') + QStringList(6, QString(200, QLatin1Char('d'))).join('/');
        const auto staged = [&deep](int n) { return deep + QStringLiteral("/.out.gpx.AAAAAAAAAAA%1").arg(n); };
        for (int n = 0; n < 3; ++n)
            GPSStagedFileRecord::add(staged(n));
        const QByteArray saved = readAll(list);
        QVERIFY(saved.size() > 3600 && saved.size() < 4096);

        QVERIFY(fill(0));
        GPSStagedFileRecord::add(staged(3));
        QCOMPARE(readAll(list), saved);
        const QByteArray expected = "Could not write the list of staged files: " + QByteArray(strerror(ENOSPC));
        QVERIFY2(readAll(m_log).contains(expected), readAll(m_log).constData());
        QCOMPARE(leftovers({QStringLiteral("Staged Files"), QStringLiteral("filler")}), QStringList());
        QVERIFY(QFile::remove(m_mount + QStringLiteral("/filler")));
        GPSStagedFileRecord::add(staged(4));
        QVERIFY(readAll(list).startsWith(saved));
        QVERIFY(readAll(list).contains("AAAAAAAAAAA4"));

        // A data folder that is read-only: a named staged file (as on a file system without unnamed
        // files) is still made, written and put in place.
        const QString readOnly = m_dir.filePath(QStringLiteral("read-only"));
        QVERIFY(QDir().mkpath(readOnly));
        QVERIFY2(::mount("tmpfs", QFile::encodeName(readOnly).constData(), "tmpfs", MS_RDONLY, "size=64k") == 0,
            strerror(errno));
        GPSStagedFileRecord::setListPath(readOnly + QStringLiteral("/Staged Files"));
        const int dumpable = ::prctl(PR_GET_DUMPABLE);
        ::prctl(PR_SET_DUMPABLE, 0);
        GPSStagedOutputFile output(m_mount + QStringLiteral("/track.gpx"));
        QString error;
        const bool created = output.create(&error);
        ::prctl(PR_SET_DUMPABLE, dumpable);
        QVERIFY2(created, qPrintable(error));
        QVERIFY(!output.isUnnamed());
        QCOMPARE(::write(output.writeDescriptor(), "gpx\n", 4), ssize_t(4));
        QVERIFY2(output.commit(&error), qPrintable(error));
        QCOMPARE(readAll(m_mount + QStringLiteral("/track.gpx")), QByteArray("gpx\n"));
        QVERIFY2(readAll(m_log).contains("Could not open the list of staged files: " + QByteArray(strerror(EROFS))),
            readAll(m_log).constData());
        ::umount2(QFile::encodeName(readOnly).constData(), MNT_DETACH);
        GPSStagedFileRecord::setListPath({});
    }
};

QTEST_GUILESS_MAIN(FullSavesTest)
#include "tst_fullsaves.moc"
