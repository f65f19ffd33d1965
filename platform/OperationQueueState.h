#pragma once

#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class Operation;
class OperationQueue;

// The inner state of an OperationQueue, shared with the operations it holds (internal).
struct OperationQueueState : std::enable_shared_from_this<OperationQueueState>
{
    explicit OperationQueueState(bool onMainThread)
        : mainThread(onMainThread)
    {
    }

    // Starts as many ready operations as the width allows.
    void schedule();
    void operationDidFinish(Operation *operation);
    void run(const std::shared_ptr<Operation> &operation);
    int effectiveWidth() const;
    void announce(const QString &key);

    const bool mainThread;
    std::mutex mutex;
    std::condition_variable idle;
    OperationQueue *queue = nullptr; // cleared when the queue goes
    std::vector<std::shared_ptr<Operation>> operations; // not yet finished, in the order added
    int maxConcurrentOperationCount = -1;
    int running = 0;
    int announcing = 0; // announcements to the queue's observers under way
    bool suspended = false;
    QString name;
};
