/*
 * Runs process() on the main thread from start(), waiting for it, then keeps the operation
 * executing until finish() or cancel() ends it.
 */
#include "utilities/MVTConcurrentOperation.h"

#include "utilities/QMRBlockPerform.h"

void MVTConcurrentOperation::start()
{
    if (isExecuting() || isFinished())
        return;
    // A cancelled operation finishes without running process().
    if (isCancelled()) {
        finishExecution();
        return;
    }
    beginExecution();
    QMRPerformBlockOnMainThreadSync([this] { process(); });
}

void MVTConcurrentOperation::finish()
{
    finishExecution();
}

void MVTConcurrentOperation::cancel()
{
    Operation::cancel();
    if (isExecuting())
        finish();
}
