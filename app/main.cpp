#include "app/TRVApplicationDelegate.h"
#include "app/TRVApplicationMenu.h"
#include "app/TRVConvertViewController.h"
#include "app/TRVImportViewController.h"
#include "app/TRVMainWindowController.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSOutputFinisher.h"
#include "platform/AppBundle.h"
#include "platform/ApplicationIcon.h"
#include "platform/CrashReporter.h"
#include "platform/HomeFolder.h"
#include "platform/Localization.h"
#include "platform/SingleInstance.h"
#include "platform/SystemLog.h"
#include "platform/UnixSignalQuit.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QFileInfo>
#include <QMenuBar>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Every folder below depends on HOME and the base folder variables: they are put right first.
    HomeFolder::settleEnvironment();
    // Crash capture comes next, before the display connection, the defaults, the preset store and
    // the main window, so a crash anywhere in start-up leaves a report for the next start.
    CrashReporter::installCrashHandlers(CrashReporter::defaultReportsDirectory());

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Trelvane"));
    QGuiApplication::setDesktopFileName(QStringLiteral(TRELVANE_APP_ID));
    // One instance per settings folder, as the desktop opens one: a later start raises the running
    // instance's window and ends before it reads a setting or the preset store.
    SingleInstance instance(QFileInfo(UserDefaults::standardSettingsPath()).absolutePath(), AppBundle::bundleName());
    switch (instance.start()) {
    case SingleInstance::Start::Running:
        break;
    case SingleInstance::Start::Activated:
        return 0;
    case SingleInstance::Start::Unanswered:
        std::fprintf(stderr, "%s is already running.\n", qPrintable(AppBundle::bundleName()));
        return 1;
    }
    ApplicationIcon::install();
    Localization::installTranslations();
    registerGPSHelpers();

    // Start-up: the delegate runs its steps before and after the main window is made; the bundle
    // watcher, the updater and the activity counter follow on the first turns of the event loop.
    TRVApplicationDelegate delegate;
    // SIGTERM, SIGINT and SIGHUP (a logout, a kill, Ctrl-C, a closed terminal) quit as the menu's Quit
    // does: a run in progress is cancelled, the preset store saves and running tools are stopped.
    // Until the event loop runs, a signal waits in the quit's pipe.
    UnixSignalQuit::install([&delegate] { delegate.terminate(); });
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());
    delegate.applicationWillFinishLaunching();

    TRVMainWindowController window(new TRVImportViewController, new TRVConvertViewController);
    installApplicationMenu(window.menuBar(), &delegate);
    window.show();
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, [&window] {
        SingleInstance::raiseWindow(&window);
        SystemLog::log(QStringLiteral("Another start raised the window"));
    });

    delegate.applicationDidFinishLaunching();
    const int status = QApplication::exec();
    // The quit cancelled any run: a save under way ends its sync and removes its staged file. One
    // still syncing after the wait is left to the kernel; the old file stays as it was either way.
    GPSOutputFinisher::waitForAll(GPSOutputFinisher::kQuitWaitMs);
    return status;
}
