// Saves that run out of room part way: the preset store (the shipped factory presets) and the user
// defaults on a small tmpfs in the test's own mount namespace, full or nearly full, with files
// below and above the size a buffered write holds back. The old file stays byte for byte, one
// alert names the file and the reason, the change stays pending, and a save once there is room
// again takes it.

#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/FileReplacer.h"
#include "platform/ManagedObjectContext.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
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
    bool fill(int room)
    {
        const QByteArray name = QFile::encodeName(m_mount + QStringLiteral("/filler"));
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray block(4096, 'f');
        off_t size = 0;
        for (ssize_t n; (n = ::write(fd, block.constData(), size_t(block.size()))) > 0;)
            size += n;
        const bool ok = ::ftruncate(fd, std::max<off_t>(0, size - off_t(room) * 4096)) == 0;
        ::close(fd);
        return ok;
    }

    QStringList leftovers(const QStringList &expected) const
    {
        QStringList names
            = QDir(m_mount).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &name : expected)
            names.removeAll(name);
        return names;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        if (qEnvironmentVariableIsSet("TRELVANE_MOUNTS_SKIP"))
            QSKIP(qPrintable(qEnvironmentVariable("TRELVANE_MOUNTS_SKIP")));
        const QString probe = m_dir.filePath(QStringLiteral("probe"));
        QVERIFY(QDir().mkpath(probe));
        if (!mountSmall(probe)) {
            if (errno == EPERM || errno == EACCES)
                QSKIP("not permitted to mount a tmpfs here (needs root in a mount namespace of its own)");
            QFAIL(strerror(errno));
        }
        ::umount2(QFile::encodeName(probe).constData(), MNT_DETACH);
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
        const QString path = manager.storeFilePath();
        const auto presets
            = context->executeFetchRequest(FetchRequest::fetchRequestWithEntityName(GPSPreset::entityName()));
        QVERIFY(presets && presets->size() > 10);
        auto *first = qobject_cast<GPSPreset *>(presets->first());
        const qint64 factorySize = QFileInfo(path).size();
        QVERIFY2(factorySize > 4096 && factorySize < kBufferSize, QByteArray::number(factorySize).constData());
        if (size) {
            first->setNotes(QString(size - int(factorySize), QLatin1Char('n')));
            QVERIFY(manager.save());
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
        QCOMPARE(error.userInfo.value(QStringLiteral("NSLocalizedFailureReason")).toString(),
            QString::fromLocal8Bit(strerror(ENOSPC)));
        QVERIFY(context->hasChanges());

        // Once there is room again, the next save takes the change.
        QVERIFY(QFile::remove(m_mount + QStringLiteral("/filler")));
        QVERIFY(manager.save());
        QVERIFY(readAll(path).contains((first->name() + QStringLiteral(" copy")).toUtf8()));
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
        QCOMPARE(leftovers({QStringLiteral("Trelvane.plist"), QStringLiteral("filler")}), QStringList());
        // Nobody is told but the log, with the reason; the value waits for the next write.
        const QByteArray expected = "The user defaults could not be saved to " + QFile::encodeName(path) + ": "
            + QByteArray(strerror(ENOSPC));
        QVERIFY2(readAll(m_log).contains(expected), readAll(m_log).constData());
        QVERIFY(QFile::remove(m_mount + QStringLiteral("/filler")));
        QVERIFY(defaults.synchronize());
        QVERIFY(readAll(path).contains("added"));
    }
};

QTEST_GUILESS_MAIN(FullSavesTest)
#include "tst_fullsaves.moc"
