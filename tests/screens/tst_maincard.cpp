/*
 * Tests how the main view finds memory cards. Each test writes a fake mount table into a temporary
 * file, points the shared VolumeMonitor at it, and lets folders under the temporary directory play
 * the mounted volumes. It then builds a TRVMainViewController and collects the userInfo of every
 * mass-storage-found notification through the observer added in init. loadMainView waits for the
 * scanner's scanFinished signal, so posts made off the main thread are all in m_posts when it
 * returns. The tests cover mount table parsing, which file systems are searched, which card
 * layouts count, how often a card is announced, volume order, rescans after mount changes, and
 * FIFOs on a card.
 */
#include "app/TRVMainViewController.h"
#include "app/TRVMemoryCardScanner.h"
#include "app/TRVTabViewController.h"
#include "platform/VolumeMonitor.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

struct Post
{
    QVariantMap userInfo;
};

} // namespace

class MainCardTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void mountTable();
    void onlyLocalBlockDevicesAreSearched();
    void cardLayouts_data();
    void cardLayouts();
    void announcedOncePerRootEntryAfterThePair();
    void twoCardsInVolumeOrder();
    void volumeChangesAnnounceAgain();
    void specialFilesOnACardAreNotOpened();

private:
    QString makeVolume(const QString &name);
    void writeFile(const QString &path, const QByteArray &contents = "x");
    void mountVolumes(const QStringList &roots);
    QList<QVariantMap> loadMainView();

    std::unique_ptr<QTemporaryDir> m_dir;
    // Path of the mount table file in the temporary directory; mountVolumes rewrites it, and the
    // shared monitor reads it instead of the system's table.
    QString m_mountInfo;
    // userInfo of each device-found notification, in the order posted; loadMainView clears it
    // before building the view.
    QList<QVariantMap> m_posts;
    // Observer token from init; cleanup removes it so the callback, which captures this, does not
    // outlive the test.
    NotificationCenter::Token m_token = 0;
};

void MainCardTest::init()
{
    // A fresh directory per test, so volumes and the mount table of one test never appear in the
    // next.
    m_dir = std::make_unique<QTemporaryDir>();
    m_mountInfo = m_dir->filePath(QStringLiteral("mountinfo"));
    // Starts every test with only the root and /proc entries, so no real volume of the machine is
    // searched.
    mountVolumes({});
    m_posts.clear();
    // The callback asserts that each post has no sender object and records only its userInfo.
    m_token = NotificationCenter::defaultCenter().addObserver(
        TRVMassStorageDeviceFoundNotificationName, nullptr, [this](const Notification &n) {
            QVERIFY(n.object == nullptr);
            m_posts.append(n.userInfo);
        });
}

void MainCardTest::cleanup()
{
    NotificationCenter::defaultCenter().removeObserver(m_token);
    // The monitor is shared and outlives the test, so its mount table path is cleared here.
    VolumeMonitor::shared().setMountInfoPath(QString());
}

// Only creates the folder; the scanner sees it only once mountVolumes lists it in the mount table.
QString MainCardTest::makeVolume(const QString &name)
{
    const QString root = m_dir->filePath(name);
    QDir().mkpath(root);
    return root;
}

// Missing parent folders are created first, so a path such as SESSION/GPSLog/A.BIN needs no
// separate mkpath; the file is flushed and closed when QFile goes out of scope.
void MainCardTest::writeFile(const QString &path, const QByteArray &contents)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

// Writes the table in the mountinfo line format: id, parent id, major:minor, root, mount point,
// options, optional fields, a lone dash, file system type, source and super options. Each given
// root becomes a vfat entry under the root mount 22, in the order given.
void MainCardTest::mountVolumes(const QStringList &roots)
{
    // Mount ids follow the volume's name so that a volume keeps its id across rewrites.
    QByteArray text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                      "23 22 0:5 / /proc rw - proc proc rw\n";
    for (const QString &root : roots) {
        // For any root the id lies between 100 and 100099, above the fixed ids 22 and 23.
        const int id = 100 + static_cast<int>(qHash(root) % 100000);
        QByteArray point = root.toUtf8();
        // Spaces are escaped as octal \040, as the mount table itself writes them; "first card" in
        // twoCardsInVolumeOrder relies on parseMountInfo turning this back into a space.
        point.replace(" ", "\\040");
        text += QByteArray::number(id) + " 22 8:17 / " + point + " rw,nosuid shared:5 - vfat /dev/sdb1 rw\n";
    }
    QFile file(m_mountInfo);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    // init already points the monitor at this file, so later calls only rewrite its contents.
    if (VolumeMonitor::shared().mountInfoPath() != m_mountInfo)
        VolumeMonitor::shared().setMountInfoPath(m_mountInfo);
}

