#include "app/TRVContentViewController.h"
#include "app/TRVMainWindowController.h"
#include "app/TRVTabViewController.h"
#include "app/sheets/TRVSheetController.h"
#include "app/windows/QMRAboutWindowController.h"
#include "app/windows/QMRCrashReporterWindowController.h"
#include "app/windows/TRVHelpWindowController.h"
#include "app/windows/TRVPreferencesWindowController.h"
#include "platform/ErrorPresenter.h"
#include "platform/UserDefaults.h"
#include "presets/GPSDevicePresetsWindowController.h"
#include "presets/GPSPresetManager.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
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

// How sway shows the windows of this process: for each window title, whether it floats, whether it is
// visible, and its place in its workspace's floating stack (later is higher; -1 when tiled).
struct SwayWindow
{
    bool floating = false;
    bool visible = false;
    int floatingIndex = -1;
};

void collectSwayWindows(const QJsonObject &node, qint64 pid, QMap<QString, SwayWindow> *windows)
{
    const QJsonArray floating = node.value(QStringLiteral("floating_nodes")).toArray();
    for (int i = 0; i < floating.size(); ++i) {
        const QJsonObject child = floating.at(i).toObject();
        if (child.value(QStringLiteral("pid")).toInteger() == pid)
            windows->insert(child.value(QStringLiteral("name")).toString(),
                {true, child.value(QStringLiteral("visible")).toBool(), i});
        collectSwayWindows(child, pid, windows);
    }
    for (const QJsonValue &value : node.value(QStringLiteral("nodes")).toArray()) {
        const QJsonObject child = value.toObject();
        if (child.value(QStringLiteral("pid")).toInteger() == pid)
            windows->insert(child.value(QStringLiteral("name")).toString(),
                {false, child.value(QStringLiteral("visible")).toBool(), -1});
        collectSwayWindows(child, pid, windows);
    }
}

std::optional<QMap<QString, SwayWindow>> swayWindows()
{
    QProcess swaymsg;
    swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree")});
    if (!swaymsg.waitForFinished(120000) || swaymsg.exitCode() != 0)
        return std::nullopt;
    QMap<QString, SwayWindow> windows;
    collectSwayWindows(QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).object(),
        QCoreApplication::applicationPid(), &windows);
    return windows;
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
    void sideWindowsFloatAboveTheMainWindow();
    void startupAlertFloatsAboveTheMainWindow();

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
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get(), 120000));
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
    QVERIFY(QTest::qWaitForWindowExposed(&help, 120000));
    QTRY_VERIFY(help.isActiveWindow());

    m_screen->showHelpText(QStringLiteral("Notes"), m_button);
    QPointer<Popover> popover = m_screen->popover();
    QTRY_VERIFY(shownPopover(popover));
    QCOMPARE(shownPopover(popover)->transientParent(), m_window->windowHandle());
    QVERIFY(QTest::qWaitForWindowExposed(shownPopover(popover), 120000));
    if (Popover *raw = popover.data())
        raw->close();

    ErrorPresenter::present({QStringLiteral("TestDomain"), 1, QStringLiteral("Something failed."), {}});
    QTRY_VERIFY(shownAlert());
    QMessageBox *alert = shownAlert();
    QVERIFY(QTest::qWaitForWindowExposed(alert, 120000));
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
        QVERIFY(QTest::qWaitForWindowExposed(panel, 120000));
        QTRY_VERIFY(panel->isActiveWindow());
        static_cast<QDialog *>(panel)->accept();

        QPointer<TRVSheetController> sheet = new TRVSheetController(m_window.get());
        sheet->beginSheetWithCompletionHandler();
        QDialog *window = sheet->window();
        QVERIFY(QTest::qWaitForWindowExposed(window, 120000));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::focusWindow(), window->windowHandle(), 120000);
        // It keeps it (a late activation of the main window would take it away).
        QTest::qWait(100);
        QCOMPARE(QGuiApplication::focusWindow(), window->windowHandle());
        sheet->dismissSheetWithReturnCode(TRVSheetController::kReturnCodeCancel);
        QTRY_VERIFY(!sheet);
    }
}

