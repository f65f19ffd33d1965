// Quit while a run is in progress or while the crash-report consent window is up: by the menu's
// Quit, its key (pressed in the sheet or the consent window, which hold the keyboard) and the quit
// signals. The application's delegate, menu and sheets are the real ones, the download runs the real
// iGotU helper over the igotu2gpx stand-in, which sleeps. Each case runs in a child process of its
// own (this binary in a child mode), since a quit ends the process's event loop for good.

#include "app/TRVApplicationDelegate.h"
#include "app/TRVApplicationMenu.h"
#include "app/TRVLogGatherer.h"
#include "app/windows/QMRCrashReporterWindowController.h"
#include "crashreport/LoopbackHttpServer.h"
#include "engine/GPSHelperRegistration.h"
#include "platform/AppBundle.h"
#include "platform/CrashReporter.h"
#include "platform/SystemLog.h"
#include "platform/UnixSignalQuit.h"
#include "platform/UserDefaults.h"

#include "startup/IGotUImportSheet.h"
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

constexpr const char *kChildMode = "TST_QUIT_CHILD";
constexpr const char *kChildRoot = "TST_QUIT_ROOT";

const QByteArray kExistingOutput = "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\">the user's earlier file</gpx>\n";

QAction *quitItem(QMenuBar *menuBar)
{
    for (QAction *menu : menuBar->actions()) {
        if (!menu->menu())
            continue;
        for (QAction *item : menu->menu()->actions())
            if (item->menuRole() == QAction::QuitRole) {
                // The offscreen platform has no standard keys; a desktop's gives Ctrl+Q.
                if (item->shortcut().isEmpty())
                    item->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
                return item;
            }
    }
    return nullptr;
}

// Makes a bundle in root whose igotu2gpx is the stand-in.
bool makeBundle(const QString &root)
{
    const QString staged = qEnvironmentVariable("TRELVANE_BUNDLE");
    const QString fakes = qEnvironmentVariable("TRELVANE_FAKES_DIR");
    QDir bundle(root + QStringLiteral("/bundle"));
    return bundle.mkpath(QStringLiteral("share/resources")) && bundle.mkpath(QStringLiteral("libexec/igotu/bin"))
        && bundle.mkpath(QStringLiteral("libexec/gpsbabel/bin"))
        && QFile::copy(staged + QStringLiteral("/Info.plist"), bundle.filePath(QStringLiteral("Info.plist")))
        && QFile::copy(staged + QStringLiteral("/share/resources/iGotU.plist"),
            bundle.filePath(QStringLiteral("share/resources/iGotU.plist")))
        && QFile::copy(
            fakes + QStringLiteral("/igotu2gpx"), bundle.filePath(QStringLiteral("libexec/igotu/bin/igotu2gpx")))
        && QFile::link(staged + QStringLiteral("/libexec/gpsbabel/bin/gpsbabel"),
            bundle.filePath(QStringLiteral("libexec/gpsbabel/bin/gpsbabel")));
}

// Child: a download into an existing file; once the tool runs, the quit comes as mode says ("key":
// Ctrl+Q in the sheet, "menu": the Quit item, "signal": SIGTERM, "hangup": SIGHUP). Prints "exit=", "sheet="
// (shown or closed at the end) and "ms=" (from the quit to the end).
int runDuringDownload(const QString &mode, const QString &root)
{
    AppBundle::setBundlePath(root + QStringLiteral("/bundle"));
    registerGPSHelpers();
    TRVApplicationDelegate delegate;
    UnixSignalQuit::install([&delegate] { delegate.terminate(); });
    QMainWindow main;
    installApplicationMenu(main.menuBar(), &delegate);
    QAction *quit = quitItem(main.menuBar());
    main.show();

    QPointer<QDialog> sheetWindow = beginIGotUImport(&main, root + QStringLiteral("/out/track.gpx"));

    const QString pidFile = root + QStringLiteral("/igotu.pid");
    QElapsedTimer elapsed;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
        if (QFileInfo(pidFile).size() == 0)
            return;
        watch.stop();
        elapsed.start();
        if (mode == QLatin1String("key"))
            QTest::keyClick(sheetWindow.data(), Qt::Key_Q, Qt::ControlModifier);
        else if (mode == QLatin1String("menu"))
            quit->trigger();
        else
            ::kill(::getpid(), mode == QLatin1String("hangup") ? SIGHUP : SIGTERM);
    });
    watch.start(20);
    QTimer::singleShot(120000, [] { QCoreApplication::exit(7); });
    const int status = QCoreApplication::exec();
    // A quit that gave up on its windows at its deadline leaves the sheet shown.
    std::printf("exit=%d\nsheet=%s\nms=%lld\n", status, sheetWindow && sheetWindow->isVisible() ? "shown" : "closed",
        static_cast<long long>(elapsed.isValid() ? elapsed.elapsed() : -1));
    return 0;
}

