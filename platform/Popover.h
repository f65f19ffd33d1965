#pragma once

#include <QFrame>
#include <QPointer>
#include <QRect>

class Popover;

// Told when a popover has closed, whoever closed it.
class PopoverDelegate
{
public:
    virtual ~PopoverDelegate() = default;
    virtual void popoverDidClose(Popover *popover) = 0;
};

// A small window that points at a rectangle of a view and shows one content widget.
//
// A transient popover is a Qt::Popup: it closes as soon as the user clicks or types elsewhere. A
// popover owns its content and deletes itself once it has closed (or when it is closed before it was
// ever shown); until then whoever queued its showing keeps it alive through a QPointer.
//
// Its parent is the window it belongs to: a popup needs a parent window on Wayland, where the
// compositor places it relative to that window only.
class Popover : public QFrame
{
    Q_OBJECT
public:
    enum class Behavior { ApplicationDefined = 0, Transient = 1, Semitransient = 2 };
    enum class RectEdge { MinX = 0, MinY = 1, MaxX = 2, MaxY = 3 };

    explicit Popover(QWidget *parentWindow = nullptr);
    ~Popover() override;

    void setBehavior(Behavior behavior);
    Behavior behavior() const { return m_behavior; }
    void setAnimates(bool animates) { m_animates = animates; }
    bool animates() const { return m_animates; }

    // Takes ownership of content.
    void setContentViewController(QWidget *content);
    QWidget *contentViewController() const { return m_content; }

    void setDelegate(PopoverDelegate *delegate) { m_delegate = delegate; }
    PopoverDelegate *delegate() const { return m_delegate; }

    bool isShown() const { return m_shown; }

    // Shows the popover next to the edge of rect (in view's coordinates) that edge names. Without a
    // view the rectangle is taken in screen coordinates.
    void showRelativeToRect(const QRect &rect, QWidget *view, RectEdge edge);
    // Closes the popover; its delegate hears popoverDidClose() if it was showing.
    void close();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    void finish();

    Behavior m_behavior = Behavior::ApplicationDefined;
    bool m_animates = true;
    bool m_shown = false;
    bool m_finished = false;
    QPointer<QWidget> m_content;
    PopoverDelegate *m_delegate = nullptr;
};
