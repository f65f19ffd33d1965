/*
 * Tests the operation queue across its main behaviours: width limits, order on a serial queue,
 * dependencies across queues, cancellation, the current queue and operation, hand-off to the main
 * queue, observers, the rules for adding, suspension, concurrent operations and destruction.
 * Blocks run on worker threads and report through atomics or a Log, whose entries sit behind a
 * mutex. SpinningOperation and DeferredOperation are operations the test steers from outside
 * through their atomic flags. waitFor polls through QTest::qWaitFor, which keeps processing
 * events, so blocks on the main queue can run while a test waits.
 */
#include "platform/BlockOperation.h"
#include "platform/OperationQueue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Records an ordered log from several threads.
struct Log
{
    // Guards entries, since blocks on different worker threads append at the same time.
    QMutex mutex;
    QStringList entries;
    void add(const QString &entry)
    {
        QMutexLocker locker(&mutex);
        entries << entry;
    }
    // Returns a copy taken under the lock, so a comparison sees one consistent snapshot.
    QStringList all()
    {
        QMutexLocker locker(&mutex);
        return entries;
    }
};

// An operation that runs until it is cancelled (or released), reading its flag from the worker.
class SpinningOperation : public Operation
{
public:
    // The test waits on began before cancelling, so the cancellation hits a running main().
    std::atomic<bool> began {false};
    std::atomic<bool> release {false};
    // Set only when the loop ends through cancellation and not through release.
    std::atomic<bool> sawCancel {false};
    void main() override
    {
        began = true;
        while (!release) {
            // Reads the flag through currentOperation() and not through this, so the worker's
            // current operation is exercised as well.
            if (Operation::currentOperation()->isCancelled()) {
                sawCancel = true;
                return;
            }
            // The 1 ms sleep keeps the poll from holding a core while still noticing cancellation
            // quickly.
            std::this_thread::sleep_for(1ms);
        }
    }
};

// Work that starts in start() and ends later on another thread.
class DeferredOperation : public Operation
{
public:
    // The finisher thread captures this, so the destructor joins it before the object goes away.
    std::thread finisher;
    std::atomic<bool> release {false};
    ~DeferredOperation() override
    {
        if (finisher.joinable())
            finisher.join();
    }
    // Because it is concurrent, the queue calls start() and must keep the operation's slot until
    // finishExecution, not merely until start() returns.
    bool isConcurrent() const override { return true; }
    void start() override
    {
        // Marked as executing before the thread is spawned, so isExecuting() is already true when
        // start() returns.
        beginExecution();
        finisher = std::thread([this] {
            while (!release)
                std::this_thread::sleep_for(1ms);
            // Ends on the finisher thread, not on the thread that called start().
            finishExecution();
        });
    }
};

// The default 120000 ms is only an upper bound for slow machines; the wait returns as soon as the
// condition holds.
bool waitFor(const std::function<bool()> &condition, int ms = 120000)
{
    return QTest::qWaitFor(condition, ms);
}

} // namespace

class TestOperationQueue : public QObject
{
    Q_OBJECT
private slots:
    void widthLimitsConcurrency_data();
    void widthLimitsConcurrency();
    void serialQueueKeepsOrder();
    void dependenciesAcrossQueues();
    void cancelAllStopsRunningAndSkipsWaiting();
    void dismissalAfterCancelWaitsForRunningOperation();
    void cancelledOperationIgnoresDependencies();
    void currentQueueAndOperation();
    void mainQueueRunsOnLaterTurn();
    void observersHearStateChangesOnWorker();
    void addRules();
    void suspendedQueueStartsNothing();
    void concurrentOperationHoldsItsSlotUntilFinished();
    void destroyingQueueCancelsAndWaits();
};

void TestOperationQueue::widthLimitsConcurrency_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("expectedPeak");
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("three") << 3 << 3;
    // A width below one acts as one.
    QTest::newRow("below one is one") << 0 << 1;
}

