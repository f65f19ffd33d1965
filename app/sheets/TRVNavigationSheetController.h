#pragma once

#include "app/sheets/TRVSheetController.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QRect>
#include <QSize>

#include <memory>

class TRVSheetViewController;

// A sheet that shows one page at a time in place of the placeholder of its window (the last widget
// of the window's layout), resizing the window around the page so that its top edge and horizontal
// centre stay put. It owns its pages; when it goes away the page shown gets its disappear hooks.
// Escape and the window's close button go to the page's cancel action.
class TRVNavigationSheetController : public TRVSheetController
{
    Q_OBJECT
public:
    TRVNavigationSheetController(QWidget *masterWindow, std::unique_ptr<TRVSheetViewController> sheetViewController);
    ~TRVNavigationSheetController() override;

    TRVSheetViewController *topSheetViewController() const { return m_topSheetViewController.get(); }
    TRVSheetViewController *formerTopSheetViewController() const { return m_formerTopSheetViewController.get(); }

    void beginSheetWithCompletionHandler(CompletionHandler handler = {}) override;
    // Replaces the page shown by another, with a fade and a two-step resize.
    void pushSheetViewController(std::unique_ptr<TRVSheetViewController> sheetViewController);
    // Puts the top page's view in the window in place of the last widget of its layout.
    void placeViewController(bool animated);

    // The window frame (top-left origin) that keeps the top edge and the horizontal centre when a
    // view of oldSize is replaced by one of newSize.
    static QRect targetFrame(const QRect &frame, const QSize &oldSize, const QSize &newSize);

    static constexpr int kAnimationStepMs = 200;

protected:
    void windowDidLoad() override;
    void windowCancelRequested() override;

private:
    void setWindowFrame(const QRect &frame, bool animated);

    std::unique_ptr<TRVSheetViewController> m_topSheetViewController;
    std::unique_ptr<TRVSheetViewController> m_formerTopSheetViewController;
    QPointer<QPropertyAnimation> m_frameAnimation;
};