void MainCardTest::mountTable()
{
    const QList<MountedVolume> table
        = VolumeMonitor::parseMountInfo("30 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                        "31 30 0:5 / /proc rw - proc proc rw\n"
                                        "32 30 8:17 / /run/media/ann/MY\\040CARD rw shared:3 - vfat /dev/sdb1 rw\n"
                                        "33 30 0:30 / /tmp rw - tmpfs tmpfs rw\n"
                                        "34 30 0:31 / /home/ann/.cache/x rw - ext4 /dev/sdc1 rw\n"
                                        "35 30 0:32 / /run/user/1000 rw - tmpfs tmpfs rw\n"
                                        "broken line\n");
    // Seven lines but six entries: the malformed last line is dropped without failing the parse.
    QCOMPARE(table.size(), 6);
    QCOMPARE(table[2].mountPoint, QStringLiteral("/run/media/ann/MY CARD"));
    QCOMPARE(table[2].fileSystemType, QStringLiteral("vfat"));
    QStringList visible;
    for (const MountedVolume &volume : table) {
        if (VolumeMonitor::isUserVisible(volume))
            visible.append(volume.mountPoint);
    }
    // Of the six, only the root and the card under /run/media are user-visible; /proc, /tmp, a
    // path through a hidden folder and /run/user are not.
    QCOMPARE(visible, (QStringList {"/", "/run/media/ann/MY CARD"}));
}

QList<QVariantMap> MainCardTest::loadMainView()
{
    m_posts.clear();
    TRVMainViewController main(new TRVTabViewController);
    QSignalSpy finished(main.memoryCardScanner(), &TRVMemoryCardScanner::scanFinished);
    // The search runs off the main thread: nothing is posted while the view loads.
    [&] { QCOMPARE(m_posts.size(), 0); }();
    // QVERIFY and QCOMPARE return from the enclosing function on failure, which only compiles in a
    // void function; the lambdas let them run in this one, which returns a list. The wait allows
    // up to 120 seconds for a slow scan.
    [&] { QVERIFY(finished.wait(120000)); }();
    return m_posts;
}

void MainCardTest::onlyLocalBlockDevicesAreSearched()
{
    const QByteArray table = "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "40 30 0:50 / /mnt/nfs rw - nfs4 server:/export rw\n"
                             "41 30 0:51 / /mnt/smb rw - cifs //server/share rw\n"
                             "42 30 0:52 / /mnt/sshfs rw - fuse.sshfs ann@host:/ rw\n"
                             "43 30 0:53 / /mnt/dead rw - fuse /dev/fuse rw\n"
                             "44 30 8:33 / /media/ann/NTFS rw - fuseblk /dev/sdc1 rw\n"
                             "45 30 8:17 / /media/ann/CARD rw - vfat /dev/sdb1 rw\n"
                             "46 30 0:54 / /media/ann/ram rw - tmpfs tmpfs rw\n"
                             "47 30 8:49 / /mnt/over rw - ext4 /dev/sdd1 rw\n"
                             "48 47 0:55 / /mnt/over rw - nfs server:/x rw\n"
                             "49 30 0:56 / /mnt/btrfs rw - btrfs /dev/mapper/vg-home rw\n";
    QFile file(m_mountInfo);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(table);
    file.close();
    VolumeMonitor::shared().setMountInfoPath(m_mountInfo);
    // Eleven lines but ten URLs: /mnt/over is mounted twice and listed once.
    QCOMPARE(VolumeMonitor::shared().mountedVolumeURLs().size(), 10);
    // A mount point mounted over again reaches its top mount: the network share at /mnt/over.
    QCOMPARE(VolumeMonitor::shared().mountedLocalVolumeURLs(),
        (QStringList {"/", "/media/ann/NTFS", "/media/ann/CARD", "/mnt/btrfs"}));
}

