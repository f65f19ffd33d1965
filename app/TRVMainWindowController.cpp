#include "app/TRVMainWindowController.h"

#include "app/TRVContentViewController.h"
#include "app/TRVMainViewController.h"
#include "app/TRVTabViewController.h"
#include "platform/AppBundle.h"
#include "platform/Localization.h"

#include <QEvent>
#include <QImage>
#include <QLayout>
#include <QResizeEvent>
#include <QTimer>

namespace {

QImage tabImage(const QString &name)
{
    const auto path = AppBundle::pathForResource(name, QStringLiteral("png"));
    QImage image;
    if (path)
        image.load(*path);
    return image;
}

} // namespace

TRVMainWindowController::TRVMainWindowController(
    TRVContentViewController *importScreen, TRVContentViewController *convertScreen, QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Trelvane"));
    setObjectName(QStringLiteral("TRVMainWindow"));

    m_tabs = new TRVTabViewController;
    m_tabs->addTabViewItem(TRVImportTabIdentifier, Localization::localizedString(QStringLiteral("Import")),
        tabImage(QStringLiteral("TabImport")), importScreen);
    m_tabs->addTabViewItem(TRVConvertTabIdentifier, Localization::localizedString(QStringLiteral("Convert")),
        tabImage(QStringLiteral("TabConvert")), convertScreen);

    m_mainView = new TRVMainViewController(m_tabs);
    setCentralWidget(m_mainView);
    addToolBar(Qt::TopToolBarArea, m_tabs->toolbar());
    setUnifiedTitleAndToolBarOnMac(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    windowDidLoad();
}

TRVMainWindowController::~TRVMainWindowController() = default;

void TRVMainWindowController::windowDidLoad()
{
    // Nothing of the window is kept for a later start (no session restore), and the keyboard focus
    // order is the one Qt derives from the widgets' order.
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(qMax(sizeHint().width(), 640), sizeHint().height());
    fitHeightToContent();
}

void TRVMainWindowController::fitHeightToContent()
{
    QWidget *central = centralWidget();
    if (!central)
        return;
    // Menu bar and toolbar take what their size hints say; the central widget's height depends on
    // the width it gets (a wrapped notes line), which its size hint does not know.
    const int chrome = sizeHint().height() - central->sizeHint().height();
    const int content = central->hasHeightForWidth() ? central->heightForWidth(width()) : central->sizeHint().height();
    const int height = chrome + qMax(content, 0);
    if (minimumHeight() != height || maximumHeight() != height)
        setFixedHeight(height);
}

bool TRVMainWindowController::event(QEvent *event)
{
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::LayoutRequest)
        fitHeightToContent();
    return handled;
}

void TRVMainWindowController::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (event->oldSize().width() != event->size().width())
        QTimer::singleShot(0, this, &TRVMainWindowController::fitHeightToContent);
}
