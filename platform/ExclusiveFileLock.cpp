#include "platform/ExclusiveFileLock.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The signal that ends a wait at its deadline. Its handler does nothing: the signal only makes the
// blocking flock return with EINTR (installed without SA_RESTART). Nothing else in the application
// uses a real-time signal.
int deadlineSignal()
{
    return SIGRTMIN + 5;
}

void installDeadlineHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(deadlineSignal(), &action, nullptr);
    });
}

// A timer that sends the deadline signal to the calling thread at the deadline, then every 100 ms.
class DeadlineTimer
{
public:
    explicit DeadlineTimer(int waitMs)
    {
        installDeadlineHandler();
        struct sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = deadlineSignal();
#ifdef sigev_notify_thread_id
        event.sigev_notify_thread_id = ::gettid();
#else
        event._sigev_un._tid = ::gettid();
#endif
        if (::timer_create(CLOCK_MONOTONIC, &event, &m_timer) != 0)
            return;
        m_armed = true;
        struct itimerspec spec = {};
        spec.it_value.tv_sec = waitMs / 1000;
        spec.it_value.tv_nsec = long(waitMs % 1000) * 1000000L + 1;
        spec.it_interval.tv_nsec = 100 * 1000000L;
        if (::timer_settime(m_timer, 0, &spec, nullptr) != 0) {
            ::timer_delete(m_timer);
            m_armed = false;
        }
    }
    ~DeadlineTimer()
    {
        // Deleting the timer also takes back a signal of it that is still pending.
        if (m_armed)
            ::timer_delete(m_timer);
    }
    DeadlineTimer(const DeadlineTimer &) = delete;
    DeadlineTimer &operator=(const DeadlineTimer &) = delete;

    bool armed() const
    {
        return m_armed;
    }

private:
    timer_t m_timer {};
    bool m_armed = false;
};

} // namespace

ExclusiveFileLock::ExclusiveFileLock(const QString &lockPath, int waitMs)
{
    m_fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0)
        return;
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
        m_state = State::Held;
        return;
    }
    if (errno != EWOULDBLOCK)
        return;

    QDeadlineTimer deadline(waitMs);
    const DeadlineTimer timer(waitMs);
    if (!timer.armed()) {
        // No timer to be had (the process's timers used up): tries at short intervals instead.
        while (!deadline.hasExpired()) {
            QThread::msleep(5);
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                m_state = State::Held;
                return;
            }
        }
        m_state = State::TimedOut;
        return;
    }
    for (;;) {
        if (::flock(m_fd, LOCK_EX) == 0) {
            m_state = State::Held;
            return;
        }
        if (errno != EINTR)
            return;
        if (deadline.hasExpired()) {
            m_state = State::TimedOut;
            return;
        }
    }
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}