// Files are relative to the card root and end in '/' when they are folders. A null device name
// means no name file, an empty one an empty file, and "-" no CONFIG folder at all. An invalid
// expected name means the key must be absent.
void MainCardTest::cardLayouts_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QByteArray>("deviceName");
    QTest::addColumn<QStringList>("expectedLogs");
    QTest::addColumn<QVariant>("expectedName");
    const QStringList logs {"SESSION/GPSLog/A.BIN", "SESSION/GPSLog/B.BIN"};
    QTest::newRow("two logs, no device name") << logs << QByteArray() << logs << QVariant();
    // Only upper-case .BIN files directly inside SESSION/GPSLog count; a lower-case extension, a
    // text file and a folder named D.BIN are left out. The trailing space in the name is kept, so
    // the name is not trimmed.
    QTest::newRow("device name, other files ignored")
        << (logs + QStringList {"SESSION/GPSLog/c.bin", "SESSION/GPSLog/notes.txt", "SESSION/GPSLog/D.BIN/x"})
        << QByteArray("BT-Q1000eX ") << logs << QVariant(QStringLiteral("BT-Q1000eX "));
    QTest::newRow("empty device name is left out") << logs << QByteArray("") << logs << QVariant();
    // A name file is read only up to a bound, never whole into memory whatever its size.
    const qsizetype limit = TRVMemoryCardScanner::kMaximumDeviceNameSize;
    QTest::newRow("device name at the size limit")
        << logs << QByteArray(limit, 'N') << logs << QVariant(QString(limit, QLatin1Char('N')));
    QTest::newRow("device name over the size limit is left out")
        << logs << QByteArray(limit + 1, 'N') << logs << QVariant();
    // A GPSLog folder with a log is not enough: without CONFIG the card is not announced.
    QTest::newRow("no CONFIG") << QStringList {"SESSION/GPSLog/A.BIN"} << QByteArray("-") << QStringList {}
                               << QVariant();
    QTest::newRow("GPSLog empty") << QStringList {"SESSION/GPSLog/"} << QByteArray() << QStringList {} << QVariant();
    QTest::newRow("GPSLog missing") << QStringList {"SESSION/other.txt"} << QByteArray() << QStringList {}
                                    << QVariant();
    QTest::newRow("lower-case extension, folders") << QStringList {"SESSION/GPSLog/a.bin", "SESSION/GPSLog/F.BIN/x"}
                                                   << QByteArray() << QStringList {} << QVariant();
    // The folder names are matched case-sensitively: Session and config do not stand for SESSION
    // and CONFIG.
    QTest::newRow("names in another case")
        << QStringList {"Session/GPSLog/A.BIN", "config/"} << QByteArray("-") << QStringList {} << QVariant();
}

void MainCardTest::cardLayouts()
{
    QFETCH(QStringList, files);
    QFETCH(QByteArray, deviceName);
    QFETCH(QStringList, expectedLogs);
    QFETCH(QVariant, expectedName);
    const QString root = makeVolume(QStringLiteral("card"));
    for (const QString &file : files) {
        if (file.endsWith(QLatin1Char('/')))
            QDir().mkpath(root + QLatin1Char('/') + file);
        else
            writeFile(root + QLatin1Char('/') + file);
    }
    // "-" is the row's marker for a card without CONFIG.
    const bool hasConfig = deviceName != "-";
    if (hasConfig && !files.contains(QStringLiteral("config/")))
        QDir().mkpath(root + QStringLiteral("/CONFIG"));
    // QByteArray() is null but QByteArray("") is not, so the empty-name row writes an empty file
    // while the no-name rows write none.
    if (hasConfig && !deviceName.isNull() && deviceName != "-")
        writeFile(root + QStringLiteral("/CONFIG/DeviceName.txt"), deviceName);
    mountVolumes({root});

    const QList<QVariantMap> posts = loadMainView();
    // When no log is expected, the card must not be announced at all, not even with an empty list.
    if (expectedLogs.isEmpty()) {
        QCOMPARE(posts.size(), 0);
        return;
    }
    QCOMPARE(posts.size(), 1);
    const QVariantMap &info = posts.first();
    QCOMPARE(info.value(TRVMassStorageDeviceFoundNotificationFormatNameKey).toString(), QStringLiteral("qstarz-bin"));
    QStringList paths = info.value(TRVMassStorageDeviceFoundNotificationFilePathsKey).toStringList();
    // Sorted so that the comparison does not depend on the order in which the card's folder is
    // listed.
    paths.sort();
    QStringList expected;
    for (const QString &log : expectedLogs)
        expected.append(root + QLatin1Char('/') + log);
    QCOMPARE(paths, expected);
    // The key must be absent, not merely empty, when no name is expected.
    QCOMPARE(info.contains(TRVMassStorageDeviceFoundNotificationDeviceNameKey), expectedName.isValid());
    if (expectedName.isValid())
        QCOMPARE(info.value(TRVMassStorageDeviceFoundNotificationDeviceNameKey), expectedName);
}

