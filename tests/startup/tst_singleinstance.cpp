// One instance per settings folder: a second start of the real application with the same folder
// raises the running instance's window and ends before it reads a setting; a start with another
// folder runs beside it; an instance killed with SIGKILL leaves nothing that refuses the next start;
// a second start while the first instance is busy with a download (the real delegate and sheets,
// the iGotU helper over its stand-in, which sleeps) is answered without disturbing the run.

#include "app/TRVApplicationDelegate.h"
#include "engine/GPSHelperRegistration.h"
#include "platform/AppBundle.h"
#include "platform/PropertyList.h"
#include "platform/SingleInstance.h"
#include "platform/UserDefaults.h"

#include "startup/IGotUImportSheet.h"
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr const char *kChildMode = "TST_INSTANCE_CHILD";
constexpr const char *kChildRoot = "TST_INSTANCE_ROOT";

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void print(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The folders of a home of its own under root, as the application sees them.
QProcessEnvironment homeEnvironment(const QString &root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/home/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/home/cache"));
    env.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QLatin1String(kChildMode));
    return env;
}

QString settingsPath(const QString &root)
{
    return root + QStringLiteral("/home/config/Trelvane/Trelvane.plist");
}

QString logPath(const QString &root)
{
    return root + QStringLiteral("/home/data/Trelvane/Trelvane.log");
}

// Makes a bundle in root whose igotu2gpx is the stand-in.
bool makeBundle(const QString &root)
{
    const QString staged = qEnvironmentVariable("TRELVANE_BUNDLE");
    const QString fakes = qEnvironmentVariable("TRELVANE_FAKES_DIR");
    QDir bundle(root + QStringLiteral("/bundle"));
    return bundle.mkpath(QStringLiteral("share/resources")) && bundle.mkpath(QStringLiteral("libexec/igotu/bin"))
        && QFile::copy(staged + QStringLiteral("/Info.plist"), bundle.filePath(QStringLiteral("Info.plist")))
        && QFile::copy(staged + QStringLiteral("/share/resources/iGotU.plist"),
            bundle.filePath(QStringLiteral("share/resources/iGotU.plist")))
        && QFile::copy(
            fakes + QStringLiteral("/igotu2gpx"), bundle.filePath(QStringLiteral("libexec/igotu/bin/igotu2gpx")));
}

// Child: the settings folder's instance, as main() makes it, busy with a download whose tool sleeps.
// Prints "instance", "tool" once the tool runs, then at the later start "raised" and whether the run
// was still going ("run=running"), and quits as the menu's Quit does (the run is cancelled first);
// "exit=" at the end.
int runBusyInstance(int argc, char **argv, const QString &root)
{
    QApplication app(argc, argv);
    AppBundle::setBundlePath(root + QStringLiteral("/bundle"));
    SingleInstance instance(QFileInfo(UserDefaults::standardSettingsPath()).absolutePath(), AppBundle::bundleName());
    if (instance.start() != SingleInstance::Start::Running)
        return 3;
    print("instance");
    registerGPSHelpers();
    TRVApplicationDelegate delegate;
    QMainWindow main;
    main.show();

    const QPointer<QDialog> sheetWindow = beginIGotUImport(&main, root + QStringLiteral("/track.gpx"));
    const QString pidFile = root + QStringLiteral("/igotu.pid");
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        if (QFileInfo(pidFile).size() == 0)
            return;
        poll.stop();
        print("tool");
    });
    poll.start(20);
    QObject::connect(&instance, &SingleInstance::activationRequested, &main, [&] {
        SingleInstance::raiseWindow(&main);
        const pid_t tool = pid_t(readAll(pidFile).trimmed().toInt());
        const QDialog *sheet = sheetWindow.data();
        const bool running = sheet != nullptr && sheet->isVisible() && tool > 0 && ::kill(tool, 0) == 0;
        print("raised");
        print(running ? "run=running" : "run=gone");
        QTimer::singleShot(0, &delegate, [&delegate] { delegate.terminate(); });
    });
    QTimer::singleShot(120000, [] { QCoreApplication::exit(7); });
    const int status = QCoreApplication::exec();
    std::printf("exit=%d\n", status);
    return 0;
}

