/*
 * Tests the block-running helpers. Synchronous runs on the main thread are started from the main
 * thread itself and from a worker thread. Delayed runs are tied to a receiver: a QObject receiver
 * drops the block once it is deleted, and a shared pointer keeps its target alive until the block
 * runs. The tests also cover runs on a given thread with and without waiting, cancellable delayed
 * blocks, and values attached to objects under keys compared by address. Delayed blocks only run
 * while this thread turns its event loop, so those cases wait with QTest::qWaitFor.
 */
#include "platform/Operation.h"
#include "utilities/QMRAssociatedObjects.h"
#include "utilities/QMRBlockPerform.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

class TestBlockPerform : public QObject
{
    Q_OBJECT
private slots:
    void mainThreadSyncRunsAtOnceOnMain();
    void mainThreadSyncFromWorkerWaits();
    void afterDelayRunsOnLaterTurnWithReceiver();
    void afterDelayKeepsSharedReceiverAndDropsDeletedObject();
    void performOnThreadRunsThere();
    void cancellableBlock();
    void associatedValues();
};

void TestBlockPerform::mainThreadSyncRunsAtOnceOnMain()
{
    bool ran = false;
    // Called on the main thread, the block must run before the call returns, so ran is already
    // true on the next line without any event processing.
    QMRPerformBlockOnMainThreadSync([&] { ran = true; });
    QVERIFY(ran);
}

void TestBlockPerform::mainThreadSyncFromWorkerWaits()
{
    std::atomic<bool> ranOnMain {false}, returnedAfterRun {false};
    QThread *mainThread = QThread::currentThread();
    std::thread worker([&] {
        // The worker cannot turn the main event loop, so the sync call must hand the block over
        // and block until it has finished there.
        QMRPerformBlockOnMainThreadSync([&] { ranOnMain = QThread::currentThread() == mainThread; });
        // Read only after the sync call has returned, so true here means the block ran on the main
        // thread before the worker went on.
        returnedAfterRun = ranOnMain.load();
    });
    // This wait turns the main thread's events, which is what lets the worker's block run at all;
    // joining first would leave both threads waiting on each other.
    QVERIFY(QTest::qWaitFor([&] { return returnedAfterRun.load(); }, 120000));
    worker.join();
}

void TestBlockPerform::afterDelayRunsOnLaterTurnWithReceiver()
{
    QObject receiver;
    QObject *seen = nullptr;
    // A delay of 0 still defers: the block must not run inside performAfterDelay, only on a later
    // turn, and it receives the receiver pointer.
    performAfterDelay<QObject>(&receiver, 0, [&](QObject *r) { seen = r; });
    QCOMPARE(seen, nullptr);
    QVERIFY(QTest::qWaitFor([&] { return seen != nullptr; }, 120000));
    QCOMPARE(seen, &receiver);

    // 0.05 s: done once the delay has passed, never before (however late this thread comes to
    // turn its event loop).
    QElapsedTimer clock;
    clock.start();
    // -1 marks "not run yet", since elapsed() never returns a negative value.
    qint64 ranAfterMs = -1;
    performAfterDelay<QObject>(&receiver, 0.05, [&](QObject *) { ranAfterMs = clock.elapsed(); });
    // One turn right away gives a block that ignored its delay the chance to run early, which the
    // check against 50 below would catch.
    QCoreApplication::processEvents();
    QVERIFY(QTest::qWaitFor([&] { return ranAfterMs >= 0; }, 120000));
    QVERIFY2(ranAfterMs >= 50, qPrintable(QString::number(ranAfterMs)));
}

