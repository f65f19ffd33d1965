#pragma once

#include <QMimeData>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTableView>

class GPSDevicePresetsWindowController;

// The pasteboard type of dragged preset rows: the dragged row indexes, read back only by the table
// they came from.
inline const QString GPSDevicePresetRowsType = QStringLiteral("com.quelmar.GPSDevicePresetRowsType");

// Drag operations and drop positions, with the values the table's data source speaks in.
inline constexpr int GPSDragOperationNone = 0;
inline constexpr int GPSDragOperationMove = 16;
inline constexpr int GPSTableViewDropOn = 0;
inline constexpr int GPSTableViewDropAbove = 1;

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
