#include "app/TRVQuitController.h"

#include "platform/SystemLog.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QWidget>

namespace {

// How often a window that refused to close is looked at.
constexpr int kWaitIntervalMs = 50;

// A window still on screen after the quit request was handled, the modal one first: what refused.
QWidget *shownWindow()
{
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal->isVisible())
        return modal;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->isVisible() && top->windowType() != Qt::Desktop && !top->testAttribute(Qt::WA_DontShowOnScreen))
            return top;
    }
    return nullptr;
}

// Whether the Quit action is carried into this window. A menu shows every action it holds as one of
// its items, so a menu (the menu bar's, a pop-up's, a text field's context menu) is left as it is.
bool carriesQuitAction(const QWidget *window, const QAction *action)
{
    return window->isWindow() && !qobject_cast<const QMenu *>(window) && !window->actions().contains(action);
}

} // namespace

TRVQuitController::TRVQuitController(QObject *parent)
    : QObject(parent)
{
    m_waitTimer.setInterval(kWaitIntervalMs);
    connect(&m_waitTimer, &QTimer::timeout, this, &TRVQuitController::checkRefusingWindow);
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(kDeadlineMs);
    connect(&m_deadline, &QTimer::timeout, this, &TRVQuitController::giveUp);
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

TRVQuitController::~TRVQuitController()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

void TRVQuitController::setQuitAction(QAction *action)
{
    m_quitAction = action;
    if (!action)
        return;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->isVisible() && carriesQuitAction(top, action))
            top->addAction(action);
    }
}

bool TRVQuitController::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && m_quitAction) {
        if (auto *widget = qobject_cast<QWidget *>(watched); widget && carriesQuitAction(widget, m_quitAction.data()))
            widget->addAction(m_quitAction.data());
    }
    return QObject::eventFilter(watched, event);
}

void TRVQuitController::requestQuit()
{
    if (m_quitting)
        return;
    m_quitting = true;
    m_deadline.start();
    attempt();
}

void TRVQuitController::attempt()
{
    // The application's own quit request: windows are asked to close in turn, the modal one first,
    // and when all have closed the event loops end. Sent, not posted, so that it also reaches a
    // modal window's nested loop, and so that the answer is known here.
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    QWidget *refusing = shownWindow();
    if (!refusing) {
        m_waitTimer.stop();
        m_deadline.stop();
        return;
    }
    m_refusingWindow = refusing;
    const QString name = refusing->windowTitle().isEmpty() ? QString::fromLatin1(refusing->metaObject()->className())
                                                           : refusing->windowTitle();
    SystemLog::log(QStringLiteral("Quit: waiting for the window \u201c%1\u201d to close").arg(name));
    m_waitTimer.start();
}

void TRVQuitController::checkRefusingWindow()
{
    QWidget *window = m_refusingWindow.data();
    if (window && window->isVisible())
        return;
    m_waitTimer.stop();
    attempt();
}

void TRVQuitController::giveUp()
{
    m_waitTimer.stop();
    SystemLog::log(QStringLiteral("Quit: the windows did not close in time; quitting without them"));
    QCoreApplication::exit(0);
}