void TestOperationQueue::widthLimitsConcurrency()
{
    QFETCH(int, width);
    QFETCH(int, expectedPeak);
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(width);
    // now counts the blocks inside at once, peak keeps the highest value now reached, and done
    // counts completed blocks.
    std::atomic<int> now {0}, peak {0}, done {0};
    // Each block stays until as many as the width allows have run at once (however slowly their
    // threads start), and a little longer, for a queue that ran more to show it.
    const QDeadlineTimer deadline(120000);
    // Nine blocks are more than the widest row (3), so some must wait for a free slot.
    for (int i = 0; i < 9; ++i) {
        queue.addOperationWithBlock([&] {
            const int n = ++now;
            int p = peak.load();
            // Raises peak to n only if n is larger; a failed exchange reloads p. Example: n=3, p=2
            // swaps and peak becomes 3; n=2, p=3 stops at once.
            while (n > p && !peak.compare_exchange_weak(p, n)) { }
            // With width 3 the early blocks hold their slots until a third arrives. A queue that
            // ran only one at a time would reach the deadline and fail the comparison below.
            while (peak < expectedPeak && !deadline.hasExpired())
                std::this_thread::sleep_for(1ms);
            // The extra hold lets a queue that ran more than the width push peak above
            // expectedPeak.
            std::this_thread::sleep_for(15ms);
            --now;
            ++done;
        });
    }
    queue.waitUntilAllOperationsAreFinished();
    QCOMPARE(done.load(), 9);
    QCOMPARE(peak.load(), expectedPeak);
    // Finished operations leave the queue.
    QCOMPARE(queue.operationCount(), 0);
}

void TestOperationQueue::serialQueueKeepsOrder()
{
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    Log log;
    for (int i = 0; i < 20; ++i)
        queue.addOperationWithBlock([&log, i] { log.add(QString::number(i)); });
    queue.waitUntilAllOperationsAreFinished();
    QStringList expected;
    for (int i = 0; i < 20; ++i)
        expected << QString::number(i);
    QCOMPARE(log.all(), expected);
}

void TestOperationQueue::dependenciesAcrossQueues()
{
    OperationQueue first, second;
    Log log;
    auto a = BlockOperation::blockOperationWithBlock([&] {
        // The delay means that, if b started without waiting for a, "b" would be logged before
        // "a".
        std::this_thread::sleep_for(20ms);
        log.add("a");
    });
    auto b = BlockOperation::blockOperationWithBlock([&] { log.add("b"); });
    auto c = BlockOperation::blockOperationWithBlock([&] { log.add("c"); });
    b->addDependency(a);
    c->addDependency(b);
    QVERIFY(!b->isReady());
    // Added in reverse order and to another queue: the dependencies decide.
    second.addOperation(c);
    second.addOperation(b);
    first.addOperation(a);
    // Waiting on second alone is enough: c ends last and depends, through b, on a in first.
    second.waitUntilAllOperationsAreFinished();
    QCOMPARE(log.all(), QStringList({"a", "b", "c"}));
    // A finished dependency stays in the list; finishing does not remove it.
    QCOMPARE(b->dependencies().size(), 1);

    // A dependency that has already finished does not hold anything back; a removed one neither.
    auto d = BlockOperation::blockOperationWithBlock([&] { log.add("d"); });
    d->addDependency(a);
    QVERIFY(d->isReady());
    // A plain Operation that is never queued, so it never finishes.
    auto never = std::make_shared<Operation>();
    auto e = BlockOperation::blockOperationWithBlock([&] { log.add("e"); });
    e->addDependency(never);
    QVERIFY(!e->isReady());
    e->removeDependency(never);
    QVERIFY(e->isReady());
    // The true argument waits until both are done, which is why isFinished() is checked right
    // after.
    first.addOperations({d, e}, true);
    QVERIFY(d->isFinished() && e->isFinished());
}

void TestOperationQueue::cancelAllStopsRunningAndSkipsWaiting()
{
    OperationQueue queue;
    // Width 1 keeps waiting from starting while spinning holds the only slot.
    queue.setMaxConcurrentOperationCount(1);
    auto spinning = std::make_shared<SpinningOperation>();
    std::atomic<bool> waitingRan {false};
    queue.addOperation(spinning);
    auto waiting = queue.addOperationWithBlock([&] { waitingRan = true; });
    QVERIFY(waitFor([&] { return spinning->began.load(); }));
    // The running and the waiting operation both count, and the earliest added comes first.
    QCOMPARE(queue.operationCount(), 2);
    QCOMPARE(queue.operations().front(), std::static_pointer_cast<Operation>(spinning));

    // spinning stops when it sees the cancel; waiting is cancelled before it starts, so it
    // finishes without running its block.
    queue.cancelAllOperations();
    queue.waitUntilAllOperationsAreFinished();
    QVERIFY(spinning->sawCancel);
    QVERIFY(spinning->isCancelled() && spinning->isFinished() && !spinning->isExecuting());
    QVERIFY(waiting->isCancelled() && waiting->isFinished());
    QVERIFY(!waitingRan);
}

