/*
 * Loads the help window on first show. loadWindow() sets up the interface once, and
 * windowDidLoad() fills the text browser with the bundle's Help.html, read through the About
 * window's readRichText(). showWindow() loads the window if needed, ties it to the main window and
 * brings it to the front.
 */
#include "app/windows/TRVHelpWindowController.h"

#include "app/windows/QMRAboutWindowController.h"
#include "platform/AppBundle.h"
#include "platform/SideWindow.h"
#include "platform/WindowShortcuts.h"

#include "ui_TRVHelpWindowController.h"

#include <QScrollBar>
#include <QTextCursor>

TRVHelpWindowController::TRVHelpWindowController(QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("TRVHelpWindowController"));
    WindowShortcuts::installClose(this, WindowShortcuts::Kind::Window);
}

TRVHelpWindowController::~TRVHelpWindowController()
{
    delete m_ui;
}

void TRVHelpWindowController::loadWindow()
{
    if (m_ui)
        return;
    m_ui = new Ui::TRVHelpWindowController;
    m_ui->setupUi(this);
    m_textView = m_ui->textView;
    windowDidLoad();
}

void TRVHelpWindowController::windowDidLoad()
{
    // A missing or unreadable help text leaves the view empty.
    const auto html = QMRAboutWindowController::readRichText(
        AppBundle::pathForResource(QStringLiteral("Help"), QStringLiteral("html")));
    // Without the browser there is nothing to fill.
    if (!m_textView)
        return;
    m_textView->setReadOnly(false);
    m_textView->clear();
    m_textView->textCursor().insertHtml(html.value_or(QString()));
    // After insertion the cursor sits at the end, so it is moved back to the start and the view
    // scrolled to the top; the window then opens on the first line of help.
    QTextCursor start(m_textView->document());
    start.movePosition(QTextCursor::Start);
    m_textView->setTextCursor(start);
    m_textView->ensureCursorVisible();
    m_textView->verticalScrollBar()->setValue(0);
    m_textView->setReadOnly(true);
}

void TRVHelpWindowController::showWindow(QObject *sender)
{
    Q_UNUSED(sender)
    loadWindow();
    SideWindow::belongToMainWindow(this);
    show();
    raise();
    activateWindow();
}

QTextBrowser *TRVHelpWindowController::textView() const
{
    return m_textView.data();
}
