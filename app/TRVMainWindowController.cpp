#include "app/TRVMainWindowController.h"

#include "app/TRVContentViewController.h"
#include "app/TRVMainViewController.h"
#include "app/TRVTabViewController.h"
#include "platform/AppBundle.h"
#include "platform/Localization.h"

#include <QImage>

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
}
