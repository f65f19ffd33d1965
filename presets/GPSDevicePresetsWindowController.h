#pragma once

#include "presets/GPSPresetsTableModel.h"
#include "presets/GPSPresetsTableView.h"

#include <QList>
#include <QMimeData>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTableView>
#include <QWidget>

#include <optional>

class GPSPreset;
class ManagedObjectContext;
class QUndoStack;

namespace Ui {
class GPSDevicePresetsWindowController;
}

// The window in which the user manages the device presets: a table of every preset in stored order,
// controls for the selected preset's values, duplication, reordering by dragging rows, and undo. It
// works directly on the preset store's context, so each change is seen by the import screen at once.
class GPSDevicePresetsWindowController : public QWidget
{
    Q_OBJECT
public:
    // context: the preset store's context; the preset manager's when null.
    explicit GPSDevicePresetsWindowController(ManagedObjectContext *context = nullptr, QWidget *parent = nullptr);
    ~GPSDevicePresetsWindowController() override;

    GPSPresetsTableView *presetsTableView() const { return m_presetsTableView; }
    QList<GPSPreset *> arrangedObjects() const;
    // The selected row, or absent: the table selects one row at most.
    std::optional<int> selectionIndex() const;
    QList<GPSPreset *> selectedObjects() const;
    // Selects the first of rows (none for an empty list).
    void setSelectionIndexes(const QList<int> &rows);
    QStringList helperNames() const { return m_helperNames; }

    QUndoStack *undoManager() const;
    QUndoStack *windowWillReturnUndoManager(QWidget *window) const;

    // Shows the window and brings it forward.
    void showWindow(QObject *sender = nullptr);

    // Table data source.
    bool tableViewWriteRowsWithIndexes(QTableView *tableView, const QList<int> &rows, QMimeData *pasteboard);
    int tableViewValidateDrop(QTableView *tableView, const GPSPresetsDraggingInfo &info, int &row, int &dropOperation);
    bool tableViewAcceptDrop(QTableView *tableView, const GPSPresetsDraggingInfo &info, int row, int dropOperation);

public Q_SLOTS:
    void duplicatePreset();
    // Settings back to the factory settings of the selected preset.
    void resetPreset();
    // Removes the selected presets of the user's own; factory presets stay.
    void removePreset();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void windowDidLoad();
    void rearrangeObjects();
    void scheduleRearrange();
    void insertObjectAtArrangedObjectIndex(GPSPreset *preset, int index);
    void updateDetails();
    void commitName();
    void commitAddlArguments();
    void commitNotes();

    QPointer<ManagedObjectContext> m_context;
    Ui::GPSDevicePresetsWindowController *m_ui = nullptr;
    GPSPresetsTableView *m_presetsTableView = nullptr;
    GPSPresetsTableModel *m_model = nullptr;
    QStringList m_helperNames;
    QPointer<GPSPreset> m_detailPreset;
    bool m_rearrangePending = false;
    bool m_updatingDetails = false;
};