void MainCardTest::announcedOncePerRootEntryAfterThePair()
{
    const QString root = makeVolume(QStringLiteral("card"));
    QDir().mkpath(root + QStringLiteral("/CONFIG"));
    writeFile(root + QStringLiteral("/SESSION/GPSLog/A.BIN"));
    writeFile(root + QStringLiteral("/readme.txt"));
    QDir().mkpath(root + QStringLiteral("/DCIM"));
    writeFile(root + QStringLiteral("/.hidden"));
    mountVolumes({root});

    // The pair is complete at whichever of CONFIG and SESSION the listing gives second; every
    // (visible) entry from there on announces the card again.
    const QStringList order
        = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Unsorted);
    // Only CONFIG, SESSION, readme.txt and DCIM are listed, since .hidden is left out without
    // QDir::Hidden. For the listing CONFIG, readme.txt, SESSION, DCIM, complete is 2 and 4 - 2 = 2
    // posts are expected. The listing is taken as the order the scanner walks the root in.
    const qsizetype complete = qMax(order.indexOf(QStringLiteral("CONFIG")), order.indexOf(QStringLiteral("SESSION")));
    const QList<QVariantMap> posts = loadMainView();
    QCOMPARE(posts.size(), order.size() - complete);
    // Repeated announcements carry the same userInfo each time.
    for (const QVariantMap &info : posts)
        QCOMPARE(info, posts.first());
}

void MainCardTest::twoCardsInVolumeOrder()
{
    const QString first = makeVolume(QStringLiteral("first card"));
    const QString second = makeVolume(QStringLiteral("second"));
    for (const QString &root : {first, second}) {
        writeFile(root + QStringLiteral("/CONFIG/DeviceName.txt"), QFileInfo(root).fileName().toUtf8());
        writeFile(root + QStringLiteral("/SESSION/GPSLog/LOG.BIN"));
    }
    // Mounted in the order second, first: posts follow the mount table's order, not the folder
    // names.
    mountVolumes({second, first});
    const QList<QVariantMap> posts = loadMainView();
    QCOMPARE(posts.size(), 2);
    // Each card's name file holds its folder name, which tells the two posts apart.
    QCOMPARE(posts[0].value(TRVMassStorageDeviceFoundNotificationDeviceNameKey).toString(), QStringLiteral("second"));
    QCOMPARE(posts[1].value(TRVMassStorageDeviceFoundNotificationFilePathsKey).toStringList(),
        QStringList {first + QStringLiteral("/SESSION/GPSLog/LOG.BIN")});
}

