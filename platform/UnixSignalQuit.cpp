/*
 * Turns quit signals into a call on the main loop. setUp makes a non-blocking, close-on-exec pipe,
 * keeps its write end in g_writeFd and installs handleQuitSignal for SIGTERM, SIGINT and SIGHUP,
 * skipping any that were ignored. install runs setUp only once and makes a UnixSignalQuit, owned
 * by the application, whose QSocketNotifier watches the read end. The handler writes the signal
 * number as a single byte, and readSignal empties the pipe, logs the last signal and calls the
 * quit function.
 */
#include "platform/UnixSignalQuit.h"

#include "platform/FileStaging.h"
#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_writeFd = -1;

extern "C" void handleQuitSignal(int signalNumber)
{
    // write and sigaction may change errno, and the code the signal interrupted may still read it
    // after the handler returns.
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // The write end is non-blocking, so a full pipe drops the byte instead of stalling inside the
    // handler.
    [[maybe_unused]] const ssize_t written = ::write(g_writeFd, &byte, 1);
    struct sigaction defaultAction;
    std::memset(&defaultAction, 0, sizeof defaultAction);
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(signalNumber, &defaultAction, nullptr);
    errno = savedErrno;
}

// The read end of the pipe, or -1.
int setUp()
{
    auto *app = QCoreApplication::instance();
    if (!app) {
        SystemLog::log(QStringLiteral("Signal handlers need the application object"));
        return -1;
    }
    int fds[2];
    // readSignal reads until read fails, so without O_NONBLOCK its loop would block the main
    // thread once the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        SystemLog::log(QStringLiteral("Could not make the signal pipe: %1").arg(FileStaging::errorText(errno)));
        return -1;
    }
    // Set before any handler is installed, so a handler never writes to -1.
    g_writeFd = fds[1];
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handleQuitSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes slow system calls interrupted in other threads resume instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        // A signal ignored from the start stays ignored: nohup, or a job started in the background.
        struct sigaction previous;
        if (::sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            SystemLog::log(QStringLiteral("Could not install the quit signal handlers"));
            return -1;
        }
    }
    return fds[0];
}

} // namespace

UnixSignalQuit::UnixSignalQuit(int readFd, std::function<void()> quit, QObject *parent)
    : QObject(parent)
    , m_readFd(readFd)
    , m_quit(std::move(quit))
    , m_notifier(new QSocketNotifier(readFd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &UnixSignalQuit::readSignal);
}

bool UnixSignalQuit::install(std::function<void()> quit)
{
    // A function-local static runs the set-up once; the quit function of a later call is never
    // used.
    static const bool installed = [&quit] {
        const int readFd = setUp();
        if (readFd < 0)
            return false;
        new UnixSignalQuit(readFd, std::move(quit), QCoreApplication::instance());
        return true;
    }();
    return installed;
}

void UnixSignalQuit::readSignal()
{
    unsigned char bytes[16];
    ssize_t count = 0;
    int signalNumber = 0;
    // Draining the pipe stops the notifier from firing again for queued bytes; with bytes 2 then
    // 15 waiting, signalNumber ends as 15.
    while ((count = ::read(m_readFd, bytes, sizeof bytes)) > 0)
        signalNumber = bytes[count - 1];
    SystemLog::log(QStringLiteral("Quitting on signal %1").arg(signalNumber));
    if (m_quit)
        m_quit();
    else
        QCoreApplication::quit();
}
