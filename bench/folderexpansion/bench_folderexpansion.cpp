// Folder expansion as the convert screen runs it on a drop or an open-panel choice: a generated
// folder of track files, expanded by the screen (its validator keeps track-file extensions) and by the
// bare expansion accepting every file. Prints the time per run and per entry; the best of a few
// runs counts, so a cold cache on the first run does not decide. Then the folder is dropped on the
// screen, which reads it off the main thread, while a timer on the main thread pings every 5 ms:
// the longest gap between pings is the longest the window could not answer. Last, Convert is
// pressed on the list: the check of every file runs before the save panel, measured the same way.
//
//   bench_folderexpansion                    20,000 files in 20 folders, below a path of 8 levels
//   bench_folderexpansion --files N          another number of files
//   bench_folderexpansion --folders N        spread over N sub-folders (1: all in the dropped folder)
//   bench_folderexpansion --runs N           runs per measurement (default 5)

#include "app/TRVConvertViewController.h"
#include "bench/support/BenchSupport.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/helpers/GPSBabelHelper.h"
#include "platform/AppBundle.h"
#include "platform/FilePanel.h"
#include "platform/UserDefaults.h"
#include "utilities/FileManagerTrelvane.h"
#include "utilities/NSUserDefaultsTrelvane.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace {

struct Stall
{
    double call = 0; // the call itself
    double until = 0; // from the call to done
    double longest = 0; // the longest gap between pings
};

Stall worse(const Stall &a, const Stall &b)
{
    return {std::max(a.call, b.call), std::max(a.until, b.until), std::max(a.longest, b.longest)};
}

// Runs start on the event loop and waits until done() answers true; the longest gap between the
// pings of a 5 ms timer over that time is the longest the window could not answer.
Stall measureStall(const std::function<void()> &start, const std::function<bool()> &done)
{
    Stall stall;
    QElapsedTimer sincePing;
    QElapsedTimer sinceStart;
    QTimer ping;
    ping.setInterval(5);
    QObject::connect(&ping, &QTimer::timeout, [&] {
        stall.longest = std::max(stall.longest, sincePing.nsecsElapsed() / 1e6);
        sincePing.restart();
    });
    QTimer::singleShot(20, [&] {
        sinceStart.start();
        start();
        stall.call = sinceStart.nsecsElapsed() / 1e6;
    });
    sincePing.start();
    ping.start();
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (sinceStart.isValid() && done()) {
            stall.until = sinceStart.nsecsElapsed() / 1e6;
            loop.quit();
        }
    });
    check.start();
    loop.exec();
    // The last ping gap up to now counts too.
    stall.longest = std::max(stall.longest, sincePing.nsecsElapsed() / 1e6);
    return stall;
}

// Counts the save panels asked for, and answers none.
struct SavePanels final : FilePanel::Starter
{
    size_t count = 0;
    void beginOpenPanel(QWidget *, const FilePanel::OpenPanelOptions &, FilePanel::OpenCompletion) override { }
    void beginSavePanel(QWidget *, const FilePanel::SavePanelOptions &, FilePanel::SaveCompletion) override { ++count; }
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const int files = bench::option(arguments, QStringLiteral("--files"), 20000);
    const int folders = bench::option(arguments, QStringLiteral("--folders"), 20);
    const int runs = bench::option(arguments, QStringLiteral("--runs"), 5);

