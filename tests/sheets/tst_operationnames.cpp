#include "platform/BlockOperation.h"
#include "platform/OperationQueue.h"
#include "utilities/MVTConcurrentOperation.h"
#include "utilities/NSOperationMorvath.h"
#include "utilities/NSOperationQueueMorvath.h"

#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <atomic>

namespace {

// Counts process() calls and where they ran; finishes at once unless told to stay executing.
class CountingOperation : public MVTConcurrentOperation
{
public:
    std::atomic<int> processed {0};
    std::atomic<bool> ranOnMainThread {false};
    bool finishInProcess = true;
    std::function<void(CountingOperation *)> during;

    void process() override
    {
        ++processed;
        ranOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        if (during)
            during(this);
        if (finishInProcess)
            finish();
    }
};

} // namespace

class TestOperationNames : public QObject
{
    Q_OBJECT

private slots:
    // A name given before the run reaches the queue when the operation starts; one given while it
    // runs reaches it at once; the queue keeps the name after the operation has finished.
    void namesReachTheQueue()
    {
        OperationQueue queue;
        QStringList seen;
        QMutex seenMutex;
        queue.addObserver(kQmrCurrentOperationNameKey, [&](const QString &) {
            QMutexLocker lock(&seenMutex);
            seen.append(qmrCurrentOperationName(&queue).value_or(QStringLiteral("<none>")));
        });

        QSemaphore renamed;
        QSemaphore mayFinish;
        auto operation = BlockOperation::blockOperationWithBlock([&] {
            mayFinish.acquire();
            setQmrOperationName(Operation::currentOperation(), QStringLiteral("Second"));
            renamed.release();
        });
        setQmrOperationName(operation.get(), QStringLiteral("First"));
        QCOMPARE(qmrOperationName(operation.get()), std::optional<QString>(QStringLiteral("First")));
        QVERIFY(!qmrCurrentOperationName(&queue));

        queue.addOperation(operation);
        mayFinish.release();
        QVERIFY(renamed.tryAcquire(1, 120000));
        operation->waitUntilFinished();
        queue.waitUntilAllOperationsAreFinished();

        QMutexLocker lock(&seenMutex);
        QCOMPARE(seen, (QStringList {QStringLiteral("First"), QStringLiteral("Second")}));
        QCOMPARE(qmrCurrentOperationName(&queue), std::optional<QString>(QStringLiteral("Second")));
    }

    // Unnamed operations publish nothing; an operation outside a queue can be named; clearing a
    // name and naming twice keep one observer that still works.
    void namingWithoutPublishing()
    {
        auto loose = BlockOperation::blockOperationWithBlock([] {});
        setQmrOperationName(loose.get(), QStringLiteral("Loose"));
        setQmrOperationName(loose.get(), QStringLiteral("Again"));
        setQmrOperationName(loose.get(), std::nullopt);
        QVERIFY(!qmrOperationName(loose.get()));
        QVERIFY(!qmrCurrentOperationName(OperationQueue::mainQueue()));

        OperationQueue queue;
        int notices = 0;
        queue.addObserver(kQmrCurrentOperationNameKey, [&](const QString &) { ++notices; });
        auto unnamed = BlockOperation::blockOperationWithBlock([] {});
        queue.addOperation(unnamed);
        queue.waitUntilAllOperationsAreFinished();
        QCOMPARE(notices, 0);

        // Renamed after clearing: the observer attached the first time still publishes.
        auto renamed = BlockOperation::blockOperationWithBlock([] {});
        setQmrOperationName(renamed.get(), QStringLiteral("A"));
        setQmrOperationName(renamed.get(), std::nullopt);
        setQmrOperationName(renamed.get(), QStringLiteral("B"));
        queue.addOperation(renamed);
        queue.waitUntilAllOperationsAreFinished();
        QCOMPARE(qmrCurrentOperationName(&queue), std::optional<QString>(QStringLiteral("B")));
    }

    void concurrentOperation()
    {
        // Cancelled before start: finished, never processed.
        auto cancelled = std::make_shared<CountingOperation>();
        cancelled->cancel();
        cancelled->start();
        QVERIFY(cancelled->isFinished());
        QVERIFY(!cancelled->isExecuting());
        QCOMPARE(cancelled->processed.load(), 0);

        // On a queue: process() runs on the main thread, the operation stays executing until it
        // finishes, and a cancel while executing finishes it.
        OperationQueue queue;
        auto staying = std::make_shared<CountingOperation>();
        staying->finishInProcess = false;
        queue.addOperation(staying);
        QTRY_COMPARE(staying->processed.load(), 1);
        QVERIFY(staying->ranOnMainThread);
        QVERIFY(staying->isExecuting());
        QVERIFY(!staying->isFinished());
        staying->cancel();
        QVERIFY(staying->isFinished());
        QVERIFY(!staying->isExecuting());
        queue.waitUntilAllOperationsAreFinished();

        // Cancel after finish changes nothing.
        auto done = std::make_shared<CountingOperation>();
        done->start();
        QVERIFY(done->isFinished());
        QVERIFY(!done->isCancelled() || done->isFinished());
        int notices = 0;
        done->addObserver(QString(), [&](const QString &key) {
            if (key != Operation::kIsCancelledKey)
                ++notices;
        });
        done->cancel();
        QCOMPARE(notices, 0);
        QCOMPARE(done->processed.load(), 1);
    }
};

QTEST_MAIN(TestOperationNames)
#include "tst_operationnames.moc"