// Child: Ctrl+Q in the consent window. Prints "exit=", "requests=".
int runDuringConsent(const QString &root)
{
    LoopbackHttpServer server;
    CrashReporter reporter;
    reporter.setReportsDirectory(root + QStringLiteral("/reports"));
    reporter.setUploadUrl(server.url(QStringLiteral("/api")));
    TRVApplicationDelegate delegate;
    delegate.setCrashReporter(&reporter);
    delegate.logGatherer()->setCommandPath(QString());
    reporter.setDelegate(&delegate);
    reporter.setUserConfirmationHandler(
        [&](const QList<CrashReport> &reports) { return delegate.crashReporterShouldAwaitUserConfirmation(reports); });
    QMainWindow main;
    installApplicationMenu(main.menuBar(), &delegate);
    quitItem(main.menuBar());
    main.show();
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
        auto *consent = qobject_cast<QMRCrashReporterWindowController *>(QApplication::activeModalWidget());
        if (!consent)
            return;
        watch.stop();
        QTest::keyClick(consent->nameField(), Qt::Key_Q, Qt::ControlModifier);
    });
    watch.start(20);
    QTimer::singleShot(120000, [] { QCoreApplication::exit(7); });
    QTimer::singleShot(0, [&] {
        reporter.start(QStringLiteral("0123abcd-0123-4567-89ab-0123456789ab"), {CrashReporterService::Crashes});
    });
    const int status = QCoreApplication::exec();
    std::printf("exit=%d\nrequests=%lld\n", status, static_cast<long long>(server.requests.size()));
    return 0;
}

bool isGone(pid_t pid)
{
    return ::kill(pid, 0) != 0;
}

QStringList filesUnder(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

} // namespace

class QuitDuringRunTest : public QObject
{
    Q_OBJECT

    struct Child
    {
        QString output;
        bool finished = false;
    };

    Child runChild(const QString &mode, const QString &root, const QProcessEnvironment &extra = {})
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kChildMode), mode);
        env.insert(QLatin1String(kChildRoot), root);
        env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/home/data"));
        env.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {});
        Child result;
        result.finished = child.waitForFinished(180000);
        result.output = QString::fromUtf8(child.readAllStandardOutput());
        return result;
    }

private Q_SLOTS:
    // The run is cancelled: the user's file is left as it was, the tool is stopped, no intermediate
    // file stays; then the application quits in order, in well under the quit's deadline.
    void quitDuringDownload_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("Ctrl+Q in the sheet") << "key";
        QTest::newRow("Quit item") << "menu";
        QTest::newRow("SIGTERM") << "signal";
        QTest::newRow("SIGHUP") << "hangup";
    }

    void quitDuringDownload()
    {
        QFETCH(QString, mode);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(makeBundle(root.path()));
        for (const char *dir : {"out", "tmp", "home"})
            QVERIFY(QDir(root.path()).mkpath(QLatin1String(dir)));
        const QString output = root.filePath(QStringLiteral("out/track.gpx"));
        {
            QFile file(output);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(kExistingOutput);
        }
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("FAKE_SLEEP"), QStringLiteral("600"));
        extra.insert(QStringLiteral("FAKE_PIDFILE"), root.filePath(QStringLiteral("igotu.pid")));
        const Child child = runChild(mode, root.path(), extra);
        QVERIFY2(child.finished, qPrintable(child.output));
        QVERIFY2(child.output.contains(QLatin1String("exit=0\n")), qPrintable(child.output));
        // In order: the tool was stopped and the sheet closed, not left behind at the quit's deadline.
        QVERIFY2(child.output.contains(QLatin1String("sheet=closed\n")), qPrintable(child.output));
        QVERIFY2(!child.output.contains(QLatin1String("ms=-1\n")), qPrintable(child.output));

        QFile file(output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), kExistingOutput);
        QCOMPARE(QDir(root.filePath(QStringLiteral("out")))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList {QStringLiteral("track.gpx")});
        QCOMPARE(filesUnder(root.filePath(QStringLiteral("tmp"))), QStringList());
        QFile pid(root.filePath(QStringLiteral("igotu.pid")));
        QVERIFY(pid.open(QIODevice::ReadOnly));
        const pid_t tool = pid_t(pid.readAll().trimmed().toInt());
        QVERIFY(tool > 0);
        QTRY_VERIFY_WITH_TIMEOUT(isGone(tool), 120000);
    }

    // Ctrl+Q in the consent window quits, and the report is neither sent nor thrown away.
    void quitKeyDuringConsentKeepsTheReport()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("reports")));
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("tmp")));
        const QString report = root.filePath(QStringLiteral("reports/20240101-120000-42.crash"));
        {
            QFile file(report);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("Process: trelvane\nSignal: 11 (SIGSEGV)\n");
        }
        const Child child = runChild(QStringLiteral("consent"), root.path());
        QVERIFY2(child.finished, qPrintable(child.output));
        QVERIFY2(child.output.contains(QLatin1String("exit=0\n")), qPrintable(child.output));
        QVERIFY2(child.output.contains(QLatin1String("requests=0\n")), qPrintable(child.output));
        QVERIFY(QFile::exists(report));
    }
};

int main(int argc, char **argv)
{
    const QString mode = qEnvironmentVariable(kChildMode);
    if (!mode.isEmpty()) {
        // As a desktop session starts the application, whatever the test runner ignores.
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
        QApplication app(argc, argv);
        SystemLog::setMirrorFilePath(qEnvironmentVariable(kChildRoot) + QStringLiteral("/system.log"));
        UserDefaults::standard().removeObjectForKey(CrashReporter::kAlwaysSendKey);
        if (mode == QLatin1String("consent"))
            return runDuringConsent(qEnvironmentVariable(kChildRoot));
        return runDuringDownload(mode, qEnvironmentVariable(kChildRoot));
    }
    QCoreApplication app(argc, argv);
    QuitDuringRunTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_quitduringrun.moc"
