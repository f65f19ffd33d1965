#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Makes a FIFO at path (true on success).
inline bool makeFifo(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// Runs work on the calling thread and tells whether it ended by itself within timeoutMs. Work that
// opened the FIFO at fifoPath and waits there is freed after that time by a thread of its own (the
// FIFO is opened from both ends until the work ends: a reader then reads its end, a writer's write
// fails), so that the test goes on and reports the wait instead of hanging.
inline bool endsWithoutWaitingOnFifo(const QString &fifoPath, const std::function<void()> &work, int timeoutMs = 60000)
{
    // A write into a FIFO that lost its reader must fail, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> done {false};
    std::atomic<bool> freed {false};
    const QByteArray path = QFile::encodeName(fifoPath);
    std::thread releaser([&] {
        const QDeadlineTimer deadline(timeoutMs);
        while (!done && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (!done) {
            freed = true;
            const int fd = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (fd >= 0) {
                char buffer[4096];
                while (::read(fd, buffer, sizeof buffer) > 0) { }
                ::close(fd);
            }
        }
    });
    work();
    done = true;
    releaser.join();
    return !freed;
}
