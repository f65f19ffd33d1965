#include "app/TRVContentViewController.h"
#include "app/TRVConvertViewController.h"
#include "app/TRVMainViewController.h"
#include "app/TRVMainWindowController.h"
#include "app/TRVTabViewController.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "platform/VolumeMonitor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Ends the whole test with a message when the main thread stops turning its event loop: a search that
// blocks the main thread on a dead mount would otherwise hang the test until its time runs out.
class MainThreadWatchdog
{
public:
    explicit MainThreadWatchdog(int limitMs)
        : m_limitMs(limitMs)
    {
        m_beat.start(50);
        QObject::connect(&m_beat, &QTimer::timeout, [this] { m_last = now(); });
        m_last = now();
        m_thread = std::thread([this] {
            while (!m_stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (now() - m_last > m_limitMs) {
                    std::fprintf(stderr, "FAIL! The main thread has been blocked for over %d ms\n", m_limitMs);
                    std::fflush(stderr);
                    std::_Exit(1);
                }
            }
        });
    }
    ~MainThreadWatchdog()
    {
        m_stop = true;
        m_thread.join();
    }
    // Resets the beat (a test may block on purpose, e.g. while it mounts).
    void beat() { m_last = now(); }

private:
    static qint64 now()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    int m_limitMs;
    QTimer m_beat;
    std::atomic<qint64> m_last {0};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// The longest pause of the event loop while it waits for condition (or until timeoutMs).
template <typename Condition> qint64 longestPauseUntil(Condition condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    while (!condition() && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(1);
        const qint64 at = clock.elapsed();
        longest = qMax(longest, at - last);
        last = at;
    }
    return longest;
}

} // namespace

class DeadMountsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void windowAppearsAndCardsAreFoundBesideDeadMounts();
    void applicationQuitsBesideADeadMount();

private:
    bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr);
    // A FUSE file system whose server never answers: this test holds the device and never reads it.
    void mountDeadFuse(const QString &point, const QByteArray &type, const QByteArray &source);
    // A FUSE file system on a block device (a loop device) whose server never answers.
    void mountDeadFuseblk(const QString &point);
    // An ext2 image holding a memory card's layout, loop-mounted at point.
    void mountCard(const QString &point, const QString &logName);

    std::unique_ptr<QTemporaryDir> m_dir;
    QStringList m_points;
    QList<int> m_fuseDevices;
    QString m_logFile;
};

bool DeadMountsTest::run(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    const QByteArray text = process.readAll();
    if (output)
        *output = text.trimmed();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(QLatin1Char(' ')) << "failed:" << text;
        return false;
    }
    return true;
}

