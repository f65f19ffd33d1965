// The start with a large preset store: the time from the start of the process to the main window
// shown (the import screen opens the store as it loads), the part of it the store takes (opening,
// the factory merge and its save), and the peak memory, against a plain start (the factory presets
// only). Each start is a process of its own, on a store of the size given; the first start merges
// the factory presets into the store and saves it, the later ones find nothing to change. The best
// of the later starts counts; the real application is started on the same store as well (until its
// window is shown and counted). The processor time of a start (user and system) is its cost on a
// busy machine, where the clock also counts other processes' turns.
//
//   bench_presetstore            the factory store, 4 MiB, 10,000 presets, just under the open limit,
//                                one long note, and as many presets of a name alone as fit the limit
//   bench_presetstore --runs N   later starts per store (default 3)
//   bench_presetstore --keep     keeps the home folders made for the starts and names them

#include "app/TRVConvertViewController.h"
#include "app/TRVImportViewController.h"
#include "app/TRVMainWindowController.h"
#include "bench/support/BenchPresets.h"
#include "bench/support/BenchSupport.h"
#include "engine/GPSHelperRegistration.h"
#include "platform/AppBundle.h"
#include "platform/Localization.h"
#include "platform/ManagedObjectModel.h"
#include "platform/PersistentStoreCoordinator.h"
#include "presets/GPSPresetManager.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr auto kChildOption = "--child";

// A store file of count user presets, or as many as fit in bytes (count 0), or one preset whose
// notes fill bytes (count -2), or as many presets of a name alone as fit in bytes (count -3).
QByteArray storeFile(int count, qint64 bytes)
{
    const PersistentStoreCoordinator coordinator(GPSPresetManager::presetModel());
    QList<PersistentStoreCoordinator::StoredObject> objects;
    if (count == -2) {
        PersistentStoreCoordinator::StoredObject one = bench::userPreset(1);
        const QString line = QStringLiteral("A long note about the logger and its cable. ");
        one.values.insert(QStringLiteral("notes"), line.repeated(int((bytes - 4096) / line.size())));
        return coordinator.serialize({one});
    }
    if (count == -3) {
        // The least a preset can be (a name), as many as fit.
        const QByteArray end = "</objectstore>\n";
        QByteArray data = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<objectstore format=\"1\" modelVersion=\""
            + GPSPresetManager::presetModel()->versionIdentifier().toUtf8() + "\">\n";
        for (qint64 i = 1; data.size() + end.size() + 80 <= bytes; ++i)
            data += "<object entity=\"GPSPreset\" id=\"" + QByteArray::number(i)
                + "\"><string key=\"name\">P</string></object>\n";
        return data + end;
    }
    if (count > 0) {
        for (int i = 1; i <= count; ++i)
            objects.append(bench::userPreset(i));
        return coordinator.serialize(objects);
    }
    const qsizetype each = coordinator.serialize({bench::userPreset(1)}).size() - coordinator.serialize({}).size();
    for (qint64 i = 1; coordinator.serialize({}).size() + i * each <= bytes; ++i)
        objects.append(bench::userPreset(i));
    return coordinator.serialize(objects);
}

qint64 peakKiB()
{
    struct rusage usage
    {
    };
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The processor time of this process so far (user and system), in ms: on a busy machine the clock
// also counts the other processes' turns.
double cpuMs()
{
    struct rusage usage
    {
    };
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// One start, in this process: prints "<to window ms> <store ms> <peak KiB> <processor ms>".
int runChild(int argc, char **argv, const QElapsedTimer &sinceMain)
{
    QApplication app(argc, argv);
    AppBundle::setBundlePath(QStringLiteral(TRELVANE_STAGED_BUNDLE));
    Localization::installTranslations();
    registerGPSHelpers();
    QElapsedTimer store;
    store.start();
    if (!GPSPresetManager::presetManager()->managedObjectContext())
        return 2;
    const double storeMs = store.nsecsElapsed() / 1e6;
    TRVMainWindowController window(new TRVImportViewController, new TRVConvertViewController);
    window.show();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    std::printf(
        "%.1f %.1f %lld %.1f\n", sinceMain.nsecsElapsed() / 1e6, storeMs, static_cast<long long>(peakKiB()), cpuMs());
    // The merge's save runs beside the window, as in the application, which waits for it at its quit:
    // the next start finds it saved.
    GPSPresetManager::presetManager()->waitForSaves();
    return 0;
}

struct Start
{
    double windowMs = 0;
    double storeMs = 0;
    double peakMiB = 0;
    double cpuMs = 0;
};

// A start's environment: the home folder given, its settings and data folders in it, offscreen.
QProcessEnvironment startEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

bool startOnce(const QString &home, Start *result)
{
    QProcess child;
    child.setProcessEnvironment(startEnvironment(home));
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kChildOption)});
    if (!child.waitForFinished(600 * 1000) || child.exitCode() != 0)
        return false;
    const QStringList fields = QString::fromLatin1(child.readAllStandardOutput()).simplified().split(u' ');
    if (fields.size() != 4)
        return false;
    result->windowMs = fields.at(0).toDouble();
    result->storeMs = fields.at(1).toDouble();
    result->peakMiB = fields.at(2).toDouble() / 1024.0;
    result->cpuMs = fields.at(3).toDouble();
    return true;
}

