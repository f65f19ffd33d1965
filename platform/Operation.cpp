/*
 * Runs the operation state machine with atomic flags for state and a mutex for the dependency
 * lists, completion block, name and queue link. finishExecution() acts only once: under the lock
 * it detaches the dependents, completion block and queue, then announces the state, runs the
 * completion block, notifies each live dependent and finally tells the queue. A dependent becomes
 * ready when its pending count reaches zero or it is cancelled, and then asks its queue to
 * schedule.
 */
#include "platform/Operation.h"

#include "platform/OperationQueueState.h"

#include <algorithm>

namespace {
// This is the innermost running operation on this thread; start() saves and restores the previous
// one so that nested starts unwind correctly.
thread_local Operation *tCurrentOperation = nullptr;
}

Operation::Operation() = default;
Operation::~Operation() = default;

bool Operation::isReady() const
{
    return isCancelled() || m_pendingDependencies.load(std::memory_order_acquire) == 0;
}

void Operation::cancel()
{
    // The exchange makes cancel idempotent, so only the first call announces anything.
    if (m_cancelled.exchange(true, std::memory_order_acq_rel))
        return;
    didChangeValueForKey(kIsCancelledKey);
    if (m_started.load(std::memory_order_acquire))
        return;
    // With dependencies pending, cancelling flips isReady from false to true, so it is announced;
    // with none pending, the operation was already ready.
    if (m_pendingDependencies.load(std::memory_order_acquire) != 0)
        didChangeValueForKey(kIsReadyKey);
    std::shared_ptr<OperationQueueState> state;
    {
        std::lock_guard locker(m_mutex);
        state = m_queueState;
    }
    if (state)
        state->schedule();
}

void Operation::start()
{
    if (m_started.exchange(true, std::memory_order_acq_rel) || isFinished())
        return;
    Operation *previous = tCurrentOperation;
    tCurrentOperation = this;
    // A cancelled operation skips main() but still finishes, so its dependents and its queue are
    // released.
    if (!isCancelled()) {
        beginExecution();
        main();
    }
    tCurrentOperation = previous;
    finishExecution();
}

void Operation::beginExecution()
{
    m_started.store(true, std::memory_order_release);
    if (m_executing.exchange(true, std::memory_order_acq_rel))
        return;
    didChangeValueForKey(kIsExecutingKey);
}

void Operation::finishExecution()
{
    const std::shared_ptr<Operation> self = weak_from_this().lock(); // may be the last owner's turn
    std::vector<std::weak_ptr<Operation>> dependents;
    std::function<void()> completion;
    std::shared_ptr<OperationQueueState> state;
    {
        std::lock_guard locker(m_mutex);
        // Finishing happens once; a second call returns without announcing anything.
        if (m_finished.load(std::memory_order_acquire))
            return;
        m_started.store(true, std::memory_order_release);
        m_finished.store(true, std::memory_order_release);
        dependents.swap(m_dependents);
        completion = std::move(m_completionBlock);
        m_completionBlock = nullptr;
        state = std::move(m_queueState);
        m_queueState.reset();
    }
    // Wakes waitUntilFinished() callers, whose predicate is checked under m_mutex, where
    // m_finished was just set.
    m_finishedCondition.notify_all();
    if (m_executing.exchange(false, std::memory_order_acq_rel))
        didChangeValueForKey(kIsExecutingKey);
    didChangeValueForKey(kIsFinishedKey);
    if (completion)
        completion();
    for (const auto &weak : dependents) {
        if (auto dependent = weak.lock())
            dependent->dependencyDidFinish();
    }
    if (state)
        state->operationDidFinish(this);
}

void Operation::dependencyDidFinish()
{
    // Only the call that takes the count from 1 to 0 goes on: with 2 pending, the first finish
    // leaves 1 and returns here.
    if (m_pendingDependencies.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (!isCancelled())
        didChangeValueForKey(kIsReadyKey);
    std::shared_ptr<OperationQueueState> state;
    {
        std::lock_guard locker(m_mutex);
        state = m_queueState;
    }
    if (state)
        state->schedule();
}

void Operation::addDependency(const std::shared_ptr<Operation> &operation)
{
    if (!operation || operation.get() == this)
        return;
    {
        std::lock_guard locker(m_mutex);
        if (std::find(m_dependencies.begin(), m_dependencies.end(), operation) != m_dependencies.end())
            return;
        m_dependencies.push_back(operation);
    }
    std::lock_guard locker(operation->m_mutex);
    // This is checked under the dependency's lock, which finishExecution() holds while setting
    // finished, so the dependency is either counted and later notified, or not counted at all.
    if (!operation->isFinished()) {
        operation->m_dependents.push_back(weak_from_this());
        m_pendingDependencies.fetch_add(1, std::memory_order_acq_rel);
    }
}

void Operation::removeDependency(const std::shared_ptr<Operation> &operation)
{
    if (!operation)
        return;
    {
        std::lock_guard locker(m_mutex);
        auto it = std::find(m_dependencies.begin(), m_dependencies.end(), operation);
        if (it == m_dependencies.end())
            return;
        m_dependencies.erase(it);
    }
    bool wasPending = false;
    {
        std::lock_guard locker(operation->m_mutex);
        auto &dependents = operation->m_dependents;
        // A dependent still registered means the dependency had not finished, so its pending count
        // is given back through dependencyDidFinish(), which may make this operation ready.
        auto it = std::find_if(dependents.begin(), dependents.end(), [this](const std::weak_ptr<Operation> &weak) {
            auto dependent = weak.lock();
            return dependent.get() == this;
        });
        if (it != dependents.end()) {
            dependents.erase(it);
            wasPending = true;
        }
    }
    if (wasPending)
        dependencyDidFinish();
}

QList<std::shared_ptr<Operation>> Operation::dependencies() const
{
    std::lock_guard locker(m_mutex);
    return QList<std::shared_ptr<Operation>>(m_dependencies.begin(), m_dependencies.end());
}

void Operation::setCompletionBlock(std::function<void()> block)
{
    std::lock_guard locker(m_mutex);
    m_completionBlock = std::move(block);
}

QString Operation::name() const
{
    std::lock_guard locker(m_mutex);
    return m_name;
}

void Operation::setName(const QString &name)
{
    {
        std::lock_guard locker(m_mutex);
        m_name = name;
    }
    didChangeValueForKey(QStringLiteral("name"));
}

void Operation::waitUntilFinished()
{
    std::unique_lock locker(m_mutex);
    // The predicate guards against spurious wakeups and against a finish that came before the
    // wait.
    m_finishedCondition.wait(locker, [this] { return isFinished(); });
}

Operation *Operation::currentOperation()
{
    return tCurrentOperation;
}
