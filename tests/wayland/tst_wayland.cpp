#include "app/TRVContentViewController.h"
#include "app/TRVMainWindowController.h"
#include "app/TRVTabViewController.h"
#include "app/sheets/TRVSheetController.h"
#include "app/windows/TRVHelpWindowController.h"
#include "platform/ErrorPresenter.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// A screen with a button to point popovers at.
TRVContentViewController *makeScreen(QPushButton **button)
{
    auto *screen = new TRVContentViewController;
    auto *layout = new QVBoxLayout(screen);
    *button = new QPushButton(QStringLiteral("?"), screen);
    layout->addWidget(*button);
    return screen;
}

// The window of a popover once it shows, else null.
QWindow *shownPopover(const QPointer<Popover> &popover)
{
    const Popover *raw = popover.data();
    return raw && raw->isShown() ? raw->windowHandle() : nullptr;
}

QMessageBox *shownAlert()
{
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible())
            return box;
    }
    return nullptr;
}

} // namespace

// Under Wayland the compositor places every window, and a popup or a dialog is placed against the
// window Qt names as its parent.
class WaylandTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void popoverAndAlertBelongToTheMainWindow();
    void sheetHasTheKeyboardAfterTheSavePanel();

private:
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<TRVMainWindowController> m_window;
    QPushButton *m_button = nullptr;
    TRVContentViewController *m_screen = nullptr;
};

void WaylandTest::initTestCase()
{
    const QByteArray skip = qgetenv("TRELVANE_WAYLAND_SKIP");
    if (!skip.isEmpty())
        QSKIP(skip.constData());
    if (QGuiApplication::platformName() != QLatin1String("wayland"))
        QSKIP(
            qPrintable(QStringLiteral("runs on the %1 platform, not on Wayland").arg(QGuiApplication::platformName())));
}

void WaylandTest::init()
{
    m_defaults = std::make_unique<UserDefaults>();
    QPushButton *other = nullptr;
    m_screen = makeScreen(&m_button);
    m_window = std::make_unique<TRVMainWindowController>(m_screen, makeScreen(&other));
    m_window->tabViewController()->setUserDefaults(m_defaults.get());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QTRY_VERIFY(m_window->isActiveWindow());
}

void WaylandTest::cleanup()
{
    m_window.reset();
    m_defaults.reset();
}

void WaylandTest::popoverAndAlertBelongToTheMainWindow()
{
    // Another window of the application is the active one.
    TRVHelpWindowController help;
    help.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&help));
    QTRY_VERIFY(help.isActiveWindow());

    m_screen->showHelpText(QStringLiteral("Notes"), m_button);
    QPointer<Popover> popover = m_screen->popover();
    QTRY_VERIFY(shownPopover(popover));
    QCOMPARE(shownPopover(popover)->transientParent(), m_window->windowHandle());
    QVERIFY(QTest::qWaitForWindowExposed(shownPopover(popover)));
    if (Popover *raw = popover.data())
        raw->close();

    ErrorPresenter::present({QStringLiteral("TestDomain"), 1, QStringLiteral("Something failed."), {}});
    QTRY_VERIFY(shownAlert());
    QMessageBox *alert = shownAlert();
    QVERIFY(QTest::qWaitForWindowExposed(alert));
    QCOMPARE(alert->windowHandle()->transientParent(), m_window->windowHandle());
    alert->accept();
    QTRY_VERIFY(!shownAlert());
}

// As on Import: the save panel closes and the progress sheet opens at once. The sheet must end up
// with the keyboard every time, or Escape is lost on the blocked main window.
void WaylandTest::sheetHasTheKeyboardAfterTheSavePanel()
{
    for (int run = 0; run < 7; ++run) {
        auto *panel = new QFileDialog(m_window.get());
        panel->setOption(QFileDialog::DontUseNativeDialog);
        panel->setAttribute(Qt::WA_DeleteOnClose);
        panel->setWindowModality(Qt::WindowModal);
        panel->open();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        QTRY_VERIFY(panel->isActiveWindow());
        static_cast<QDialog *>(panel)->accept();

        QPointer<TRVSheetController> sheet = new TRVSheetController(m_window.get());
        sheet->beginSheetWithCompletionHandler();
        QDialog *window = sheet->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::focusWindow(), window->windowHandle(), 2000);
        // It keeps it (a late activation of the main window would take it away).
        QTest::qWait(100);
        QCOMPARE(QGuiApplication::focusWindow(), window->windowHandle());
        sheet->dismissSheetWithReturnCode(TRVSheetController::kReturnCodeCancel);
        QTRY_VERIFY(!sheet);
    }
}

QTEST_MAIN(WaylandTest)
#include "tst_wayland.moc"
