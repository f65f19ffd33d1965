/*
 * Runs the operations added to an OperationQueue, either one at a time on the main thread or on a
 * shared pool of worker threads. The queue keeps its operations in an OperationQueueState that it
 * shares with them. schedule() marks each ready, undispatched operation as dispatched, up to the
 * queue's width, and hands it on; run() executes it. When an operation finishes,
 * operationDidFinish() removes it, frees its slot, schedules again and announces the change.
 * Waiters sleep on the idle condition until no operation is left and no announcement is under way.
 * The destructor clears the state's queue pointer under the mutex, and every late call checks that
 * pointer before it reaches the queue.
 */
#include "platform/OperationQueue.h"

#include "platform/BlockOperation.h"
#include "platform/OperationQueueState.h"
#include "platform/RunLoop.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <algorithm>

namespace {

// Set by run() for the length of one operation and then restored to what it was before, so
// currentQueue() on that thread names the queue of the operation being run.
thread_local OperationQueue *tCurrentQueue = nullptr;

// Worker threads of every queue but the main one. The pool is wide, so that the width of each queue
// alone limits how many of its operations run, and operations that wait for each other across
// queues do not starve for threads; idle threads expire.
QThreadPool &workerPool()
{
    // Made once, on first use, by a thread-safe static initializer, and never deleted; idle
    // threads go away after 30000 ms, that is 30 seconds.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(512);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

} // namespace

// ---- state ----

int OperationQueueState::effectiveWidth() const
{
    // The main queue always has width 1. The default, -1, becomes the processor count, and any
    // other value is raised to at least 1.
    if (mainThread)
        return 1;
    if (maxConcurrentOperationCount == OperationQueue::kDefaultMaxConcurrentOperationCount)
        return std::max(1, QThread::idealThreadCount());
    return std::max(1, maxConcurrentOperationCount);
}

// Picks operations under the mutex but hands them on only after releasing it, because run() and
// operationDidFinish() take the same mutex.
void OperationQueueState::schedule()
{
    std::vector<std::shared_ptr<Operation>> toRun;
    {
        std::lock_guard locker(mutex);
        // Nothing starts while the queue is suspended; setSuspended(false) calls schedule() again.
        if (suspended)
            return;
        const int width = effectiveWidth();
        // Walks in the order added and skips any operation that is not ready: with width 2 and A
        // not ready, B ready and C ready, B and C start and A waits for a later call.
        for (const auto &operation : operations) {
            if (running >= width)
                break;
            // The dispatched flag stops a later schedule() from starting an operation twice while
            // it is still in the list.
            if (operation->m_dispatched.load(std::memory_order_acquire) || !operation->isReady())
                continue;
            operation->m_dispatched.store(true, std::memory_order_release);
            ++running;
            toRun.push_back(operation);
        }
    }
    for (auto &operation : toRun) {
        // Each task holds the state, so the state outlives the queue for as long as a task is
        // pending or running.
        auto self = shared_from_this();
        if (mainThread) {
            RunLoop::onMainThread([self, operation] { self->run(operation); });
        } else {
            workerPool().start([self, operation] { self->run(operation); });
        }
    }
}

void OperationQueueState::run(const std::shared_ptr<Operation> &operation)
{
    OperationQueue *previousQueue = tCurrentQueue;
    {
        std::lock_guard locker(mutex);
        // Read under the mutex because the destructor clears queue under it.
        tCurrentQueue = queue;
    }
    operation->start();
    // A plain operation has finished when start() returns, also one whose start() was replaced.
    if (!operation->isConcurrent() && !operation->isFinished())
        operation->finishExecution();
    tCurrentQueue = previousQueue;
}

// Looks the operation up by its raw pointer. A pointer that is not in the list, for example a
// second finish call, changes nothing.
void OperationQueueState::operationDidFinish(Operation *operation)
{
    std::shared_ptr<Operation> held; // released after the announcement
    {
        std::lock_guard locker(mutex);
        auto it = std::find_if(operations.begin(), operations.end(),
            [operation](const std::shared_ptr<Operation> &o) { return o.get() == operation; });
        if (it == operations.end())
            return;
        held = *it;
        operations.erase(it);
        // Only a dispatched operation held a running slot. One that finishes before it was
        // dispatched gives none back.
        if (held->m_dispatched.load(std::memory_order_acquire))
            --running;
        // Counted so that waiters, the destructor among them, do not return while announce() may
        // still call into the queue.
        ++announcing;
    }
    // A slot may have been freed, so further ready operations can start.
    schedule();
    announce(OperationQueue::kOperationsKey);
    {
        std::lock_guard locker(mutex);
        --announcing;
    }
    idle.notify_all();
}

// The pointer is copied under the mutex; once the destructor has cleared it, announcements go
// nowhere.
void OperationQueueState::announce(const QString &key)
{
    OperationQueue *target;
    {
        std::lock_guard locker(mutex);
        target = queue;
    }
    if (target)
        target->didChangeValueForKey(key);
}

// ---- queue ----

OperationQueue::OperationQueue()
    : OperationQueue(false)
{
}

OperationQueue::OperationQueue(bool mainThread)
    : m_state(std::make_shared<OperationQueueState>(mainThread))
{
    m_state->queue = this;
    // The default name is the object's address in hexadecimal, after "OperationQueue 0x".
    m_state->name = QStringLiteral("OperationQueue 0x%1").arg(reinterpret_cast<quintptr>(this), 0, 16);
}

// Cancels first so that waiting operations finish. Resuming makes sure no operation stays stuck on
// a suspended queue. The destructor then blocks until the list is empty and no announcement is
// running, and clears the back pointer so that late calls find null.
OperationQueue::~OperationQueue()
{
    cancelAllOperations();
    setSuspended(false);
    {
        std::unique_lock locker(m_state->mutex);
        m_state->idle.wait(locker, [this] { return m_state->operations.empty() && m_state->announcing == 0; });
        m_state->queue = nullptr;
    }
}

// Created once and never deleted, so the main queue lives until the process ends.
OperationQueue *OperationQueue::mainQueue()
{
    static OperationQueue *queue = [] {
        auto *q = new OperationQueue(true);
        q->setName(QStringLiteral("main"));
        return q;
    }();
    return queue;
}

OperationQueue *OperationQueue::currentQueue()
{
    if (tCurrentQueue)
        return tCurrentQueue;
    return RunLoop::isMainThread() ? mainQueue() : nullptr;
}

bool OperationQueue::addOperation(const std::shared_ptr<Operation> &operation)
{
    if (!operation)
        return false;
    {
        // The check and the claim happen under the operation's own mutex, so two queues adding the
        // same operation at once cannot both take it.
        std::lock_guard locker(operation->m_mutex);
        if (operation->m_queueState || operation->m_started.load() || operation->isFinished())
            return false;
        operation->m_queueState = m_state;
    }
    {
        std::lock_guard locker(m_state->mutex);
        m_state->operations.push_back(operation);
    }
    // The "operations" announcement comes before scheduling, so observers hear of the addition
    // before the operation can finish.
    didChangeValueForKey(kOperationsKey);
    m_state->schedule();
    return true;
}

void OperationQueue::addOperations(const QList<std::shared_ptr<Operation>> &operations, bool waitUntilFinished)
{
    for (const auto &operation : operations)
        addOperation(operation);
    if (waitUntilFinished) {
        for (const auto &operation : operations) {
            if (operation)
                operation->waitUntilFinished();
        }
    }
}

std::shared_ptr<BlockOperation> OperationQueue::addOperationWithBlock(std::function<void()> block)
{
    auto operation = BlockOperation::blockOperationWithBlock(std::move(block));
    addOperation(operation);
    return operation;
}

// Returns a copy taken under the mutex; later changes to the queue do not show in it.
QList<std::shared_ptr<Operation>> OperationQueue::operations() const
{
    std::lock_guard locker(m_state->mutex);
    return QList<std::shared_ptr<Operation>>(m_state->operations.begin(), m_state->operations.end());
}

int OperationQueue::operationCount() const
{
    std::lock_guard locker(m_state->mutex);
    return static_cast<int>(m_state->operations.size());
}

int OperationQueue::maxConcurrentOperationCount() const
{
    std::lock_guard locker(m_state->mutex);
    return m_state->maxConcurrentOperationCount;
}

void OperationQueue::setMaxConcurrentOperationCount(int count)
{
    // For example, 0 and -5 become 1, while -1 (the default) is kept. Setting the value it already
    // has announces nothing.
    if (count != kDefaultMaxConcurrentOperationCount && count < 1)
        count = 1;
    {
        std::lock_guard locker(m_state->mutex);
        if (m_state->maxConcurrentOperationCount == count)
            return;
        m_state->maxConcurrentOperationCount = count;
    }
    didChangeValueForKey(kMaxConcurrentOperationCountKey);
    m_state->schedule();
}

QString OperationQueue::name() const
{
    std::lock_guard locker(m_state->mutex);
    return m_state->name;
}

void OperationQueue::setName(const QString &name)
{
    {
        std::lock_guard locker(m_state->mutex);
        m_state->name = name;
    }
    didChangeValueForKey(kNameKey);
}

void OperationQueue::setSuspended(bool suspended)
{
    {
        std::lock_guard locker(m_state->mutex);
        // Setting the state it already has announces nothing and schedules nothing.
        if (m_state->suspended == suspended)
            return;
        m_state->suspended = suspended;
    }
    didChangeValueForKey(kSuspendedKey);
    if (!suspended)
        m_state->schedule();
}

void OperationQueue::cancelAllOperations()
{
    // Iterates over a copy, so cancel() runs without the mutex held; an operation finishing
    // through it can then reach operationDidFinish(), which locks that mutex.
    for (const auto &operation : operations())
        operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    std::unique_lock locker(m_state->mutex);
    m_state->idle.wait(locker, [this] { return m_state->operations.empty() && m_state->announcing == 0; });
}
