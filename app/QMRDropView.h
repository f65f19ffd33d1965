#pragma once

#include <QList>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <optional>

class QMimeData;
class QMRDropView;

// The MIME type of dragged URLs, the type a drop view registers for files.
inline const QString QMRDraggedURLType = QStringLiteral("text/uri-list");

// What a drop view tells its destination about the drag in progress.
struct QMRDraggingInfo
{
    const QMimeData *draggingPasteboard = nullptr;
    Qt::DropActions draggingSourceOperationMask;
    QPoint draggingLocation;
    QObject *draggingSource = nullptr;

    // The dragged items read as file URLs only (other URLs are left out), in the drag's order.
    QList<QUrl> fileURLs() const;
};

// The destination of a drop view's drags. Every operation is optional: one that answers absent (the
// default) is not offered, and the view answers for it with its own default.
class QMRDropViewDraggingDestination
{
public:
    virtual ~QMRDropViewDraggingDestination() = default;

    virtual std::optional<Qt::DropActions> dropViewDraggingEntered(QMRDropView *, const QMRDraggingInfo &)
    {
        return std::nullopt;
    }
    virtual std::optional<Qt::DropActions> dropViewDraggingUpdated(QMRDropView *, const QMRDraggingInfo &)
    {
        return std::nullopt;
    }
    // Return false when not offered.
    virtual bool dropViewDraggingExited(QMRDropView *, const QMRDraggingInfo &) { return false; }
    virtual std::optional<bool> dropViewPrepareForDragOperation(QMRDropView *, const QMRDraggingInfo &)
    {
        return std::nullopt;
    }
    virtual std::optional<bool> dropViewPerformDragOperation(QMRDropView *, const QMRDraggingInfo &)
    {
        return std::nullopt;
    }
    virtual bool dropViewConcludeDragOperation(QMRDropView *, const QMRDraggingInfo &) { return false; }
    virtual bool dropViewDraggingEnded(QMRDropView *, const QMRDraggingInfo &) { return false; }
    virtual std::optional<bool> dropViewWantsPeriodicDraggingUpdates(QMRDropView *) { return std::nullopt; }
    virtual bool dropViewUpdateDraggingItemsForDrag(QMRDropView *, const QMRDraggingInfo &) { return false; }
};

// A plain view that takes drops and forwards every step of a drag to its dragging destination; for a
// step the destination does not offer, and for an absent destination, the view answers with a
// default (refuse, prepare yes, perform no; a move of the drag gets the answer its entry got). It registers no dragged
// types of its own: its owner does.
class QMRDropView : public QWidget
{
    Q_OBJECT
public:
    explicit QMRDropView(QWidget *parent = nullptr);

    // Not owned; the destination clears itself before it goes.
    QMRDropViewDraggingDestination *draggingDestination() const { return m_destination; }
    void setDraggingDestination(QMRDropViewDraggingDestination *destination) { m_destination = destination; }

    // Takes drags that carry one of the MIME types.
    void registerForDraggedTypes(const QStringList &types);

    // The steps of a drag, as the drag events call them.
    Qt::DropActions draggingEntered(const QMRDraggingInfo &info);
    Qt::DropActions draggingUpdated(const QMRDraggingInfo &info);
    void draggingExited(const QMRDraggingInfo &info);
    bool prepareForDragOperation(const QMRDraggingInfo &info);
    bool performDragOperation(const QMRDraggingInfo &info);
    void concludeDragOperation(const QMRDraggingInfo &info);
    void draggingEnded(const QMRDraggingInfo &info);
    bool wantsPeriodicDraggingUpdates();
    void updateDraggingItemsForDrag(const QMRDraggingInfo &info);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool carriesRegisteredType(const QMimeData *mimeData) const;
    static QMRDraggingInfo infoFromEvent(const QDropEvent *event);
    // Sets the event's action to the answer where the source allows it.
    static void answer(QDropEvent *event, Qt::DropActions operation);

    QMRDropViewDraggingDestination *m_destination = nullptr;
    QStringList m_types;
    QMRDraggingInfo m_lastInfo;
    // The answer to draggingEntered for the drag in progress; absent outside a drag.
    std::optional<Qt::DropActions> m_enteredAnswer;
    bool m_highlighted = false;
};
