/*
 * Places a frameless window beside a target rectangle and ends it exactly once after it closes.
 * The constructor fixes the window kind through setBehavior(). showRelativeToRect() positions and
 * shows the popover only once. Closing a visible popover goes through hide(), whose hideEvent()
 * calls finish(); closing one that is not showing calls finish() directly. finish() sets
 * m_finished so nothing shows or finishes again, tells the delegate only if it had been shown, and
 * schedules deletion.
 */
#include "platform/Popover.h"

#include <QGuiApplication>
#include <QHideEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace {

constexpr int kGap = 4;

} // namespace

Popover::Popover(QWidget *parentWindow)
    : QFrame(parentWindow ? parentWindow->window() : nullptr)
{
    setBehavior(Behavior::ApplicationDefined);
    setFrameShape(QFrame::StyledPanel);
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
}

Popover::~Popover() = default;

void Popover::setBehavior(Behavior behavior)
{
    m_behavior = behavior;
    // Only Transient becomes a Qt::Popup; ApplicationDefined and Semitransient both get a Qt::Tool
    // window.
    if (behavior == Behavior::Transient)
        setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    else
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
}

void Popover::setContentViewController(QWidget *content)
{
    // Returning early keeps the same widget from being deleted and then added back.
    if (m_content == content)
        return;
    delete m_content;
    m_content = content;
    if (content)
        layout()->addWidget(content);
}

void Popover::showRelativeToRect(const QRect &rect, QWidget *view, RectEdge edge)
{
    if (m_finished || m_shown)
        return;
    adjustSize();
    const QRect target = view ? QRect(view->mapToGlobal(rect.topLeft()), rect.size()) : rect;
    const QSize size = sizeHint();
    QPoint origin;
    switch (edge) {
    case RectEdge::MaxX:
        // For example, a target whose right() is 99 puts the popover at x 104, kGap pixels past
        // its edge, centered vertically on it.
        origin = QPoint(target.right() + 1 + kGap, target.center().y() - size.height() / 2);
        break;
    case RectEdge::MinX:
        origin = QPoint(target.left() - kGap - size.width(), target.center().y() - size.height() / 2);
        break;
    case RectEdge::MinY:
        origin = QPoint(target.center().x() - size.width() / 2, target.top() - kGap - size.height());
        break;
    case RectEdge::MaxY:
        origin = QPoint(target.center().x() - size.width() / 2, target.bottom() + 1 + kGap);
        break;
    }
    // Keep the whole popover on the screen that holds the rectangle.
    QScreen *screen = QGuiApplication::screenAt(target.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        // qMax pins a popover wider than the area to its left edge; with a 1920-wide area at 0 and
        // width 300, x stays within 0..1620.
        origin.setX(qBound(area.left(), origin.x(), qMax(area.left(), area.right() + 1 - size.width())));
        origin.setY(qBound(area.top(), origin.y(), qMax(area.top(), area.bottom() + 1 - size.height())));
    }
    move(origin);
    m_shown = true;
    show();
}

void Popover::close()
{
    if (m_finished)
        return;
    if (m_shown && isVisible()) {
        hide(); // hideEvent() finishes
        return;
    }
    finish();
}

void Popover::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    // This also runs when a Qt::Popup is dismissed by an outside click; m_shown keeps hides before
    // showing from finishing.
    if (m_shown && !m_finished)
        finish();
}

void Popover::finish()
{
    const bool wasShown = m_shown;
    m_finished = true;
    m_shown = false;
    if (wasShown && m_delegate)
        m_delegate->popoverDidClose(this);
    deleteLater();
}
