/*
 * Swaps the page shown in a sheet window and resizes the window around it. placeViewController
 * takes the last widget of the window's layout as the view being replaced, measures the new page's
 * laid-out size and asks targetFrame for the window frame. Without animation it swaps at once.
 * With animation it first fades the old view while only the x and width change, then after one
 * step swaps the views, fades the new one in and finishes the height. pushSheetViewController
 * keeps the outgoing page alive until both steps have run.
 */
#include "app/sheets/TRVNavigationSheetController.h"

#include "app/sheets/TRVSheetViewController.h"
#include "platform/RunLoop.h"

#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QPropertyAnimation>

namespace {

// The last widget of the window's layout: the placeholder, or the view of the page shown.
QWidget *lastLayoutWidget(QLayout *layout)
{
    if (!layout)
        return nullptr;
    // Walks backwards from the end, so spacers or nested layouts after the last widget are
    // skipped.
    for (int i = layout->count() - 1; i >= 0; --i) {
        if (QWidget *widget = layout->itemAt(i)->widget())
            return widget;
    }
    return nullptr;
}

QSize laidOutSize(QWidget *view)
{
    if (!view)
        return QSize(0, 0);
    if (QLayout *layout = view->layout())
        layout->activate();
    // A view that has not been laid out yet can report a size below what it needs. Activating its
    // layout and taking the largest of its size, its minimum size hint and its minimum size gives
    // the size it will really take.
    return view->size().expandedTo(view->minimumSizeHint()).expandedTo(view->minimumSize());
}

void fade(QWidget *view, qreal from, qreal to)
{
    if (!view)
        return;
    // Reuses an opacity effect left by an earlier fade, so the view carries only one effect.
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(view->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(view);
        view->setGraphicsEffect(effect);
    }
    effect->setOpacity(from);
    // The animation is a child of the effect and deletes itself when it stops; the effect stays on
    // the view at the end opacity.
    auto *animation = new QPropertyAnimation(effect, "opacity", effect);
    animation->setDuration(TRVNavigationSheetController::kAnimationStepMs);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace

TRVNavigationSheetController::TRVNavigationSheetController(
    QWidget *masterWindow, std::unique_ptr<TRVSheetViewController> sheetViewController)
    : TRVSheetController(masterWindow)
    , m_topSheetViewController(std::move(sheetViewController))
{
}

TRVNavigationSheetController::~TRVNavigationSheetController()
{
    // The page still shown gets its disappear hooks and loses its back reference to this
    // controller. A former page still waiting for the delayed animation step only loses the
    // reference.
    if (m_topSheetViewController) {
        m_topSheetViewController->sheetViewWillDisappear(true);
        m_topSheetViewController->sheetViewDidDisappear(true);
        m_topSheetViewController->setNavigationSheetController(nullptr);
    }
    if (m_formerTopSheetViewController)
        m_formerTopSheetViewController->setNavigationSheetController(nullptr);
}

void TRVNavigationSheetController::windowDidLoad()
{
    TRVSheetController::windowDidLoad();
    // The first page gets its back reference only once the window exists, and is then put in place
    // without animation.
    if (m_topSheetViewController)
        m_topSheetViewController->setNavigationSheetController(this);
    placeViewController(false);
}

void TRVNavigationSheetController::windowCancelRequested()
{
    if (m_topSheetViewController)
        m_topSheetViewController->cancelAction(window());
    else
        TRVSheetController::windowCancelRequested();
}

void TRVNavigationSheetController::beginSheetWithCompletionHandler(CompletionHandler handler)
{
    // A second begin while the sheet is shown is ignored, so the appear hooks never run twice.
    if (isSheetShown())
        return;
    QDialog *dialog = window();
    if (m_topSheetViewController)
        m_topSheetViewController->sheetViewWillAppear(true);
    TRVSheetController::beginSheetWithCompletionHandler(std::move(handler));
    if (m_topSheetViewController)
        m_topSheetViewController->sheetViewDidAppear(true);
    Q_UNUSED(dialog);
}

QRect TRVNavigationSheetController::targetFrame(const QRect &frame, const QSize &oldSize, const QSize &newSize)
{
    // Example: a frame at x 100 and width 400, with a 300 wide view replaced by a 360 wide one,
    // gives dW 60, x 70 and width 460. The centre stays at 300. Integer division can move the
    // centre by one pixel when dW is odd.
    const int dW = newSize.width() - oldSize.width();
    const int dH = newSize.height() - oldSize.height();
    return QRect(frame.x() - dW / 2, frame.y(), frame.width() + dW, frame.height() + dH);
}

void TRVNavigationSheetController::setWindowFrame(const QRect &frame, bool animated)
{
    QDialog *dialog = window();
    if (!dialog)
        return;
    if (!dialog->isVisible()) {
        // Before it is shown the platform places the sheet; only its size is ours.
        dialog->resize(frame.size());
        return;
    }
    if (!animated) {
        dialog->setGeometry(frame);
        return;
    }
    // A step still running ends where it was going.
    if (QPropertyAnimation *running = m_frameAnimation.data()) {
        // Stopping leaves the geometry part-way. Jumping to the old end value lets the new step
        // start from the frame the previous step was heading for.
        const QRect end = running->endValue().toRect();
        running->stop();
        dialog->setGeometry(end);
    }
    // With no start value, the animation starts from the window's geometry at the moment it
    // starts.
    auto *animation = new QPropertyAnimation(dialog, "geometry", dialog);
    animation->setDuration(kAnimationStepMs);
    animation->setEndValue(frame);
    m_frameAnimation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void TRVNavigationSheetController::placeViewController(bool animated)
{
    QDialog *dialog = window();
    TRVSheetViewController *page = m_topSheetViewController.get();
    if (!dialog || !page)
        return;
    QLayout *layout = dialog->layout();
    if (layout)
        layout->activate();
    QWidget *formerView = lastLayoutWidget(layout);
    QWidget *pageView = page->view();
    // Nothing is done when the page's view is already the one in the window, so a repeated call is
    // harmless.
    if (!pageView || formerView == pageView)
        return;

    const QRect frame = dialog->geometry();
    const QSize formerSize = formerView ? formerView->size() : QSize(0, 0);
    const QSize viewSize = laidOutSize(pageView);
    // The delayed swap may run after either view is gone. It does nothing if the new view was
    // deleted, and it appends the new view if the old one was deleted.
    QPointer<QWidget> former(formerView);
    QPointer<QWidget> view(pageView);
    const QRect target = targetFrame(frame, formerSize, viewSize);

    auto replace = [dialog, layout, former, view] {
        QWidget *newView = view.data();
        if (!newView)
            return;
        if (QWidget *oldView = former.data(); layout && oldView) {
            // replaceWidget returns the layout item that held the old view. Deleting that item
            // frees only the item, not the widget, which is hidden instead.
            delete layout->replaceWidget(oldView, newView);
            oldView->hide();
        } else if (layout) {
            layout->addWidget(newView);
        } else {
            newView->setParent(dialog);
        }
        newView->show();
    };

    if (!animated) {
        replace();
        setWindowFrame(target, false);
    } else {
        // While the frame is animated the layout must not hold the window at the new view's size.
        if (layout)
            layout->setSizeConstraint(QLayout::SetNoConstraint);
        fade(formerView, 1.0, 0.0);
        // First step: only x and width move to the target while y and height stay put. The height
        // follows in the second step.
        setWindowFrame(QRect(target.x(), frame.y(), target.width(), frame.height()), true);
        // The timers' context is this sheet: they are dropped if it goes first.
        QPointer<QLayout> guardedLayout(layout);
        RunLoop::afterDelay(this, kAnimationStepMs, [this, replace, view, target, guardedLayout] {
            replace();
            fade(view.data(), 0.0, 1.0);
            setWindowFrame(target, true);
            RunLoop::afterDelay(this, kAnimationStepMs, [this, guardedLayout] {
                // Both steps are over, so the outgoing page can be freed now.
                m_formerTopSheetViewController = nullptr;
                if (QLayout *restored = guardedLayout.data())
                    restored->setSizeConstraint(QLayout::SetDefaultConstraint);
            });
        });
    }
    pageView->setFocus(Qt::OtherFocusReason);
}

void TRVNavigationSheetController::pushSheetViewController(std::unique_ptr<TRVSheetViewController> sheetViewController)
{
    if (!sheetViewController)
        return;
    // The new page gets its back reference before any hook runs. The will-hooks run before the
    // swap and the did-hooks run after placeViewController returns, while the animation is still
    // running.
    TRVSheetViewController *page = sheetViewController.get();
    page->setNavigationSheetController(this);
    TRVSheetViewController *former = m_topSheetViewController.get();
    if (former)
        former->sheetViewWillDisappear(true);
    page->sheetViewWillAppear(true);
    m_formerTopSheetViewController = std::move(m_topSheetViewController);
    m_topSheetViewController = std::move(sheetViewController);
    placeViewController(true);
    page->sheetViewDidAppear(true);
    if (former) {
        former->sheetViewDidDisappear(true);
        former->setNavigationSheetController(nullptr);
    }
}
