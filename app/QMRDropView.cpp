/*
 * Turns Qt's drag events on this widget into a sequence of dragging steps, hands each step to an
 * optional destination object, and draws a highlight frame while a drag would be accepted. Each
 * event first checks the dragged data against the MIME types given to registerForDraggedTypes,
 * then builds a QMRDraggingInfo from the event. Entering and moving ask the destination which
 * actions it takes. A drop runs prepare, perform and conclude in that order and stops at the first
 * refusal. The answer given on entry is kept in m_enteredAnswer, and the latest info in m_lastInfo
 * so that a leave event can still report the drag; a leave or a drop clears both.
 */
#include "app/QMRDropView.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QPalette>

// Gives an empty list when there is no data or the data holds no URLs. Non-local URLs are left
// out, so a drag of two files and one web link gives the two file URLs.
QList<QUrl> QMRDraggingInfo::fileURLs() const
{
    QList<QUrl> urls;
    if (!draggingPasteboard || !draggingPasteboard->hasUrls())
        return urls;
    for (const QUrl &url : draggingPasteboard->urls()) {
        if (url.isLocalFile())
            urls.append(url);
    }
    return urls;
}

QMRDropView::QMRDropView(QWidget *parent)
    : QWidget(parent)
{
}

void QMRDropView::registerForDraggedTypes(const QStringList &types)
{
    // Skips duplicates so the list holds each type once. Drops are accepted only while at least
    // one type is registered, so an empty list leaves the widget refusing drops.
    for (const QString &type : types) {
        if (!m_types.contains(type))
            m_types.append(type);
    }
    setAcceptDrops(!m_types.isEmpty());
}

Qt::DropActions QMRDropView::draggingEntered(const QMRDraggingInfo &info)
{
    if (m_destination) {
        // A destination that answers nullopt does not offer this step, and the drag is then
        // refused.
        if (const auto operation = m_destination->dropViewDraggingEntered(this, info))
            return *operation;
    }
    return Qt::IgnoreAction;
}

Qt::DropActions QMRDropView::draggingUpdated(const QMRDraggingInfo &info)
{
    if (m_destination) {
        if (const auto operation = m_destination->dropViewDraggingUpdated(this, info))
            return *operation;
    }
    // The answer given on entry stands for the whole drag: asking the destination again at every
    // move would read the whole dragged list anew each time, which for a drag of thousands of
    // files holds up the event loop at each step of the pointer.
    if (m_enteredAnswer)
        return *m_enteredAnswer;
    // Reached only when no entry answer is stored, for example when a move arrives with no enter
    // before it; the entry step is asked instead.
    return draggingEntered(info);
}

void QMRDropView::draggingExited(const QMRDraggingInfo &info)
{
    if (m_destination)
        m_destination->dropViewDraggingExited(this, info);
}

bool QMRDropView::prepareForDragOperation(const QMRDraggingInfo &info)
{
    if (m_destination) {
        if (const auto answer = m_destination->dropViewPrepareForDragOperation(this, info))
            return *answer;
    }
    // With no destination, or one that does not offer this step, the drop goes ahead to
    // performDragOperation, whose default refuses it.
    return true;
}

bool QMRDropView::performDragOperation(const QMRDraggingInfo &info)
{
    if (m_destination) {
        if (const auto answer = m_destination->dropViewPerformDragOperation(this, info))
            return *answer;
    }
    return false;
}

void QMRDropView::concludeDragOperation(const QMRDraggingInfo &info)
{
    if (m_destination)
        m_destination->dropViewConcludeDragOperation(this, info);
}

void QMRDropView::draggingEnded(const QMRDraggingInfo &info)
{
    if (m_destination)
        m_destination->dropViewDraggingEnded(this, info);
}

bool QMRDropView::wantsPeriodicDraggingUpdates()
{
    if (m_destination) {
        if (const auto answer = m_destination->dropViewWantsPeriodicDraggingUpdates(this))
            return *answer;
    }
    return false;
}

void QMRDropView::updateDraggingItemsForDrag(const QMRDraggingInfo &info)
{
    if (m_destination)
        m_destination->dropViewUpdateDraggingItemsForDrag(this, info);
}

bool QMRDropView::carriesRegisteredType(const QMimeData *mimeData) const
{
    // A null payload never matches. Any one registered type being present is enough.
    if (!mimeData)
        return false;
    for (const QString &type : m_types) {
        if (mimeData->hasFormat(type))
            return true;
    }
    return false;
}