    QTemporaryDir config;
    QTemporaryDir scratch;
    if (!config.isValid() || !scratch.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    registerGPSHelpers();

    // The dropped folder sits as deep as a user's log folder, e.g. ~/Documents/GPS/2024/trips, and
    // is reached through a link, as a linked home or data folder would be.
    const QString real = scratch.filePath(QStringLiteral("home/user/Documents/GPS/logs/2024/trips"));
    QDir().mkpath(real);
    const QString linked = scratch.filePath(QStringLiteral("trips"));
    if (::symlink(QFile::encodeName(real).constData(), QFile::encodeName(linked).constData()) != 0) {
        std::fprintf(stderr, "cannot make the link\n");
        return 1;
    }
    for (int i = 0; i < files; ++i) {
        const QString folder
            = folders > 1 ? real + QStringLiteral("/day%1").arg(i % folders, 3, 10, QLatin1Char('0')) : real;
        if (i < folders)
            QDir().mkpath(folder);
        // One file in ten is not a track file; the screen leaves it out.
        const QString name = QStringLiteral("/track%1.%2")
                                 .arg(i, 6, 10, QLatin1Char('0'))
                                 .arg(i % 10 == 9 ? QStringLiteral("jpg") : QStringLiteral("gpx"));
        QFile file(folder + name);
        if (!file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
        file.write("<gpx/>\n");
    }

    if (!AppBundle::pathForAuxiliaryExecutable(GPSBabelHelper::kConverterExecutable))
        AppBundle::setBundlePath(QStringLiteral(TRELVANE_STAGED_BUNDLE));
    UserDefaults defaults;
    defaults.registerDefaults(factoryDefaults());
    // In a window, as Convert needs one.
    QWidget window;
    auto *screen = new TRVConvertViewController(&window, &defaults);
    window.show();

    qsizetype bareCount = 0;
    const double bare = bench::bestMilliseconds(runs, [&] {
        qint64 maxDepth = 5;
        bareCount = resolveFilePaths({linked}, maxDepth, [](const QString &, quint64) { return true; }).size();
    });
    qsizetype count = 0;
    const double onScreen = bench::bestMilliseconds(runs, [&] { count = screen->resolveFilePaths({linked}).size(); });

    // The machine's own noise: the longest gap between pings over half a second of nothing.
    QElapsedTimer idleClock;
    idleClock.start();
    const Stall idle = measureStall([] {}, [&] { return idleClock.elapsed() > 500; });

    // The drop, as the window lives it: the longest main-thread stall from the drop to the list.
    Stall drop;
    qsizetype dropped = 0;
    for (int run = 0; run < runs; ++run) {
        screen->setInputFilePaths(QStringList());
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(linked)});
        QMRDraggingInfo info;
        info.draggingPasteboard = &mime;
        const Stall stall = measureStall([&] { screen->dropViewPerformDragOperation(screen->view(), info); },
            [&] { return !screen->isReadingInputs(); });
        dropped = screen->inputFilePaths().size();
        drop = worse(drop, stall);
    }

    // The hand-over alone: the main thread's part when a list of that length arrives, or replaces
    // another of that length.
    const QStringList arrived = screen->inputFilePaths();
    QStringList other = arrived;
    other.detach();
    bool flip = false;
    const double handOver
        = bench::bestMilliseconds(runs, [&] { screen->setInputFilePaths((flip = !flip) ? other : arrived); });

    // Convert, as the window lives it: from the press to the save panel, the list being checked.
    SavePanels panels;
    FilePanel::setStarter(&panels);
    Stall convert;
    for (int run = 0; run < runs; ++run) {
        const size_t before = panels.count;
        const Stall stall = measureStall(
            [&] { screen->convert(); }, [&] { return panels.count > before && !screen->isCheckingInputs(); });
        convert = worse(convert, stall);
    }
    FilePanel::setStarter(nullptr);

    const int entries = files + (folders > 1 ? folders : 0);
    std::printf("%d files in %d folder(s), %d entries, best of %d runs\n", files, folders, entries, runs);
    std::printf("  expansion, every file:  %8.1f ms  %6.2f us/entry  (%lld files)\n", bare, bare * 1000 / entries,
        static_cast<long long>(bareCount));
    std::printf("  convert screen:         %8.1f ms  %6.2f us/entry  (%lld files)\n", onScreen,
        onScreen * 1000 / entries, static_cast<long long>(count));
    std::printf("  idle event loop:        longest gap between pings %.1f ms\n", idle.longest);
    std::printf("  dropped on the screen:  call %.1f ms, list in after %.1f ms (%lld files), longest main-thread "
                "stall %.1f ms (worst of %d)\n",
        drop.call, drop.until, static_cast<long long>(dropped), drop.longest, runs);
    std::printf("  list handed to the screen: %.1f ms on the main thread\n", handOver);
    std::printf("  Convert pressed:        call %.1f ms, save panel after %.1f ms (%s), longest main-thread stall "
                "%.1f ms (worst of %d)\n",
        convert.call, convert.until, panels.count >= size_t(runs) ? "opened every time" : "REFUSED", convert.longest,
        runs);
    return 0;
}
