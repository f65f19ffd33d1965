/*
 * Lazily builds a page's view, tracks the navigation sheet showing it, and forwards dismissal to
 * that sheet. view() calls loadView then viewDidLoad once; sheetViewWillAppear forces that load
 * before the page is shown.
 */
#include "app/sheets/TRVSheetViewController.h"

#include "app/sheets/TRVNavigationSheetController.h"

TRVSheetViewController::TRVSheetViewController(const QString &nibName, QObject *parent)
    : QObject(parent)
    , m_nibName(nibName)
{
}

TRVSheetViewController::~TRVSheetViewController()
{
    // The view is deleted with the page; the QPointer is null if it was already destroyed, and
    // deleting null does nothing.
    delete m_view.data();
}

TRVNavigationSheetController *TRVSheetViewController::navigationSheetController() const
{
    // Null once the sheet has been destroyed or if the stored object is not a navigation sheet.
    return qobject_cast<TRVNavigationSheetController *>(m_navigationSheetController.data());
}

void TRVSheetViewController::setNavigationSheetController(TRVNavigationSheetController *sheet)
{
    m_navigationSheetController = sheet;
}

QWidget *TRVSheetViewController::view()
{
    if (!m_viewLoaded) {
        // Set before loading, so a view() call from loadView or viewDidLoad does not load again,
        // and a null view is never retried.
        m_viewLoaded = true;
        m_view = loadView();
        viewDidLoad();
    }
    return m_view;
}

QWidget *TRVSheetViewController::loadView()
{
    return new QWidget;
}

void TRVSheetViewController::viewDidLoad()
{
}

void TRVSheetViewController::cancelAction(QObject *)
{
    cancel();
}

void TRVSheetViewController::cancel()
{
    dismissSheetWithReturnCode(0);
}

void TRVSheetViewController::dismissSheetWithReturnCode(qint64 returnCode)
{
    if (TRVNavigationSheetController *sheet = navigationSheetController())
        sheet->dismissSheetWithReturnCode(returnCode);
}

void TRVSheetViewController::sheetViewWillAppear(bool)
{
    view();
}

void TRVSheetViewController::sheetViewDidAppear(bool)
{
}

void TRVSheetViewController::sheetViewWillDisappear(bool)
{
}

void TRVSheetViewController::sheetViewDidDisappear(bool)
{
}