// One start of the real application on the home folder: until its window is shown and counted (its
// day counter saves the settings right after), then quit. The processor time of the whole process
// (start, window, quit), in ms; negative when it failed.
double applicationCpuMs(const QString &home)
{
    const QString settings = home + QStringLiteral("/config/Trelvane/Trelvane.plist");
    QFile::remove(settings);
    QProcess app;
    app.setProcessEnvironment(startEnvironment(home));
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    struct rusage before
    {
    };
    getrusage(RUSAGE_CHILDREN, &before);
    app.start(QStringLiteral(TRELVANE_STAGED_BUNDLE) + QStringLiteral("/bin/trelvane"), {});
    if (!app.waitForStarted(60000))
        return -1;
    while (!QFile::exists(settings) && app.state() == QProcess::Running)
        app.waitForFinished(20);
    ::kill(pid_t(app.processId()), SIGTERM);
    app.waitForFinished(120000);
    struct rusage after
    {
    };
    getrusage(RUSAGE_CHILDREN, &after);
    const auto ms = [](const struct rusage &u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    return app.exitCode() == 0 ? ms(after) - ms(before) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QElapsedTimer sinceMain;
    sinceMain.start();
    if (argc > 1 && qstrcmp(argv[1], kChildOption) == 0)
        return runChild(argc, argv, sinceMain);

    QCoreApplication app(argc, argv);
    const int runs = bench::option(app.arguments(), QStringLiteral("--runs"), 3);
    const bool keep = app.arguments().contains(QStringLiteral("--keep"));
    struct Case
    {
        const char *name;
        int count;
        qint64 bytes;
    };
    const Case cases[] = {
        {"factory presets only", -1, 0},
        {"4 MiB", 0, 4 * 1024 * 1024},
        {"10,000 presets", 10000, 0},
        {"just under the limit", 0, PersistentStoreCoordinator::kMaximumFileSize - 64 * 1024},
        {"one note near the limit", -2, PersistentStoreCoordinator::kMaximumFileSize - 64 * 1024},
        {"named presets only, to the limit", -3, PersistentStoreCoordinator::kMaximumFileSize - 64 * 1024},
    };
    std::printf("%-24s %8s %7s %10s %10s %10s %10s %8s %9s\n", "store", "presets", "MiB", "first ms", "window ms",
        "store ms", "cpu ms", "peak MiB", "cpu/plain");
    std::printf("%-24s %8s %7s %10s %10s %10s %10s %8s %9s\n", "", "", "", "", "", "", "app cpu ms", "", "app/plain");
    double plainCpuMs = 0;
    double plainAppMs = 0;
    for (const Case &c : cases) {
        QTemporaryDir home;
        home.setAutoRemove(!keep);
        if (keep)
            std::printf("%s: %s\n", c.name, qPrintable(home.path()));
        const QString folder = home.filePath(QStringLiteral("data/Trelvane"));
        QDir().mkpath(folder);
        qint64 size = 0;
        int presets = 18;
        if (c.count != -1) {
            const QByteArray data = storeFile(c.count, c.bytes);
            QFile file(QDir(folder).filePath(GPSPresetManager::storeFileName()));
            if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
                return 1;
            size = data.size();
            presets = int(data.count("<object ")) + 18;
            if (c.count == -2)
                presets = 19;
        }
        Start first;
        if (!startOnce(home.path(), &first)) {
            std::printf("%-22s the start failed\n", c.name);
            return 1;
        }
        Start best;
        for (int i = 0; i < runs; ++i) {
            Start later;
            if (!startOnce(home.path(), &later))
                return 1;
            if (later.cpuMs < best.cpuMs || i == 0)
                best = later;
        }
        double appMs = -1;
        for (int i = 0; i < runs; ++i) {
            const double ms = applicationCpuMs(home.path());
            if (ms >= 0 && (appMs < 0 || ms < appMs))
                appMs = ms;
        }
        if (c.count == -1) {
            size = QFileInfo(QDir(folder).filePath(GPSPresetManager::storeFileName())).size();
            plainCpuMs = best.cpuMs;
            plainAppMs = appMs;
        }
        std::printf("%-24s %8d %7.2f %10.1f %10.1f %10.1f %10.1f %8.1f %8.2fx\n", c.name, presets, size / 1048576.0,
            first.windowMs, best.windowMs, best.storeMs, best.cpuMs, best.peakMiB,
            plainCpuMs > 0 ? best.cpuMs / plainCpuMs : 0.0);
        std::printf("%-24s %8s %7s %10s %10s %10s %10.1f %8s %8.2fx\n", "  the application", "", "", "", "", "", appMs,
            "", plainAppMs > 0 ? appMs / plainAppMs : 0.0);
    }
    return 0;
}