QMRDraggingInfo QMRDropView::infoFromEvent(const QDropEvent *event)
{
    QMRDraggingInfo info;
    info.draggingPasteboard = event->mimeData();
    info.draggingSourceOperationMask = event->possibleActions();
    // Rounded to whole pixels, in this widget's coordinates.
    info.draggingLocation = event->position().toPoint();
    info.draggingSource = event->source();
    return info;
}

void QMRDropView::answer(QDropEvent *event, Qt::DropActions operation)
{
    // Of the actions answered, the first the source allows, copy before link before move: a drop
    // here never asks the source to delete what it dragged unless moving is all that is answered.
    const Qt::DropActions allowed = operation & event->possibleActions();
    for (Qt::DropAction action : {Qt::CopyAction, Qt::LinkAction, Qt::MoveAction}) {
        if (allowed.testFlag(action)) {
            event->setDropAction(action);
            event->accept();
            return;
        }
    }
    // None of the three actions is both answered and allowed by the source, so the drag is
    // refused.
    event->ignore();
}

void QMRDropView::dragEnterEvent(QDragEnterEvent *event)
{
    // Cleared first, so a drag refused on its type keeps no answer from an earlier drag.
    m_enteredAnswer.reset();
    if (!carriesRegisteredType(event->mimeData())) {
        event->ignore();
        return;
    }
    m_lastInfo = infoFromEvent(event);
    const Qt::DropActions operation = draggingEntered(m_lastInfo);
    // Kept so that later move events reuse this answer without asking the destination again.
    m_enteredAnswer = operation;
    updateDraggingItemsForDrag(m_lastInfo);
    answer(event, operation);
    // Highlights only when answer() accepted, that is, when the destination's actions overlap
    // those the source allows.
    m_highlighted = event->isAccepted();
    update();
}

void QMRDropView::dragMoveEvent(QDragMoveEvent *event)
{
    if (!carriesRegisteredType(event->mimeData())) {
        event->ignore();
        return;
    }
    m_lastInfo = infoFromEvent(event);
    answer(event, draggingUpdated(m_lastInfo));
    // Repaints only when acceptance changes, so a steady drag does not repaint at every pointer
    // move.
    if (m_highlighted != event->isAccepted()) {
        m_highlighted = event->isAccepted();
        update();
    }
}

void QMRDropView::dragLeaveEvent(QDragLeaveEvent *event)
{
    // A leave event carries no drag data, so the info from the last enter or move is reported.
    // Leaving ends the drag, so both steps run, and the stored state is cleared for the next drag.
    draggingExited(m_lastInfo);
    draggingEnded(m_lastInfo);
    m_lastInfo = QMRDraggingInfo();
    m_enteredAnswer.reset();
    m_highlighted = false;
    update();
    event->accept();
}

void QMRDropView::dropEvent(QDropEvent *event)
{
    // The highlight is removed before any check, so even a refused drop leaves no frame behind.
    m_highlighted = false;
    update();
    if (!carriesRegisteredType(event->mimeData())) {
        event->ignore();
        return;
    }
    const QMRDraggingInfo info = infoFromEvent(event);
    // A refused prepare skips perform, and conclude runs only when both succeed.
    bool done = prepareForDragOperation(info) && performDragOperation(info);
    if (done) {
        concludeDragOperation(info);
        // Offers every action the event knows of, and answer() picks copy, then link, then move
        // from those the source allows. For example, a source that allows move and copy gets copy.
        answer(event, event->dropAction() | event->proposedAction() | event->possibleActions());
    } else {
        event->ignore();
    }
    // The destination is told that the drag ended whether or not the drop succeeded.
    draggingEnded(info);
    m_lastInfo = QMRDraggingInfo();
    m_enteredAnswer.reset();
}

void QMRDropView::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (!m_highlighted)
        return;
    QPainter painter(this);
    QPen pen(palette().color(QPalette::Highlight));
    pen.setWidth(3);
    painter.setPen(pen);
    // The frame sits just inside the widget: a 100 by 50 widget gets a rectangle at (1,1) that is
    // 97 by 47, drawn with a 3-pixel pen.
    painter.drawRect(rect().adjusted(1, 1, -2, -2));
}
