#pragma once

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// A mount namespace of a test's own, so that the file systems the test mounts are seen by it alone and go
// with it. Making one needs root (CAP_SYS_ADMIN): where it is refused for want of privilege, the test
// skips with the reason; any other failure is an error.
struct PrivateMountNamespace
{
    QString skipReason;
    QString failure;

    // Why the test must skip: this process may not make a mount namespace, or nothing when it may (or
    // fails for another reason, which the test then meets itself). Tried in a child process, so that
    // this one stays where it is; for tests that mount in a child of their own.
    static std::optional<QString> refused()
    {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : errno == EPERM ? 1 : 2);
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 1)
            return refusedText();
        return std::nullopt;
    }

    // Moves this process into a mount namespace of its own whose mounts reach no other namespace; the
    // processes it starts from then on share it. TRELVANE_MOUNTS_SKIP, set by in-private-mounts.sh
    // where it could not make one, is a reason to skip too.
    static PrivateMountNamespace enter()
    {
        PrivateMountNamespace result;
        if (const QByteArray skip = qgetenv("TRELVANE_MOUNTS_SKIP"); !skip.isEmpty()) {
            result.skipReason = QString::fromLocal8Bit(skip);
            return result;
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            if (errno == EPERM)
                result.skipReason = refusedText();
            else
                result.failure = QStringLiteral("unshare: ") + QString::fromLocal8Bit(std::strerror(errno));
            return result;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            result.failure = QStringLiteral("making / private: ") + QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }

private:
    static QString refusedText() { return QStringLiteral("needs root to mount in a private mount namespace"); }
};