// The pattern of a progress page's cancel: cancel everything, then run a block once every operation
// that was in the queue has finished.
void TestOperationQueue::dismissalAfterCancelWaitsForRunningOperation()
{
    OperationQueue queue;
    // A wide queue, so only dependencies can hold dismissal back, not the width.
    queue.setMaxConcurrentOperationCount(8);
    std::atomic<bool> began {false}, workDone {false};
    auto slow = queue.addOperationWithBlock([&] {
        began = true;
        std::this_thread::sleep_for(40ms); // notices its cancellation only late
        workDone = true;
    });
    QVERIFY(waitFor([&] { return began.load(); }));
    queue.cancelAllOperations();
    std::atomic<bool> dismissedEarly {false}, dismissed {false};
    auto dismissal = BlockOperation::blockOperationWithBlock([&] {
        dismissedEarly = !workDone;
        dismissed = true;
    });
    // slow is cancelled but still running and still listed, so dismissal depends on it and must
    // wait for its work to end.
    for (const auto &operation : queue.operations())
        dismissal->addDependency(operation);
    queue.addOperation(dismissal);
    QVERIFY(waitFor([&] { return dismissed.load(); }));
    QVERIFY(!dismissedEarly);
    QVERIFY(slow->isCancelled());

    // With an empty queue the block runs at once.
    std::atomic<bool> ranAlone {false};
    queue.addOperationWithBlock([&] { ranAlone = true; });
    QVERIFY(waitFor([&] { return ranAlone.load(); }));
}

void TestOperationQueue::cancelledOperationIgnoresDependencies()
{
    OperationQueue queue;
    auto never = std::make_shared<Operation>(); // never queued, never finishes
    std::atomic<bool> ran {false};
    auto dependent = BlockOperation::blockOperationWithBlock([&] { ran = true; });
    dependent->addDependency(never);
    queue.addOperation(dependent);
    // Gives the queue time to start dependent wrongly while never is unfinished.
    QTest::qWait(20);
    QVERIFY(!dependent->isFinished());
    // Cancelling makes dependent ready despite its unfinished dependency, so it finishes without
    // running its block.
    dependent->cancel();
    dependent->waitUntilFinished();
    QVERIFY(!ran);
    QVERIFY(dependent->isReady());
}

void TestOperationQueue::currentQueueAndOperation()
{
    OperationQueue queue;
    queue.setName("TRVConvertSheetViewController");
    QString seenName;
    OperationQueue *seenQueue = nullptr;
    Operation *seenOperation = nullptr;
    auto operation = queue.addOperationWithBlock([&] {
        seenQueue = OperationQueue::currentQueue();
        seenName = seenQueue ? seenQueue->name() : QString();
        seenOperation = Operation::currentOperation();
    });
    operation->waitUntilFinished();
    QCOMPARE(seenQueue, &queue);
    QCOMPARE(seenName, QString("TRVConvertSheetViewController"));
    QCOMPARE(seenOperation, operation.get());

    // On the test's own thread the current queue is the main queue, and no operation is current.
    QCOMPARE(OperationQueue::currentQueue(), OperationQueue::mainQueue());
    QCOMPARE(Operation::currentOperation(), nullptr);
    // Starts as a non-null marker, so the comparison proves that currentQueue() wrote nullptr on a
    // thread no queue runs.
    OperationQueue *onPlainThread = reinterpret_cast<OperationQueue *>(1);
    std::thread([&] { onPlainThread = OperationQueue::currentQueue(); }).join();
    QCOMPARE(onPlainThread, nullptr);
}

void TestOperationQueue::mainQueueRunsOnLaterTurn()
{
    OperationQueue *main = OperationQueue::mainQueue();
    bool ran = false;
    bool onMain = false;
    OperationQueue *current = nullptr;
    main->addOperationWithBlock([&] {
        ran = true;
        onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        current = OperationQueue::currentQueue();
    });
    // Adding to the main queue does not run the block at once; it runs when waitFor processes
    // events.
    QVERIFY(!ran);
    QVERIFY(waitFor([&] { return ran; }));
    QVERIFY(onMain);
    QCOMPARE(current, main);

    // Handed over from a worker, as the progress page's dismissal does.
    OperationQueue queue;
    std::atomic<bool> handed {false};
    queue.addOperationWithBlock([&] {
        // The block added from the worker sets handed only when it runs on the application's
        // thread.
        main->addOperationWithBlock(
            [&] { handed = QThread::currentThread() == QCoreApplication::instance()->thread(); });
    });
    QVERIFY(waitFor([&] { return handed.load(); }));
}