void TestBlockPerform::afterDelayKeepsSharedReceiverAndDropsDeletedObject()
{
    struct Payload
    {
        int value = 7;
    };
    int seen = 0;
    {
        auto payload = std::make_shared<Payload>();
        // The shared_ptr overload keeps the payload alive until the block runs, so p is still
        // valid after the scope below has dropped the caller's reference.
        performAfterDelay<Payload>(payload, 0, [&](Payload *p) { seen = p->value; });
    } // the caller's last reference is gone
    QVERIFY(QTest::qWaitFor([&] { return seen == 7; }, 120000));

    bool ran = false;
    auto *doomed = new QObject;
    // A QObject receiver is not kept alive: deleting it before the loop turns must drop the
    // pending block.
    performAfterDelay<QObject>(doomed, 0, [&](QObject *) { ran = true; });
    delete doomed;
    // 20 ms of event processing is ample for a zero-delay block to have run, had it not been
    // dropped.
    QTest::qWait(20);
    QVERIFY(!ran);
}

void TestBlockPerform::performOnThreadRunsThere()
{
    QThread thread;
    thread.start();
    auto receiver = std::make_shared<int>(3);
    QThread *seenThread = nullptr;
    // true asks to wait until the block has run on the target thread, so seenThread is already set
    // on the next line.
    performOnThread<int>(receiver, &thread, true, [&](int *) { seenThread = QThread::currentThread(); });
    QCOMPARE(seenThread, &thread); // waited
    bool atOnce = false;
    // The caller is already on the main thread, so even with false (no waiting) the block runs
    // before the call returns.
    performOnMainThreadWait<int>(receiver, false, [&](int *) { atOnce = true; });
    QVERIFY(atOnce); // already on the main thread
    // quit and wait before the QThread goes out of scope.
    thread.quit();
    thread.wait();
}

void TestBlockPerform::cancellableBlock()
{
    int runs = 0;
    // Cancelled before its 10 ms have passed, so this block must never run.
    QMRCancelHandle cancelled = performCancellableAfterDelay(0.01, [&] { ++runs; });
    cancelBlock(cancelled);
    QMRCancelHandle ran = performCancellableAfterDelay(0, [&] { ++runs; });
    QVERIFY(QTest::qWaitFor([&] { return runs == 1; }, 120000));
    // The extra 30 ms outlasts the cancelled block's 10 ms delay, so a run that ignored the cancel
    // would show up as runs == 2.
    QTest::qWait(30);
    QCOMPARE(runs, 1); // the cancelled one never ran
    cancelBlock(ran); // after it ran: nothing
    // Calling the handle directly does nothing, because running emptied the cell it holds the
    // block in.
    ran(false); // the cell is empty: it does not run twice
    // A default-constructed handle may be cancelled with no effect.
    cancelBlock({});
    QCOMPARE(runs, 1);
    // A null block yields an empty handle.
    QVERIFY(!performCancellableAfterDelay(0, nullptr));
}

void TestBlockPerform::associatedValues()
{
    static const char keyA[] = "key";
    static const char keyB[] = "key"; // same text, another key
    // Keys are compared by address, not by text; this check makes sure the two arrays really are
    // distinct objects, so the lookup with keyB means something.
    QVERIFY(static_cast<const void *>(keyA) != static_cast<const void *>(keyB));

    Operation operation;
    qmr_setAssociatedValue(&operation, QString("name"), keyA);
    QVERIFY(!qmr_associatedValueForKey(&operation, keyB).has_value());
    QCOMPARE(std::any_cast<QString>(qmr_associatedValueForKey(&operation, keyA)), QString("name"));
    // Storing an empty std::any removes the value for that key.
    qmr_setAssociatedValue(&operation, std::any(), keyA);
    QVERIFY(!qmr_associatedValueForKey(&operation, keyA).has_value());

    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    auto *object = new QObject;
    // The std::any holds a copy of the shared_ptr, and that copy is a strong reference, as the
    // watch on the next lines shows.
    qmr_setAssociatedValue(object, held, keyA);
    held.reset();
    QVERIFY(!watch.expired()); // held strongly
    QCOMPARE(*std::any_cast<std::shared_ptr<int>>(qmr_associatedValueForKey(object, keyA)), 1);
    // Deleting the object releases its associated values, and with them the last reference to the
    // int.
    delete object;
    QVERIFY(watch.expired()); // freed with its object
}

QTEST_GUILESS_MAIN(TestBlockPerform)
#include "tst_blockperform.moc"