void DeadMountsTest::initTestCase()
{
    const QByteArray skip = qgetenv("TRELVANE_MOUNTS_SKIP");
    if (!skip.isEmpty())
        QSKIP(skip.constData());
    for (const char *tool : {"mkfs.ext2", "losetup", "mount", "umount"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()
            && QStandardPaths::findExecutable(
                QString::fromLatin1(tool), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                   .isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    }
    const int probe = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (probe < 0)
        QSKIP("/dev/fuse cannot be opened here");
    ::close(probe);

    // Under /tmp, where the mount points count as the user's volumes.
    m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/trelvane-mounts-XXXXXX"));
    QVERIFY(m_dir->isValid());
    m_logFile = m_dir->filePath(QStringLiteral("trelvane.log"));
    SystemLog::setMirrorFilePath(m_logFile);
    qputenv("XDG_CONFIG_HOME", m_dir->filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", m_dir->filePath(QStringLiteral("data")).toLocal8Bit());

    // Mount order is volume order: each dead mount comes before a card.
    mountDeadFuse(m_dir->filePath(QStringLiteral("sshfs")), "fuse.sshfs", "ann@server:/");
    mountDeadFuse(m_dir->filePath(QStringLiteral("fuse")), "fuse", "dead");
    mountDeadFuseblk(m_dir->filePath(QStringLiteral("disk")));
    mountCard(m_dir->filePath(QStringLiteral("card")), QStringLiteral("FIRST.BIN"));
}

void DeadMountsTest::cleanupTestCase()
{
    // Detached first, so that nothing new reaches the dead servers; closing their devices then ends
    // every request still waiting on them.
    for (auto it = m_points.crbegin(); it != m_points.crend(); ++it)
        ::umount2(QFile::encodeName(*it).constData(), MNT_DETACH);
    for (int fd : std::as_const(m_fuseDevices))
        ::close(fd);
    SystemLog::setMirrorFilePath(QString());
}

void DeadMountsTest::mountDeadFuse(const QString &point, const QByteArray &type, const QByteArray &source)
{
    QVERIFY(QDir().mkpath(point));
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    QVERIFY(fd >= 0);
    m_fuseDevices.append(fd);
    QByteArray options = "fd=" + QByteArray::number(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (type == "fuseblk")
        options += ",blksize=4096";
    QVERIFY2(::mount(source.constData(), QFile::encodeName(point).constData(), type.constData(), MS_NOSUID | MS_NODEV,
                 options.constData())
            == 0,
        qPrintable(QStringLiteral("mount -t %1: %2").arg(QString::fromLatin1(type), qt_error_string(errno))));
    m_points.append(point);
}

void DeadMountsTest::mountDeadFuseblk(const QString &point)
{
    const QString image = m_dir->filePath(QStringLiteral("fuseblk.img"));
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(1024 * 1024));
    file.close();
    QByteArray device;
    QVERIFY(run(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"), image}, &device));
    mountDeadFuse(point, "fuseblk", device);
    // A detach while the device is in use takes effect when the mount goes.
    QVERIFY(run(QStringLiteral("losetup"), {QStringLiteral("--detach"), QString::fromLocal8Bit(device)}));
}

void DeadMountsTest::mountCard(const QString &point, const QString &logName)
{
    const QString content = m_dir->filePath(point.section(QLatin1Char('/'), -1) + QStringLiteral(".content"));
    QVERIFY(QDir().mkpath(content + QStringLiteral("/CONFIG")));
    QVERIFY(QDir().mkpath(content + QStringLiteral("/SESSION/GPSLog")));
    QFile log(content + QStringLiteral("/SESSION/GPSLog/") + logName);
    QVERIFY(log.open(QIODevice::WriteOnly));
    log.write(QByteArray(64, '\0'));
    log.close();
    QFile name(content + QStringLiteral("/CONFIG/DeviceName.txt"));
    QVERIFY(name.open(QIODevice::WriteOnly));
    name.write("BT-Q1000X");
    name.close();
    const QString image = content + QStringLiteral(".img");
    QVERIFY(run(QStringLiteral("mkfs.ext2"),
        {QStringLiteral("-q"), QStringLiteral("-d"), content, image, QStringLiteral("1024")}));
    QVERIFY(QDir().mkpath(point));
    QVERIFY(run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop,ro"), image, point}));
    m_points.append(point);
}

void DeadMountsTest::windowAppearsAndCardsAreFoundBesideDeadMounts()
{
    // The dead disk never answers: a main thread that waited on it would stay blocked.
    MainThreadWatchdog watchdog(60000);
    const QString card = m_dir->filePath(QStringLiteral("card"));
    const QString disk = m_dir->filePath(QStringLiteral("disk"));
    const QStringList searched = VolumeMonitor::shared().mountedLocalVolumeURLs();
    QVERIFY2(searched.contains(disk) && searched.contains(card), qPrintable(searched.join(QLatin1Char(' '))));
    QVERIFY(!searched.contains(m_dir->filePath(QStringLiteral("fuse"))));
    QVERIFY(!searched.contains(m_dir->filePath(QStringLiteral("sshfs"))));

    UserDefaults defaults;
    QElapsedTimer clock;
    clock.start();
    auto *convert = new TRVConvertViewController(nullptr, &defaults);
    TRVMainWindowController window(new TRVContentViewController, convert);
    window.tabViewController()->setUserDefaults(&defaults);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, 120000));

    // The event loop keeps turning while the dead disk holds its worker (it never pauses for as long
    // as the disk's deadline); the card after it is found once that deadline has passed.
    const QStringList firstLog {card + QStringLiteral("/SESSION/GPSLog/FIRST.BIN")};
    const qint64 pause = longestPauseUntil([&] { return convert->inputFilePaths() == firstLog; }, 120000);
    QCOMPARE(convert->inputFilePaths(), firstLog);
    QVERIFY2(pause < TRVMemoryCardScanner::kDefaultDeadlineMs,
        qPrintable(QStringLiteral("the event loop paused for %1 ms").arg(pause)));
    QVERIFY(clock.elapsed() >= TRVMemoryCardScanner::kDefaultDeadlineMs - 100);
    QCOMPARE(window.tabViewController()->selectedTabViewItem()->identifier, TRVConvertTabIdentifier);
    QFile log(m_logFile);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains(QStringLiteral("Volume %1 did not answer in time").arg(disk).toUtf8()));

    // A card mounted later is found without a new wait on the disk that still does not answer.
    QList<QStringList> found;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        TRVMassStorageDeviceFoundNotificationName, nullptr, [&](const Notification &notification) {
            found.append(notification.userInfo.value(TRVMassStorageDeviceFoundNotificationFilePathsKey).toStringList());
        });
    watchdog.beat();
    const QString second = m_dir->filePath(QStringLiteral("second"));
    mountCard(second, QStringLiteral("SECOND.BIN"));
    watchdog.beat();
    const QStringList secondLog {second + QStringLiteral("/SESSION/GPSLog/SECOND.BIN")};
    longestPauseUntil([&] { return found.contains(secondLog); }, 120000);
    NotificationCenter::defaultCenter().removeObserver(token);
    QVERIFY(found.contains(secondLog));
    // The disk comes before the new card: a new wait on it would have run out first and said so.
    QVERIFY(log.seek(0));
    QCOMPARE(log.readAll().count(QStringLiteral("Volume %1 did not answer in time").arg(disk).toUtf8()), 1);
    // Both cards, in volume order.
    QCOMPARE(found.first(), firstLog);
}

void DeadMountsTest::applicationQuitsBesideADeadMount()
{
    const QString program = qEnvironmentVariable("TRELVANE_APP");
    if (program.isEmpty())
        QSKIP("TRELVANE_APP does not name the application");
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), m_dir->path());
    // A sanitizer build's leak check stops every thread at exit, and a thread waiting on the dead
    // disk never stops: that check cannot run in this process.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(
        QStringLiteral("ASAN_OPTIONS"), asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0"));
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(program, {});
    QVERIFY(app.waitForStarted());
    // Long enough for its first search to meet the dead disk and pass its deadline.
    QVERIFY(!app.waitForFinished(TRVMemoryCardScanner::kDefaultDeadlineMs + 1500));
    // A quit from the event loop (SIGTERM is handled there) ends the process although one of its
    // threads still waits on the dead disk.
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    const bool ended = app.waitForFinished(120000);
    if (!ended) {
        app.kill();
        app.waitForFinished();
    }
    QVERIFY2(ended, "the application did not quit on SIGTERM");
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
}

QTEST_MAIN(DeadMountsTest)
#include "tst_deadmounts.moc"