void TestOperationQueue::observersHearStateChangesOnWorker()
{
    OperationQueue queue;
    auto operation = BlockOperation::blockOperationWithBlock([] {});
    Log log;
    QThread *mainThread = QThread::currentThread();
    // Logs the key, the executing state and the thread. The expected log shows both changes are
    // announced on the worker, before isFinished.
    operation->addObserver(Operation::kIsExecutingKey, [&](const QString &key) {
        log.add(key + (operation->isExecuting() ? " on" : " off")
            + (QThread::currentThread() == mainThread ? " main" : " worker"));
    });
    operation->addObserver(Operation::kIsFinishedKey, [&](const QString &key) { log.add(key); });
    std::atomic<int> operationsNotices {0};
    auto token = queue.addObserver(OperationQueue::kOperationsKey, [&](const QString &) { ++operationsNotices; });
    std::atomic<bool> completed {false};
    // The completion block already sees isFinished() as true.
    operation->setCompletionBlock([&] { completed = operation->isFinished(); });
    queue.addOperation(operation);
    queue.waitUntilAllOperationsAreFinished();
    QCOMPARE(log.all(), QStringList({"isExecuting on worker", "isExecuting off worker", "isFinished"}));
    QVERIFY(completed);
    // One notice when the operation is added and one when it finishes.
    QCOMPARE(operationsNotices.load(), 2); // added, finished
    queue.removeObserver(token);
    queue.addOperationWithBlock([] {});
    queue.waitUntilAllOperationsAreFinished();
    // After removeObserver the count stays at 2.
    QCOMPARE(operationsNotices.load(), 2);
}

void TestOperationQueue::addRules()
{
    OperationQueue first, second;
    // Suspension keeps the operation queued, so the next adds meet it as pending, not finished.
    first.setSuspended(true);
    auto operation = BlockOperation::blockOperationWithBlock([] {});
    QVERIFY(first.addOperation(operation));
    QVERIFY(!first.addOperation(operation));
    QVERIFY(!second.addOperation(operation));
    QVERIFY(!first.addOperation(nullptr));
    first.setSuspended(false);
    first.waitUntilAllOperationsAreFinished();
    // A finished operation cannot be added again, not even to another queue.
    QVERIFY(!second.addOperation(operation)); // finished
    QCOMPARE(first.maxConcurrentOperationCount(), OperationQueue::kDefaultMaxConcurrentOperationCount);
}

void TestOperationQueue::suspendedQueueStartsNothing()
{
    OperationQueue queue;
    queue.setSuspended(true);
    std::atomic<bool> ran {false};
    queue.addOperationWithBlock([&] { ran = true; });
    // Gives a suspended queue time in which it would wrongly start the block.
    QTest::qWait(20);
    QVERIFY(!ran);
    QCOMPARE(queue.operationCount(), 1);
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    QVERIFY(ran);
}

void TestOperationQueue::concurrentOperationHoldsItsSlotUntilFinished()
{
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    auto deferred = std::make_shared<DeferredOperation>();
    std::atomic<bool> nextRan {false};
    queue.addOperation(deferred);
    queue.addOperationWithBlock([&] { nextRan = true; });
    QVERIFY(waitFor([&] { return deferred->isExecuting(); }));
    // In this window nextRan would become true if the slot were freed when start() returned.
    QTest::qWait(20);
    QVERIFY(!nextRan);
    // Lets the finisher thread call finishExecution, which frees the slot for the next block.
    deferred->release = true;
    queue.waitUntilAllOperationsAreFinished();
    QVERIFY(nextRan);
    QVERIFY(deferred->isFinished() && !deferred->isExecuting());
}

void TestOperationQueue::destroyingQueueCancelsAndWaits()
{
    auto spinning = std::make_shared<SpinningOperation>();
    {
        OperationQueue queue;
        queue.addOperation(spinning);
        QVERIFY(waitFor([&] { return spinning->began.load(); }));
    }
    QVERIFY(spinning->isFinished());
    QVERIFY(spinning->sawCancel);
}

// Creates a QCoreApplication, which the main queue and the event processing in waitFor need.
QTEST_GUILESS_MAIN(TestOperationQueue)
#include "tst_operationqueue.moc"
