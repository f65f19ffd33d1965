#pragma once

#include <QString>

// An exclusive flock(2) on a lock file, held for as long as the object lives.
//
// The wait for another process's lock is one the kernel queues: the thread sleeps in a blocking flock
// and is woken as the holder lets go, so a holder that takes the lock again at once cannot starve it
// as polling with LOCK_NB and sleeps between tries would. The wait is bounded: a timer signal sent to
// the waiting thread alone interrupts the flock at the deadline (and every 100 ms after it, should the
// first come before the flock was entered). It is a wait: never take one on the GUI's main thread.
//
// The lock file is made when missing (mode 0600 less the umask); a link at its path is refused.
class ExclusiveFileLock
{
public:
    enum class State {
        Held,
        // Another process held the lock for the whole wait.
        TimedOut,
        // No lock could be opened or taken here (a read-only folder, a file system without locks): the
        // caller goes on without it, and what it writes there fails with its own reason.
        Unavailable,
    };

    ExclusiveFileLock(const QString &lockPath, int waitMs);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock &) = delete;
    ExclusiveFileLock &operator=(const ExclusiveFileLock &) = delete;

    State state() const { return m_state; }

private:
    int m_fd = -1;
    State m_state = State::Unavailable;
};