// Child: holds the instance lock of the settings folder and never answers (an instance that hangs).
int runSilentHolder()
{
    const SingleInstance names(QFileInfo(UserDefaults::standardSettingsPath()).absolutePath(), AppBundle::bundleName());
    const int fd = ::open(QFile::encodeName(names.lockFilePath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return 3;
    print("holding");
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) { }
    return 0;
}

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

    // Starts the real application with the home folders of root.
    std::unique_ptr<QProcess> startApp(const QString &root)
    {
        auto app = std::make_unique<QProcess>();
        app->setProcessEnvironment(homeEnvironment(root));
        app->setProcessChannelMode(QProcess::ForwardedChannels);
        app->start(qEnvironmentVariable("TRELVANE_BUNDLE") + QStringLiteral("/bin/trelvane"), {});
        app->waitForStarted(120000);
        return app;
    }

    // Waits until the application at root shows its window (its day counter, which runs right after
    // the window is shown, has saved).
    static bool reachesWindow(QProcess *app, const QString &root)
    {
        QDeadlineTimer deadline(120000);
        while (!PropertyList::readDictionary(settingsPath(root))
                    .value_or(QVariantMap())
                    .contains(QStringLiteral("daysUsed"))) {
            if (app->state() != QProcess::Running || deadline.hasExpired())
                return false;
            QTest::qWait(50);
        }
        return true;
    }

    static void quit(QProcess *app)
    {
        ::kill(pid_t(app->processId()), SIGTERM);
        app->waitForFinished(120000);
    }

    std::unique_ptr<QProcess> startChild(
        const QString &mode, const QString &root, const QProcessEnvironment &extra = {})
    {
        auto child = std::make_unique<QProcess>();
        QProcessEnvironment env = homeEnvironment(root);
        env.insert(QLatin1String(kChildMode), mode);
        env.insert(QLatin1String(kChildRoot), root);
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::SeparateChannels);
        child->setReadChannel(QProcess::StandardOutput);
        child->start(QCoreApplication::applicationFilePath(), {});
        child->waitForStarted(120000);
        return child;
    }

    static bool waitForLine(QProcess *child, const QByteArray &line, QByteArray *output)
    {
        QDeadlineTimer deadline(120000);
        while (!output->contains(line + '\n')) {
            if (child->state() != QProcess::Running || deadline.hasExpired())
                return false;
            child->waitForReadyRead(100);
            *output += child->readAllStandardOutput();
        }
        return true;
    }

    // Whether a process holds the instance lock (tried without waiting, and let go at once).
    static bool lockIsHeld(const QString &path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }

private Q_SLOTS:
    // A second start with the same settings folder ends at once, raising the first one's window,
    // without touching the settings; a start with another folder runs beside them.
    void secondStartRaisesTheFirst()
    {
        QTemporaryDir root;
        QTemporaryDir other;
        QVERIFY(root.isValid() && other.isValid());
        auto first = startApp(root.path());
        QVERIFY(reachesWindow(first.get(), root.path()));
        const QByteArray settings = readAll(settingsPath(root.path()));

        auto second = startApp(root.path());
        QVERIFY(second->waitForFinished(120000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(readAll(logPath(root.path())).contains("Another start raised the window"), 120000);
        QVERIFY(readAll(logPath(root.path())).contains("Trelvane is already running: its window was raised"));
        QCOMPARE(first->state(), QProcess::Running);
        QVERIFY(readAll(settingsPath(root.path())) == settings);

        auto beside = startApp(other.path());
        QVERIFY(reachesWindow(beside.get(), other.path()));
        QCOMPARE(first->state(), QProcess::Running);
        QVERIFY(!readAll(logPath(other.path())).contains("already running"));
        quit(beside.get());
        quit(first.get());
        QCOMPARE(first->exitCode(), 0);
    }

    // The first instance killed with SIGKILL: the next start runs, and answers the start after it.
    void killedInstanceDoesNotRefuseTheNext()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        auto first = startApp(root.path());
        QVERIFY(reachesWindow(first.get(), root.path()));
        ::kill(pid_t(first->processId()), SIGKILL);
        QVERIFY(first->waitForFinished(120000));

        // The third start comes once the next one holds the lock (the two would race for it).
        auto next = startApp(root.path());
        const QString lock = root.filePath(QStringLiteral("home/config/Trelvane/Trelvane.instance.lock"));
        QDeadlineTimer deadline(120000);
        while (!lockIsHeld(lock) && next->state() == QProcess::Running && !deadline.hasExpired())
            QTest::qWait(50);
        QVERIFY(lockIsHeld(lock));
        auto third = startApp(root.path());
        QVERIFY(third->waitForFinished(120000));
        QCOMPARE(third->exitCode(), 0);
        QCOMPARE(next->state(), QProcess::Running);
        QTRY_VERIFY_WITH_TIMEOUT(readAll(logPath(root.path())).count("Another start raised the window") == 1, 120000);
        quit(next.get());
        QCOMPARE(next->exitStatus(), QProcess::NormalExit);
        QCOMPARE(next->exitCode(), 0);
    }

    // The first instance in the middle of a download: the second start is answered and ends, the
    // window is raised, and the run goes on until it is cancelled.
    void secondStartDuringARun()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(makeBundle(root.path()));
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("tmp")));
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("FAKE_SLEEP"), QStringLiteral("60"));
        extra.insert(QStringLiteral("FAKE_PIDFILE"), root.filePath(QStringLiteral("igotu.pid")));
        auto busy = startChild(QStringLiteral("busy"), root.path(), extra);
        QByteArray output;
        QVERIFY2(waitForLine(busy.get(), "tool", &output), output.constData());

        auto second = startApp(root.path());
        QVERIFY(second->waitForFinished(120000));
        QCOMPARE(second->exitCode(), 0);
        QVERIFY2(waitForLine(busy.get(), "raised", &output), output.constData());
        QVERIFY2(waitForLine(busy.get(), "run=running", &output), output.constData());
        QVERIFY(busy->waitForFinished(120000));
        output += busy->readAllStandardOutput();
        QVERIFY2(output.contains("exit=0\n"), output.constData());
    }

    // An instance that holds the lock but never answers: a later start waits its while and ends, as
    // "already running"; it never runs as a second instance.
    void unansweredStartEnds()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        auto holder = startChild(QStringLiteral("silent"), root.path());
        QByteArray output;
        QVERIFY2(waitForLine(holder.get(), "holding", &output), output.constData());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral("home/config"))));
        SingleInstance later(
            QFileInfo(UserDefaults::standardSettingsPath()).absolutePath(), QStringLiteral("Trelvane"));
        QCOMPARE(later.start(300), SingleInstance::Start::Unanswered);
        holder->closeWriteChannel();
        QVERIFY(holder->waitForFinished(120000));
        // Once the holder is gone, the lock is free.
        SingleInstance next(QFileInfo(UserDefaults::standardSettingsPath()).absolutePath(), QStringLiteral("Trelvane"));
        QCOMPARE(next.start(300), SingleInstance::Start::Running);
        QVERIFY(QFileInfo(next.lockFilePath()).isFile());
    }
};

int main(int argc, char **argv)
{
    const QString mode = qEnvironmentVariable(kChildMode);
    if (mode == QLatin1String("busy"))
        return runBusyInstance(argc, argv, qEnvironmentVariable(kChildRoot));
    QCoreApplication *app = mode.isEmpty() ? new QApplication(argc, argv) : new QCoreApplication(argc, argv);
    if (mode == QLatin1String("silent"))
        return runSilentHolder();
    SingleInstanceTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    const int status = QTest::qExec(&test, argc, argv);
    delete app;
    return status;
}
#include "tst_singleinstance.moc"
