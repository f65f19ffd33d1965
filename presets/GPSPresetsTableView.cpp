/*
 * Moves preset rows by dragging within the table and leaves every decision to the window
 * controller set as its data source. startDrag asks the source to write the selected rows into new
 * mime data. dragMoveEvent and dropEvent each turn the cursor position into a proposed row and
 * operation through proposedDrop and ask the source to validate it, and dropEvent then asks it to
 * accept. m_dropRow holds the row of a valid move, or -1, and paintEvent draws it as a highlight
 * line.
 */
#include "presets/GPSPresetsTableView.h"

#include "presets/GPSDevicePresetsWindowController.h"

#include <QDrag>
#include <QDragMoveEvent>
#include <QHeaderView>
#include <QPainter>

#include <algorithm>

namespace {

// Any action the drag allows other than move, such as copy, gives the data source
// GPSDragOperationNone.
GPSPresetsDraggingInfo draggingInfo(const QDropEvent &event)
{
    GPSPresetsDraggingInfo info;
    info.draggingSource = event.source();
    info.draggingPasteboard = event.mimeData();
    info.draggingSourceOperationMask
        = event.possibleActions().testFlag(Qt::MoveAction) ? GPSDragOperationMove : GPSDragOperationNone;
    return info;
}

} // namespace

GPSPresetsTableView::GPSPresetsTableView(QWidget *parent)
    : QTableView(parent)
{
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // One preset at a time: the detail controls, Duplicate, Reset and Remove all act on one.
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setDropIndicatorShown(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAlternatingRowColors(true);
    setShowGrid(false);
    verticalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
}

QPair<int, int> GPSPresetsTableView::proposedDrop(const QPoint &pos) const
{
    // Where no row is under pos, for example below the last row or in an empty table, the drop
    // goes above row rowCount, which is the end. Otherwise the top quarter of a row (at least 2
    // px) means above it, the bottom quarter means above the next row, and the rest means on it.
    // Example: row 3 at y 60 to 79 with height 20 has a margin of 5, so y 62 gives (3, above), y
    // 76 > 74 gives (4, above) and y 70 gives (3, on).
    const QModelIndex index = indexAt(pos);
    if (!index.isValid())
        return {model() ? model()->rowCount() : 0, GPSTableViewDropAbove};
    const QRect rect = visualRect(index);
    const int margin = qMax(2, rect.height() / 4);
    if (pos.y() < rect.top() + margin)
        return {index.row(), GPSTableViewDropAbove};
    if (pos.y() > rect.bottom() - margin)
        return {index.row() + 1, GPSTableViewDropAbove};
    return {index.row(), GPSTableViewDropOn};
}

void GPSPresetsTableView::startDrag(Qt::DropActions)
{
    // There is no drag at all without a data source, because QTableView's own drag is replaced
    // here.
    if (!m_dataSource || !selectionModel())
        return;
    QList<int> rows;
    for (const QModelIndex &index : selectionModel()->selectedRows())
        rows.append(index.row());
    // Sorted so the data source gets the indexes in ascending order, whatever order the selection
    // model reports them in.
    std::sort(rows.begin(), rows.end());
    auto *pasteboard = new QMimeData;
    // Deleted here when nothing was written, because only a QDrag would take ownership of it.
    if (rows.isEmpty() || !m_dataSource->tableViewWriteRowsWithIndexes(this, rows, pasteboard)) {
        delete pasteboard;
        return;
    }
    auto *drag = new QDrag(this);
    drag->setMimeData(pasteboard);
    drag->exec(Qt::MoveAction, Qt::MoveAction);
}

void GPSPresetsTableView::dragEnterEvent(QDragEnterEvent *event)
{
    // Drags without the preset rows format are refused on entry, so they get no move or drop
    // handling here.
    if (event->mimeData()->hasFormat(GPSDevicePresetRowsType))
        event->acceptProposedAction();
    else
        event->ignore();
}

void GPSPresetsTableView::dragMoveEvent(QDragMoveEvent *event)
{
    auto [row, operation] = proposedDrop(event->position().toPoint());
    const GPSPresetsDraggingInfo info = draggingInfo(*event);
    const int answer
        = m_dataSource ? m_dataSource->tableViewValidateDrop(this, info, row, operation) : GPSDragOperationNone;
    if (answer == GPSDragOperationMove) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
        // Only the row is kept for the indicator. A drop on a row and a drop above it draw the
        // same line.
        m_dropRow = row;
    } else {
        event->ignore();
        m_dropRow = -1;
    }
    // Repaints so the indicator follows the cursor or disappears.
    viewport()->update();
}

void GPSPresetsTableView::dragLeaveEvent(QDragLeaveEvent *event)
{
    m_dropRow = -1;
    viewport()->update();
    event->accept();
}

void GPSPresetsTableView::dropEvent(QDropEvent *event)
{
    // Cleared first, so the indicator goes away whatever the outcome of the drop.
    m_dropRow = -1;
    viewport()->update();
    auto [row, operation] = proposedDrop(event->position().toPoint());
    const GPSPresetsDraggingInfo info = draggingInfo(*event);
    // Validated again, because the drop position can differ from the last move event's.
    if (!m_dataSource || m_dataSource->tableViewValidateDrop(this, info, row, operation) != GPSDragOperationMove) {
        event->ignore();
        return;
    }
    if (m_dataSource->tableViewAcceptDrop(this, info, row, operation)) {
        // The rows were moved here; the source must not remove anything itself.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void GPSPresetsTableView::paintEvent(QPaintEvent *event)
{
    QTableView::paintEvent(event);
    if (m_dropRow < 0 || !model())
        return;
    // The line goes at the top of the drop row. Past the end it goes at the bottom of the last
    // row, and in an empty table it stays at y 0.
    int y = 0;
    if (m_dropRow < model()->rowCount())
        y = visualRect(model()->index(m_dropRow, 0)).top();
    else if (model()->rowCount() > 0)
        y = visualRect(model()->index(model()->rowCount() - 1, 0)).bottom();
    QPainter painter(viewport());
    QPen pen(palette().color(QPalette::Highlight));
    pen.setWidth(2);
    painter.setPen(pen);
    painter.drawLine(0, y, viewport()->width(), y);
}
