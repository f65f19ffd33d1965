#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP (the end of the session or of the terminal the application was
// started from) into an orderly quit of the application's event loop, so that
// QCoreApplication::aboutToQuit runs (the preset store saves there, running tools are stopped): the
// quit given at installation runs, by default QCoreApplication::quit(). A signal that was ignored when
// the process started (nohup) is left ignored. The signal handler only
// writes one byte to a pipe; the main loop reads it and quits. After the first such signal the
// handlers are back to the default, so a second signal ends a process that does not manage to quit.
class UnixSignalQuit : public QObject
{
    Q_OBJECT
public:
    // Once per process, after the application object exists; false (logged) when the pipe or the
    // handlers cannot be set up. Later calls answer as the first did.
    static bool install(std::function<void()> quit = {});

private:
    UnixSignalQuit(int readFd, std::function<void()> quit, QObject *parent);
    void readSignal();

    int m_readFd;
    std::function<void()> m_quit;
    QSocketNotifier *m_notifier;
};
