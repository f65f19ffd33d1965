/*
 * Runs blocks on the main thread or another thread through queued Qt calls. Delayed blocks can be
 * cancelled through a shared cell that is emptied on first use.
 */
#include "utilities/QMRBlockPerform.h"

#include "platform/RunLoop.h"

void QMRPerformBlockOnMainThreadSync(const std::function<void()> &block)
{
    if (!block)
        return;
    // Without an application object there is no main event loop to post to, so the block runs on
    // the calling thread.
    if (RunLoop::isMainThread() || !QCoreApplication::instance()) {
        block();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), block, Qt::BlockingQueuedConnection);
}

void QMRPerformBlockOnMainQueueSync(const std::function<void()> &block)
{
    QMRPerformBlockOnMainThreadSync(block);
}

void QMRBlockPerformDetail::invokeOnThread(QThread *thread, bool wait, std::function<void()> fn)
{
    if (!thread)
        return;
    // A carrier object living on the thread receives the call; it is posted, so it also waits for a
    // thread whose event loop has not begun yet.
    auto *carrier = new QObject;
    carrier->moveToThread(thread);
    QMetaObject::invokeMethod(
        carrier,
        [carrier, fn = std::move(fn)] {
            fn();
            carrier->deleteLater();
        },
        wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

QMRCancelHandle performCancellableAfterDelay(double delay, std::function<void()> block)
{
    if (!block)
        return {};
    // Copies of the handle and the timer's lambda share this cell, and the first call empties it.
    // After cancelBlock the timer's call finds nothing to run, so the block runs at most once.
    auto cell = std::make_shared<std::function<void()>>(std::move(block));
    QMRCancelHandle handle = [cell](bool cancel) {
        std::function<void()> held = std::move(*cell);
        *cell = nullptr;
        if (!cancel && held)
            held();
    };
    QTimer::singleShot(
        QMRBlockPerformDetail::delayMilliseconds(delay), QCoreApplication::instance(), [handle] { handle(false); });
    return handle;
}

void cancelBlock(const QMRCancelHandle &handle)
{
    if (handle)
        handle(true);
}
