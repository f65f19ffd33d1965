#pragma once

#include "platform/AssociatedValueStore.h"
#include "platform/KeyValueObservable.h"

#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class OperationQueue;
struct OperationQueueState;

// One unit of work for an OperationQueue, shared between the queue and whoever made it.
//
// States: ready-to-run once every dependency has finished (or at once when cancelled), executing
// while the queue runs it, finished at the end; finished is final. A plain operation's work is
// main(), which the queue calls on one of its worker threads; start() runs main() unless the
// operation was cancelled first. A concurrent operation (isConcurrent() true) overrides start(),
// announces executing itself and stays executing until it calls finishExecution(), during start()
// or later, on any thread.
//
// cancel() only sets a flag: work in main() reads isCancelled() (from any thread, e.g. through
// Operation::currentOperation()) and returns early. A cancelled operation that has not started
// ignores its dependencies and finishes at once without running main().
//
// Changes of "isExecuting", "isFinished", "isCancelled" and "isReady" are announced through
// KeyValueObservable on the thread that makes them.
class Operation : public std::enable_shared_from_this<Operation>, public KeyValueObservable, public AssociatedValueStore
{
public:
    static inline const QString kIsExecutingKey = QStringLiteral("isExecuting");
    static inline const QString kIsFinishedKey = QStringLiteral("isFinished");
    static inline const QString kIsCancelledKey = QStringLiteral("isCancelled");
    static inline const QString kIsReadyKey = QStringLiteral("isReady");

    Operation();
    ~Operation() override;

    bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    bool isExecuting() const { return m_executing.load(std::memory_order_acquire); }
    bool isFinished() const { return m_finished.load(std::memory_order_acquire); }
    // Cancelled, or every dependency finished.
    bool isReady() const;
    virtual bool isConcurrent() const { return false; }

    virtual void cancel();

    // Runs the operation on the calling thread (the queue calls it on a worker). Calling it on an
    // operation that is executing or finished does nothing.
    virtual void start();
    // The work of a plain operation; the base does nothing.
    virtual void main() { }

    // This operation becomes ready only after `operation` has finished. Dependencies may cross
    // queues. Adding one after the operation has started has no effect on it. Operations that take
    // part in dependencies must be owned by a std::shared_ptr (std::make_shared).
    void addDependency(const std::shared_ptr<Operation> &operation);
    void removeDependency(const std::shared_ptr<Operation> &operation);
    QList<std::shared_ptr<Operation>> dependencies() const;

    // Runs once on the thread that finishes the operation, after "isFinished" was announced.
    void setCompletionBlock(std::function<void()> block);

    QString name() const;
    void setName(const QString &name);

    // Blocks until the operation has finished. Never call it for an operation that needs the
    // calling thread to finish (one on the main queue, waited for from the main thread).
    void waitUntilFinished();

    // The operation whose start() or main() runs the calling code, or null.
    static Operation *currentOperation();

protected:
    // For concurrent operations: announce the start and the end of the work.
    void beginExecution();
    void finishExecution();

private:
    friend class OperationQueue;
    friend struct OperationQueueState;

    void dependencyDidFinish();

    std::atomic<bool> m_cancelled {false};
    std::atomic<bool> m_executing {false};
    std::atomic<bool> m_finished {false};
    std::atomic<bool> m_started {false}; // start() has begun
    std::atomic<bool> m_dispatched {false}; // picked by its queue to run
    std::atomic<int> m_pendingDependencies {0};

    mutable std::mutex m_mutex;
    std::condition_variable m_finishedCondition;
    std::vector<std::shared_ptr<Operation>> m_dependencies;
    std::vector<std::weak_ptr<Operation>> m_dependents;
    std::function<void()> m_completionBlock;
    QString m_name;
    std::shared_ptr<OperationQueueState> m_queueState; // while in a queue
};
