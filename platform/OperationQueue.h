#pragma once

#include "platform/AssociatedValueStore.h"
#include "platform/KeyValueObservable.h"
#include "platform/Operation.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class BlockOperation;
struct OperationQueueState;

// Runs operations on worker threads, at most maxConcurrentOperationCount() at a time, each once its
// dependencies have finished, in the order they were added among those that are ready.
//
// The main queue (mainQueue()) runs its operations one at a time on the main thread, each on a later
// turn of the main event loop. Every other queue runs them on a process-wide pool of worker threads
// that grows as needed, so operations waiting on each other across queues cannot starve for threads.
//
// Changes of "operations" (an operation added or finished), "maxConcurrentOperationCount", "name" and
// "suspended" are announced through KeyValueObservable, on the thread that makes them.
//
// A queue holds its operations until they finish. Destroying a queue cancels its operations and waits
// for those that are executing; the main queue lives for the whole process.
class OperationQueue : public KeyValueObservable, public AssociatedValueStore
{
public:
    // The width chosen by the system: the number of processors.
    static constexpr int kDefaultMaxConcurrentOperationCount = -1;

    static inline const QString kOperationsKey = QStringLiteral("operations");
    static inline const QString kMaxConcurrentOperationCountKey = QStringLiteral("maxConcurrentOperationCount");
    static inline const QString kNameKey = QStringLiteral("name");
    static inline const QString kSuspendedKey = QStringLiteral("suspended");

    OperationQueue();
    ~OperationQueue() override;

    // The queue of the main thread. Needs a QCoreApplication.
    static OperationQueue *mainQueue();
    // The queue running the calling code: the queue of the current operation; on the main thread
    // outside any operation, the main queue; null on other threads outside any operation.
    static OperationQueue *currentQueue();

    // Queued once; false (and nothing queued) for a null operation, one already in a queue, or one
    // that is executing or finished.
    bool addOperation(const std::shared_ptr<Operation> &operation);
    // Adds each; with wait, returns once all of them have finished.
    void addOperations(const QList<std::shared_ptr<Operation>> &operations, bool waitUntilFinished);
    std::shared_ptr<BlockOperation> addOperationWithBlock(std::function<void()> block);

    // The operations not yet finished, in the order they were added.
    QList<std::shared_ptr<Operation>> operations() const;
    int operationCount() const;

    int maxConcurrentOperationCount() const;
    // Values below 1 other than kDefaultMaxConcurrentOperationCount are taken as 1. Lowering it lets
    // running operations finish; raising it starts waiting ones.
    void setMaxConcurrentOperationCount(int count);

    QString name() const;
    void setName(const QString &name);

    // A suspended queue starts no further operations; running ones go on.
    void setSuspended(bool suspended);

    // Cancels every operation in the queue (running ones see isCancelled(); waiting ones finish at
    // once without running).
    void cancelAllOperations();

    // Blocks until the queue has no operations. Never call it from the main thread for the main queue,
    // nor from an operation of the same queue.
    void waitUntilAllOperationsAreFinished();

private:
    friend struct OperationQueueState;

    explicit OperationQueue(bool mainThread);

    // Shared with the queue's operations, so that a late call from an operation never reaches a
    // queue that has gone.
    std::shared_ptr<OperationQueueState> m_state;
};
