#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

class QAction;
class QWidget;

// Quits the application in order, whatever it shows at the moment: the menu's Quit, its key and the
// quit signals all come here. Every window is asked to close; a window that refuses (a run's sheet:
// its close cancels the run, and it goes once the run has stopped) is waited for, and the windows are
// asked again once it has gone. When they have not all closed within kDeadlineMs, the event loop ends
// anyway: aboutToQuit still runs, so the preset store saves and running tools are stopped. The settings
// are saved last, at the process's exit, once the windows are gone (UserDefaults::finishSaving).
//
// The Quit action given is carried into every window the application shows, so that its key works
// wherever the keyboard is: in a sheet, an alert or the crash-report consent window, which block the
// main window and its menu bar. Menus are the exception: a menu shows the actions it holds as its
// items.
class TRVQuitController : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDeadlineMs = 5000;

    explicit TRVQuitController(QObject *parent = nullptr);
    ~TRVQuitController() override;

    // Starts the quit; a second request while one is under way changes nothing.
    void requestQuit();

    void setQuitAction(QAction *action);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void attempt();
    void checkRefusingWindow();
    void giveUp();

    QPointer<QAction> m_quitAction;
    QPointer<QWidget> m_refusingWindow;
    QTimer m_waitTimer;
    QTimer m_deadline;
    bool m_quitting = false;
};
