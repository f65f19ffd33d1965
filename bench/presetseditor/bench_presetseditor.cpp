// The presets editor on a large store: the time the main thread spends on a rename, a duplicate, a
// drag of one row from the top to the bottom, an undo, and the save that follows. The best of a
// few runs counts.
//
//   bench_presetseditor              1,000 presets
//   bench_presetseditor --presets N  another number
//   bench_presetseditor --runs N     runs per measurement (default 5)

#include "bench/support/BenchSupport.h"
#include "platform/ManagedObjectContext.h"
#include "presets/GPSDevicePresetsWindowController.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUndoStack>

#include <cstdio>
#include <functional>

namespace {

// Runs step and then the event loop until the editor has taken the change in; best of runs, in ms.
double best(int runs, const std::function<void()> &step)
{
    return bench::bestMilliseconds(runs, [&step] {
        step();
        QCoreApplication::processEvents();
    });
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int count = bench::option(arguments, QStringLiteral("--presets"), 1000);
    const int runs = bench::option(arguments, QStringLiteral("--runs"), 5);

    QTemporaryDir folder;
    GPSPresetManager manager(folder.path());
    ManagedObjectContext *context = manager.managedObjectContext();
    if (!context)
        return 1;
    for (int i = 0; i < count; ++i) {
        GPSPreset *preset = GPSPreset::insertInManagedObjectContext(context);
        preset->setName(QStringLiteral("Preset %1").arg(i));
        preset->setSettingsDictionary(QVariantMap {{QStringLiteral("device"), i}});
        preset->setSortIndexValue(i);
    }
    context->undoManager()->clear();
    manager.save();

    QElapsedTimer opening;
    opening.start();
    GPSDevicePresetsWindowController editor(context);
    editor.showWindow();
    QCoreApplication::processEvents();
    std::printf("%d presets\nopen editor      %8.2f ms\n", count, opening.nsecsElapsed() / 1e6);

    int renames = 0;
    std::printf("rename           %8.2f ms\n", best(runs, [&] {
        editor.arrangedObjects().at(count / 2)->setName(QStringLiteral("Renamed %1").arg(++renames));
    }));
    editor.setSelectionIndexes({0});
    std::printf("duplicate first  %8.2f ms\n", best(runs, [&] { editor.duplicatePreset(); }));
    std::printf("drag top to end  %8.2f ms\n", best(runs, [&] {
        QMimeData pasteboard;
        editor.tableViewWriteRowsWithIndexes(editor.presetsTableView(), {0}, &pasteboard);
        GPSPresetsDraggingInfo info;
        info.draggingSource = editor.presetsTableView();
        info.draggingPasteboard = &pasteboard;
        info.draggingSourceOperationMask = GPSDragOperationMove;
        editor.tableViewAcceptDrop(
            editor.presetsTableView(), info, static_cast<int>(editor.arrangedObjects().size()), GPSTableViewDropAbove);
    }));
    std::printf("undo             %8.2f ms\n", best(runs, [&] { context->undoManager()->undo(); }));
    std::printf("save             %8.2f ms\n", best(runs, [&] {
        editor.arrangedObjects().at(1)->setName(QStringLiteral("Saved %1").arg(++renames));
        manager.save();
    }));
    return 0;
}
