// Folder expansion as the convert screen runs it on a drop or an open-panel choice: a generated
// folder of track files, expanded by the screen (its validator keeps one extension) and by the
// bare expansion accepting every file. Prints the time per run and per entry; the best of a few
// runs counts, so a cold cache on the first run does not decide. Then the folder is dropped on the
// screen, which reads it off the main thread, while a timer on the main thread pings every 5 ms:
// the longest gap between pings is the longest the window could not answer.
//
//   bench_folderexpansion                    20,000 files in 20 folders, below a path of 8 levels
//   bench_folderexpansion --files N          another number of files
//   bench_folderexpansion --folders N        spread over N sub-folders (1: all in the dropped folder)
//   bench_folderexpansion --runs N           runs per measurement (default 5)

#include "app/TRVConvertViewController.h"
#include "bench/support/BenchSupport.h"
#include "engine/GPSHelperRegistration.h"
#include "platform/UserDefaults.h"
#include "utilities/FileManagerTrelvane.h"
#include "utilities/NSUserDefaultsTrelvane.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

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
                                 .arg(i % 10 == 9 ? QStringLiteral("txt") : QStringLiteral("gpx"));
        QFile file(folder + name);
        if (!file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
        file.write("<gpx/>\n");
    }

    UserDefaults defaults;
    defaults.registerDefaults(factoryDefaults());
    TRVConvertViewController screen(nullptr, &defaults);

    qsizetype bareCount = 0;
    const double bare = bench::bestMilliseconds(runs, [&] {
        qint64 maxDepth = 5;
        bareCount = resolveFilePaths({linked}, maxDepth, [](const QString &, quint64) { return true; }).size();
    });
    qsizetype count = 0;
    const double onScreen = bench::bestMilliseconds(runs, [&] { count = screen.resolveFilePaths({linked}).size(); });

    // The drop, as the window lives it: the longest main-thread stall from the drop to the list.
    double longestStall = 0;
    double dropCall = 0;
    double listIn = 0;
    qsizetype dropped = 0;
    for (int run = 0; run < runs; ++run) {
        screen.setInputFilePaths(QStringList());
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(linked)});
        QMRDraggingInfo info;
        info.draggingPasteboard = &mime;
        QElapsedTimer sincePing;
        QElapsedTimer sinceDrop;
        double stall = 0;
        QTimer ping;
        ping.setInterval(5);
        QObject::connect(&ping, &QTimer::timeout, [&] {
            stall = std::max(stall, sincePing.nsecsElapsed() / 1e6);
            sincePing.restart();
        });
        QTimer::singleShot(20, [&] {
            sinceDrop.start();
            screen.dropViewPerformDragOperation(screen.view(), info);
            dropCall = sinceDrop.nsecsElapsed() / 1e6;
        });
        sincePing.start();
        ping.start();
        QEventLoop loop;
        QTimer check;
        check.setInterval(1);
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (sinceDrop.isValid() && !screen.isReadingInputs()) {
                listIn = sinceDrop.nsecsElapsed() / 1e6;
                loop.quit();
            }
        });
        check.start();
        loop.exec();
        // The last ping gap up to now counts too.
        stall = std::max(stall, sincePing.nsecsElapsed() / 1e6);
        dropped = screen.inputFilePaths().size();
        longestStall = std::max(longestStall, stall);
    }

    const int entries = files + (folders > 1 ? folders : 0);
    std::printf("%d files in %d folder(s), %d entries, best of %d runs\n", files, folders, entries, runs);
    std::printf("  expansion, every file:  %8.1f ms  %6.2f us/entry  (%lld files)\n", bare, bare * 1000 / entries,
        static_cast<long long>(bareCount));
    std::printf("  convert screen:         %8.1f ms  %6.2f us/entry  (%lld files)\n", onScreen,
        onScreen * 1000 / entries, static_cast<long long>(count));
    std::printf("  dropped on the screen:  call %.1f ms, list in after %.1f ms (%lld files), longest main-thread "
                "stall %.1f ms (worst of %d)\n",
        dropCall, listIn, static_cast<long long>(dropped), longestStall, runs);
    return 0;
}
