// The main thread's part of a preset store save with many presets: a save written on the calling
// thread (ManagedObjectContext::save: the objects taken, serialized, written, synced and renamed)
// against a background save (saveInBackground: only the objects taken on the calling thread), and
// the background save's whole time until its outcome is back. An edit precedes each save; the best
// of the runs counts. Run it with TRELVANE_SLOW_SYNC_MS and the SlowSync preload library
// (tests/support/SlowSync.cpp) for a slow disk.
//
//   bench_storesave                 10,000 presets, 5 runs
//   bench_storesave --presets N --runs N

#include "bench/support/BenchPresets.h"
#include "platform/ManagedObjectContext.h"
#include "platform/PersistentStoreCoordinator.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"
#include "utilities/QMRAdditions.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>

namespace {

double ms(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int presets = 10000;
    int runs = 5;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--presets"))
            presets = arguments.at(i + 1).toInt();
        else if (arguments.at(i) == QLatin1String("--runs"))
            runs = arguments.at(i + 1).toInt();
    }
    QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath(GPSPresetManager::storeFileName());
    PersistentStoreCoordinator coordinator(GPSPresetManager::presetModel());
    {
        QList<PersistentStoreCoordinator::StoredObject> objects;
        for (int i = 1; i <= presets; ++i)
            objects.append(bench::userPreset(i));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(coordinator.serialize(objects)) < 0)
            return 1;
    }
    if (!coordinator.addPersistentStore(path))
        return 1;
    ManagedObjectContext context(&coordinator);
    const auto all = qmr_fetchAllInManagedObjectContext<GPSPreset>(&context);
    if (!all || all->isEmpty())
        return 1;
    GPSPreset *edited = all->first();

    double written = 1e12;
    double taken = 1e12;
    double background = 1e12;
    for (int run = 0; run < runs; ++run) {
        edited->setNotes(QStringLiteral("written %1").arg(run));
        QElapsedTimer timer;
        timer.start();
        if (!context.save())
            return 2;
        written = std::min(written, ms(timer));

        edited->setNotes(QStringLiteral("in the background %1").arg(run));
        timer.start();
        context.saveInBackground();
        taken = std::min(taken, ms(timer));
        if (!context.waitForBackgroundSaves() || context.hasChanges())
            return 3;
        background = std::min(background, ms(timer));
    }
    std::printf("%d presets, store %lld KiB, best of %d\n", presets,
        static_cast<long long>(QFileInfo(path).size() / 1024), runs);
    std::printf("  save on the calling thread:         %9.1f ms\n", written);
    std::printf("  background save, calling thread:    %9.1f ms\n", taken);
    std::printf("  background save, until it has ended: %8.1f ms\n", background);
    return 0;
}