// Each window beside the main window floats over it: a tiling compositor would otherwise tile it
// full-screen beneath the floating main window, which then hides its middle.
void WaylandTest::sideWindowsFloatAboveTheMainWindow()
{
    if (qEnvironmentVariableIsEmpty("SWAYSOCK") || QStandardPaths::findExecutable(QStringLiteral("swaymsg")).isEmpty())
        QSKIP("swaymsg cannot reach the compositor");
    const QString mainTitle = QStringLiteral("Main window of the side-window test");
    m_window->setWindowTitle(mainTitle);
    QTemporaryDir store;
    QVERIFY(store.isValid());
    GPSPresetManager presets(store.path());

    const auto check = [&](QWidget *side) {
        QVERIFY(QTest::qWaitForWindowExposed(side, 120000));
        const QString title = side->windowTitle();
        QVERIFY(!title.isEmpty());
        std::optional<QMap<QString, SwayWindow>> windows;
        // The compositor arranges the new window on its next frame.
        QTRY_VERIFY_WITH_TIMEOUT((windows = swayWindows()) && windows->contains(title), 120000);
        const SwayWindow shown = windows->value(title);
        QVERIFY2(shown.floating, qPrintable(title));
        QVERIFY2(shown.visible, qPrintable(title));
        const SwayWindow main = windows->value(mainTitle);
        if (main.floating)
            QVERIFY2(shown.floatingIndex > main.floatingIndex, qPrintable(title + QStringLiteral(" is beneath")));
        side->close();
    };

    TRVHelpWindowController help;
    help.showWindow();
    check(&help);
    TRVPreferencesWindowController preferences;
    preferences.showWindow();
    check(&preferences);
    QMRAboutWindowController about;
    about.showWindow();
    check(&about);
    GPSDevicePresetsWindowController editor(presets.managedObjectContext());
    editor.showWindow();
    check(&editor);

    // The consent window runs modally; it is looked at while it runs, and always ended.
    bool looked = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *consent = qobject_cast<QMRCrashReporterWindowController *>(QApplication::activeModalWidget());
        if (!consent)
            return;
        poll.stop();
        consent->setWindowTitle(QStringLiteral("Consent of the side-window test"));
        check(consent);
        looked = !QTest::currentTestFailed();
        consent->done(0);
    });
    poll.start(20);
    QMRCrashReporterWindowController::requestReportName(nullptr, nullptr, nullptr);
    QVERIFY(looked);
}

// As at start: the preset store is damaged and its alert is presented before the main window is
// made. It must end up on top of the main window and with the keyboard, not mapped on its own
// behind the main window that takes the focus.
void WaylandTest::startupAlertFloatsAboveTheMainWindow()
{
    if (qEnvironmentVariableIsEmpty("SWAYSOCK") || QStandardPaths::findExecutable(QStringLiteral("swaymsg")).isEmpty())
        QSKIP("swaymsg cannot reach the compositor");
    m_window.reset();
    QTemporaryDir store;
    QVERIFY(store.isValid());
    QFile damaged(store.filePath(GPSPresetManager::storeFileName()));
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write("<objectstore format=\"1\"");
    damaged.close();
    GPSPresetManager presets(store.path());
    QTest::qWait(100); // as long as the rest of the start may take

    QPushButton *other = nullptr;
    m_screen = makeScreen(&m_button);
    m_window = std::make_unique<TRVMainWindowController>(m_screen, makeScreen(&other));
    m_window->tabViewController()->setUserDefaults(m_defaults.get());
    const QString mainTitle = QStringLiteral("Main window of the start-up alert test");
    m_window->setWindowTitle(mainTitle);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get(), 120000));

    QTRY_VERIFY(shownAlert());
    QMessageBox *alert = shownAlert();
    QVERIFY(QTest::qWaitForWindowExposed(alert, 120000));
    const QString title = QStringLiteral("Start-up alert of the test");
    alert->setWindowTitle(title);
    std::optional<QMap<QString, SwayWindow>> windows;
    QTRY_VERIFY_WITH_TIMEOUT(
        (windows = swayWindows()) && windows->contains(title) && windows->contains(mainTitle), 120000);
    const SwayWindow shown = windows->value(title);
    QVERIFY(shown.floating);
    QVERIFY(shown.visible);
    const SwayWindow main = windows->value(mainTitle);
    if (main.floating)
        QVERIFY2(shown.floatingIndex > main.floatingIndex, "the alert is beneath the main window");
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::focusWindow(), alert->windowHandle(), 120000);
    // It keeps it (a late activation of the main window would take it away).
    QTest::qWait(100);
    QCOMPARE(QGuiApplication::focusWindow(), alert->windowHandle());
    alert->accept();
    QTRY_VERIFY(!shownAlert());
}

QTEST_MAIN(WaylandTest)
#include "tst_wayland.moc"
