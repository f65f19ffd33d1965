#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <concepts>
#include <functional>
#include <memory>

// Running blocks later, on the main thread or on another thread.
//
// A receiver given as a QObject is guarded: when it is deleted before its block runs, the block is
// dropped. A receiver given as a std::shared_ptr is kept alive until its block has run.

// Runs block on the main thread and returns after it has run: at once on the main thread, otherwise the
// caller blocks until the main thread has run it, so the caller must hold nothing the main thread waits
// for.
void QMRPerformBlockOnMainThreadSync(const std::function<void()> &block);
// The same; kept as a second spelling.
void QMRPerformBlockOnMainQueueSync(const std::function<void()> &block);

namespace QMRBlockPerformDetail {
inline int delayMilliseconds(double delay)
{
    if (!(delay > 0))
        return 0;
    const double ms = std::ceil(delay * 1000.0);
    return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}
// Queues fn on the given thread's event loop (waiting for it with wait); the caller has checked that
// this is another thread.
void invokeOnThread(QThread *thread, bool wait, std::function<void()> fn);
} // namespace QMRBlockPerformDetail

// Calls block with the receiver.
template <typename T> void runBlock(T *receiver, const std::function<void(T *)> &block)
{
    if (block)
        block(receiver);
}

// Runs block with the receiver once, after delay seconds, on the calling thread's event loop; never
// during the call, also with a delay of 0.
template <typename T>
requires std::derived_from<T, QObject>
void performAfterDelay(T *receiver, double delay, std::function<void(T *)> block)
{
    QPointer<T> guard(receiver);
    QTimer::singleShot(QMRBlockPerformDetail::delayMilliseconds(delay), [guard, block = std::move(block)] {
        if (guard)
            runBlock<T>(guard.data(), block);
    });
}

template <typename T> void performAfterDelay(std::shared_ptr<T> receiver, double delay, std::function<void(T *)> block)
{
    QTimer::singleShot(QMRBlockPerformDetail::delayMilliseconds(delay),
        [receiver = std::move(receiver), block = std::move(block)] { runBlock<T>(receiver.get(), block); });
}

// Runs block with the receiver on the given thread (at once when that is the calling thread); with
// wait, returns after it has run. The thread needs a running event loop.
template <typename T>
requires std::derived_from<T, QObject>
void performOnThread(T *receiver, QThread *thread, bool wait, std::function<void(T *)> block)
{
    if (QThread::currentThread() == thread) {
        runBlock<T>(receiver, block);
        return;
    }
    QPointer<T> guard(receiver);
    QMRBlockPerformDetail::invokeOnThread(thread, wait, [guard, block = std::move(block)] {
        if (guard)
            runBlock<T>(guard.data(), block);
    });
}

template <typename T>
void performOnThread(std::shared_ptr<T> receiver, QThread *thread, bool wait, std::function<void(T *)> block)
{
    if (QThread::currentThread() == thread) {
        runBlock<T>(receiver.get(), block);
        return;
    }
    QMRBlockPerformDetail::invokeOnThread(thread, wait,
        [receiver = std::move(receiver), block = std::move(block)] { runBlock<T>(receiver.get(), block); });
}

template <typename T>
requires std::derived_from<T, QObject>
void performOnMainThreadWait(T *receiver, bool wait, std::function<void(T *)> block)
{
    performOnThread<T>(receiver, QCoreApplication::instance()->thread(), wait, std::move(block));
}

template <typename T>
void performOnMainThreadWait(std::shared_ptr<T> receiver, bool wait, std::function<void(T *)> block)
{
    performOnThread<T>(std::move(receiver), QCoreApplication::instance()->thread(), wait, std::move(block));
}

// The handle of a cancellable delayed block: called with false it runs the block if it is still
// pending; with either value it then forgets the block. Empty for an absent block.
using QMRCancelHandle = std::function<void(bool cancel)>;

// The block runs once on the main thread after delay seconds, unless cancelBlock() came first.
// Handles are used on the main thread.
QMRCancelHandle performCancellableAfterDelay(double delay, std::function<void()> block);
void cancelBlock(const QMRCancelHandle &handle);
