#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QMimeData>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTableView>
#include <QWidget>

#include <optional>

class GPSPreset;
class ManagedObjectContext;
class QUndoStack;

namespace Ui {
class GPSDevicePresetsWindowController;
}

// The pasteboard type of dragged preset rows: the dragged row indexes, read back only by the table
// they came from.
inline const QString GPSDevicePresetRowsType = QStringLiteral("com.quelmar.GPSDevicePresetRowsType");

// Drag operations and drop positions, with the values the table's data source speaks in.
inline constexpr int GPSDragOperationNone = 0;
inline constexpr int GPSDragOperationMove = 16;
inline constexpr int GPSTableViewDropOn = 0;
inline constexpr int GPSTableViewDropAbove = 1;

class GPSDevicePresetsWindowController;

// The presets table: rows dragged inside it are moved; what a drag carries and where it may land
// is its data source's (the window controller's) decision.
class GPSPresetsTableView : public QTableView
{
    Q_OBJECT
public:
    explicit GPSPresetsTableView(QWidget *parent = nullptr);

    void setDataSource(GPSDevicePresetsWindowController *dataSource) { m_dataSource = dataSource; }
    // The row a drop at pos (viewport coordinates) is proposed for, and the proposed operation.
    QPair<int, int> proposedDrop(const QPoint &pos) const;

protected:
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // The window controller that owns this table.
    GPSDevicePresetsWindowController *m_dataSource = nullptr;
    int m_dropRow = -1;
};

// What the data source learns of a drag over the table.
struct GPSPresetsDraggingInfo
{
    QObject *draggingSource = nullptr;
    const QMimeData *draggingPasteboard = nullptr;
    // GPSDragOperationMove when the drag allows moving.
    int draggingSourceOperationMask = GPSDragOperationNone;
};

// The shown presets, ordered by "sortIndex"; one row per preset.
class GPSPresetsTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    void setPresets(const QList<QPointer<GPSPreset>> &presets);
    const QList<QPointer<GPSPreset>> &presets() const { return m_presets; }

private:
    QList<QPointer<GPSPreset>> m_presets;
};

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