void MainCardTest::volumeChangesAnnounceAgain()
{
    const QString a = makeVolume(QStringLiteral("a"));
    const QString b = makeVolume(QStringLiteral("b"));
    for (const QString &root : {a, b}) {
        QDir().mkpath(root + QStringLiteral("/CONFIG"));
        writeFile(root + QStringLiteral("/SESSION/GPSLog/LOG.BIN"));
    }
    mountVolumes({a});
    // The monitor reads the table with card a before the view exists; the view's first search then
    // finds it.
    VolumeMonitor::shared().rescan();
    auto main = std::make_unique<TRVMainViewController>(new TRVTabViewController);
    QTRY_COMPARE(m_posts.size(), 1);

    QStringList heard;
    // An empty name observes every notification the monitor's center posts.
    const auto token = VolumeMonitor::notificationCenter().addObserver(
        QString(), nullptr, [&](const Notification &n) { heard.append(n.name); });
    m_posts.clear();
    QSignalSpy finished(main->memoryCardScanner(), &TRVMemoryCardScanner::scanFinished);
    mountVolumes({a, b});
    VolumeMonitor::shared().rescan();
    // Checked right after rescan: the mount notification is posted within rescan, while the search
    // follows later.
    QCOMPARE(heard, QStringList {NSWorkspaceDidMountNotification});
    QVERIFY(finished.wait(120000));
    QCOMPARE(m_posts.size(), 2);

    // Changes that follow each other closely share one search.
    m_posts.clear();
    finished.clear();
    // Four tables in quick succession; only the last, with both cards, is searched, giving two
    // posts from a single scanFinished.
    for (const QStringList &roots : {QStringList {a}, QStringList {a, b}, QStringList {b}, QStringList {a, b}}) {
        mountVolumes(roots);
        VolumeMonitor::shared().rescan();
    }
    QVERIFY(finished.wait(120000));
    QCOMPARE(m_posts.size(), 2);
    // Waiting twice the delay proves no second search follows the burst.
    QVERIFY(!finished.wait(TRVMainViewController::kVolumeChangeDelayMs * 2));
    QCOMPARE(finished.size(), 1);

    // Unmounting one card announces the one that stays.
    m_posts.clear();
    mountVolumes({a});
    VolumeMonitor::shared().rescan();
    // Removing b from the table is heard as an unmount, and the card still mounted is announced
    // again.
    QCOMPARE(heard.last(), NSWorkspaceDidUnmountNotification);
    QTRY_COMPARE(m_posts.size(), 1);
    QCOMPARE(m_posts[0].value(TRVMassStorageDeviceFoundNotificationFilePathsKey).toStringList(),
        QStringList {a + QStringLiteral("/SESSION/GPSLog/LOG.BIN")});

    // Once the main view is gone, volume changes announce nothing.
    main.reset();
    m_posts.clear();
    mountVolumes({a, b});
    VolumeMonitor::shared().rescan();
    // Waits past the delay, when a search would already have run had the view still been
    // listening.
    QTest::qWait(TRVMainViewController::kVolumeChangeDelayMs * 2);
    QCOMPARE(m_posts.size(), 0);
    VolumeMonitor::notificationCenter().removeObserver(token);
}

void MainCardTest::specialFilesOnACardAreNotOpened()
{
    // FIFOs where the name file and a log file belong: opening one would wait for a writer on the
    // main thread. A watcher frees (and counts) any reader that opens them.
    const QString root = makeVolume(QStringLiteral("card"));
    writeFile(root + QStringLiteral("/SESSION/GPSLog/A.BIN"));
    QDir().mkpath(root + QStringLiteral("/CONFIG"));
    const QByteArrayList fifos {QFile::encodeName(root + QStringLiteral("/CONFIG/DeviceName.txt")),
        QFile::encodeName(root + QStringLiteral("/SESSION/GPSLog/B.BIN"))};
    for (const QByteArray &fifo : fifos)
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    std::atomic<bool> stop {false};
    std::atomic<int> opened {0};
    std::thread watcher([&] {
        while (!stop) {
            for (const QByteArray &fifo : fifos) {
                // A non-blocking write-only open of a FIFO fails while no reader has it open and
                // succeeds only while one does, so each success counts a reader and the close lets
                // that reader go.
                const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ++opened;
                    ::close(fd);
                }
            }
            // Polls every 20 ms so that a reader waiting on a FIFO is caught quickly.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    mountVolumes({root});
    const QList<QVariantMap> posts = loadMainView();
    // The thread is stopped and joined before opened is read, so no open can be counted after the
    // check.
    stop = true;
    watcher.join();
    // Zero openings show that the scanner never opened either FIFO, so B.BIN is not listed and no
    // device name is read.
    QCOMPARE(opened.load(), 0);
    QCOMPARE(posts.size(), 1);
    QCOMPARE(posts[0].value(TRVMassStorageDeviceFoundNotificationFilePathsKey).toStringList(),
        QStringList {root + QStringLiteral("/SESSION/GPSLog/A.BIN")});
    QVERIFY(!posts[0].contains(TRVMassStorageDeviceFoundNotificationDeviceNameKey));
}

QTEST_MAIN(MainCardTest)
#include "tst_maincard.moc"
