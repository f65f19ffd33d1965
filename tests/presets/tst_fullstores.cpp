// The preset store and the user defaults saving onto a file system that is full or read-only (a
// small tmpfs mounted in the test's own mount namespace): the save fails and says so, and the file
// saved before stays whole.

#include "FakeHelpers.h"

#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/ManagedObjectContext.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PropertyList.h"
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

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace {

// The one factory preset written into the test bundle in initTestCase; presetStoreKeepsItsFile
// finds it by this GUID.
const QString kGuid = QStringLiteral("0A3D1C52-7A4B-4E0F-9C11-3B5E2F6A7D01");

// A file that cannot be opened reads as "(missing)", so comparing it with saved contents fails
// instead of matching an empty read.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

} // namespace

class FullStoresTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The tmpfs mount point of the current test row; the data tag in its name gives each row its
    // own directory.
    QString m_mount;
    QString m_log;
    // Alerts from ErrorPresenter, collected in order and cleared before each test.
    QList<PlatformError> m_errors;

    // Makes the small file system full or read-only; false when that failed.
    bool spoil(const QString &how)
    {
        // "read-only" remounts the same tmpfs with MS_RDONLY, so the file saved before stays
        // readable; any other value fills the disk.
        if (how == QLatin1String("read-only"))
            return ::mount(
                       "tmpfs", QFile::encodeName(m_mount).constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k")
                == 0;
        return fillDisk(m_mount + QStringLiteral("/filler"));
    }

    // Compared with an empty list, so a failed save may leave no file beyond the names given.
    QStringList leftovers(const QStringList &expected) const { return leftoversIn(m_mount, expected); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Mounting tmpfs needs a mount namespace of the test's own; where one cannot be entered,
        // the whole test case is skipped.
        const PrivateMountNamespace mounts = PrivateMountNamespace::enter();
        if (!mounts.skipReason.isEmpty())
            QSKIP(qPrintable(mounts.skipReason));
        QVERIFY2(mounts.failure.isEmpty(), qPrintable(mounts.failure));
        m_log = m_dir.filePath(QStringLiteral("log.txt"));
        SystemLog::setMirrorFilePath(m_log);
        FakeHelpers::registerAll();
        const QString bundle = m_dir.filePath(QStringLiteral("bundle"));
        QVERIFY(QDir().mkpath(bundle + QStringLiteral("/share/resources")));
        AppBundle::setBundlePath(bundle);
        // One preset, Aardvark, using fakeA's "second" protocol; the fake helpers are registered
        // above, so "fakeA" names a known helper.
        const QVariantMap table {{kGuid,
            QVariantMap {{"name", "Aardvark"}, {"helper", "fakeA"}, {"protocol", "second"},
                {"defaultSettings", QVariantMap {{"device", 1}, {"erase", false}}}}}};
        QVERIFY(PropertyList::write(bundle + QStringLiteral("/share/resources/GPSPresets.plist"), table));
        ErrorPresenter::setPresenter([this](const PlatformError &error) { m_errors.append(error); });
    }

    void init()
    {
        m_errors.clear();
        QFile::remove(m_log);
        m_mount = m_dir.filePath(QStringLiteral("small-") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(m_mount));
        QVERIFY2(
            ::mount("tmpfs", QFile::encodeName(m_mount).constData(), "tmpfs", 0, "size=256k") == 0, strerror(errno));
    }

    void cleanup()
    {
        // Empty only until init has named a mount; MNT_DETACH unmounts even while a file on it is
        // still open.
        if (!m_mount.isEmpty())
            ::umount2(QFile::encodeName(m_mount).constData(), MNT_DETACH);
    }

    void cleanupTestCase() { ErrorPresenter::setPresenter({}); }

    void presetStoreKeepsItsFile_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("full") << QStringLiteral("full");
        QTest::newRow("read-only") << QStringLiteral("read-only");
    }

    void presetStoreKeepsItsFile()
    {
        QFETCH(QString, how);
        GPSPresetManager manager(m_mount);
        GPSPreset *preset = GPSPreset::presetWithGUID(kGuid, manager.managedObjectContext());
        QVERIFY(preset);
        preset->setName(QStringLiteral("Saved"));
        QVERIFY(manager.saveAndWait());
        const QByteArray saved = readAll(manager.storeFilePath());
        QVERIFY(saved.contains("Saved"));

        QVERIFY(spoil(how));
        // 64 KiB of notes, a quarter of the 256k tmpfs, is more than a filled disk can take; on a
        // read-only one any write fails.
        preset->setNotes(QString(64 * 1024, QLatin1Char('n')));
        QVERIFY(!manager.saveAndWait());
        QCOMPARE(m_errors.size(), 1);
        QCOMPARE(m_errors.first().code, int(PersistentStoreCoordinator::FileWriteError));
        // The failed save must leave the earlier store byte for byte, with no temporary file
        // beside it.
        QCOMPARE(readAll(manager.storeFilePath()), saved);
        QCOMPARE(leftovers({GPSPresetManager::storeFileName(), QStringLiteral("filler")}), QStringList());
        // The change stays pending in the context, so a later save with room can still take it.
        QVERIFY(manager.managedObjectContext()->hasChanges());
    }

    // The same two rows, "full" and "read-only", as the preset store test.
    void userDefaultsKeepTheirFile_data() { presetStoreKeepsItsFile_data(); }

    void userDefaultsKeepTheirFile()
    {
        QFETCH(QString, how);
        const QString path = m_mount + QStringLiteral("/Trelvane.plist");
        UserDefaults defaults(path);
        defaults.setObject(QStringLiteral("kept"), QStringLiteral("first"));
        QVERIFY(defaults.synchronize());
        const QByteArray saved = readAll(path);
        QVERIFY(saved.contains("kept"));

        QVERIFY(spoil(how));
        defaults.setObject(QString(64 * 1024, QLatin1Char('v')), QStringLiteral("large"));
        // Only the log hears of this failure; m_errors is not checked here.
        QVERIFY(!defaults.synchronize());
        QCOMPARE(readAll(path), saved);
        QCOMPARE(leftovers({QStringLiteral("Trelvane.plist"), QStringLiteral("Trelvane.plist.lock"),
                     QStringLiteral("filler")}),
            QStringList());
        // Nobody is told but the log; the value waits for the next write.
        QVERIFY2(readAll(m_log).contains("The user defaults could not be saved to " + QFile::encodeName(path)),
            readAll(m_log).constData());
        // The value that could not be written is still held in memory, all 64 * 1024 characters of
        // it.
        QCOMPARE(defaults.stringForKey(QStringLiteral("large"))->size(), 64 * 1024);
    }
};

QTEST_GUILESS_MAIN(FullStoresTest)
#include "tst_fullstores.moc"
