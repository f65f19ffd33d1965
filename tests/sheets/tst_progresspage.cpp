/*
 * Tests the sheet progress page: the width of its operation queue for a processor count, what
 * appearing does to its fields and to the no-idle-sleep power assertion, and how cancel behaves
 * with an empty queue and with a running operation. Each test hands a RecordingProgressPage to a
 * TRVNavigationSheetController over the shown main window made in init(), then drives it through
 * the event loop. RecordingProgressPage counts startProcessing() calls, so a test can tell whether
 * the deferred start has run and when.
 */
#include "PowerAssertionRecorder.h"
#include "SheetTestSupport.h"

#include "app/sheets/TRVNavigationSheetController.h"
#include "app/sheets/TRVSheetProgressViewController.h"
#include "platform/BlockOperation.h"
#include "platform/OperationQueue.h"
#include "utilities/NSOperationMorvath.h"

#include <QLabel>
#include <QPushButton>
#include <QSemaphore>

namespace {

// A page that records the start of processing and the turn it came in.
class RecordingProgressPage : public TRVSheetProgressViewController
{
public:
    // How many times startProcessing() has run; zero right after the sheet begins, because
    // processing starts on a later turn.
    int started = 0;
    void startProcessing() override
    {
        // The base runs first, so the count rises only once its start work is done.
        TRVSheetProgressViewController::startProcessing();
        ++started;
    }
};

} // namespace

class TestProgressPage : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_master = new QMainWindow;
        m_master->resize(800, 600);
        m_master->show();
    }
    void cleanup()
    {
        delete m_master;
        // Lets posted events, such as deferred deletions of the sheet, run before the next test
        // builds a new window.
        spinEventLoop();
    }

    // Four per processor, capped at 16: 3 processors give 12, and 6 give 16 rather than 24.
    void queueWidth_data()
    {
        QTest::addColumn<int>("processors");
        QTest::addColumn<int>("width");
        QTest::newRow("1") << 1 << 4;
        QTest::newRow("2") << 2 << 8;
        QTest::newRow("3") << 3 << 12;
        QTest::newRow("4") << 4 << 16;
        QTest::newRow("6") << 6 << 16;
    }
    void queueWidth()
    {
        QFETCH(int, processors);
        QFETCH(int, width);
        QCOMPARE(TRVSheetProgressViewController::operationQueueWidth(processors), width);
    }

    // Appearing: fields cleared, the assertion named after the bundle's file name, processing on a
    // later turn; the assertion stays held while the error alert is up and is released once after.
    void appearAndAssertionLifetime()
    {
        PowerAssertionRecorder power;
        auto page = std::make_unique<RecordingProgressPage>();
        RecordingProgressPage *pagePtr = page.get();
        // The QPointer turns null once the sheet deletes itself, which the end of the test checks.
        QPointer<TRVNavigationSheetController> sheet = new TRVNavigationSheetController(m_master, std::move(page));
        sheet->beginSheetWithCompletionHandler();
        QCOMPARE(pagePtr->operationQueue()->name(), QStringLiteral("TRVSheetProgressViewController"));
        QCOMPARE(pagePtr->titleField()->text(), QString());
        QCOMPARE(pagePtr->subTitleField()->text(), QString());
        QVERIFY(!pagePtr->detailProgressIndicator()->isVisibleTo(pagePtr->view()));
        // Exactly one assertion is taken when the sheet appears, under the name shown here.
        QCOMPARE(power.taken, QStringList {QStringLiteral("NoIdleSleepAssertion:Trelvane")});
        QCOMPARE(pagePtr->started, 0);
        // One turn of the loop lets the deferred startProcessing() run.
        QCoreApplication::processEvents();
        QTRY_COMPARE(pagePtr->started, 1);

        sheet->registerErrorWithMessage(QStringLiteral("Failed"), QStringLiteral("detail"));
        pagePtr->dismissSheetWithReturnCode(1);
        spinEventLoop();
        // The assertion is still held while the error alert is up, even though the sheet has been
        // dismissed.
        QCOMPARE(power.held(), 1);
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), 1);
        dismissAlert(alerts.first());
        spinEventLoop();
        QVERIFY(!sheet);
        // Released once, after the alert goes, with no second assertion taken.
        QCOMPARE(power.released, 1);
        QCOMPARE(power.taken.size(), 1);
    }

    // Cancel with an empty queue: "Stopping …", an indeterminate bar, the sheet ends with 0 a few
    // turns later; a cancel before the deferred start prevents it.
    void cancelBeforeStart()
    {
        PowerAssertionRecorder power;
        auto page = std::make_unique<RecordingProgressPage>();
        RecordingProgressPage *pagePtr = page.get();
        auto *sheet = new TRVNavigationSheetController(m_master, std::move(page));
        qint64 code = -1;
        int startedAtEnd = -1;
        sheet->beginSheetWithCompletionHandler([&](TRVSheetController *, qint64 c) {
            code = c;
            startedAtEnd = pagePtr->started;
        });
        pagePtr->setProgressIndeterminate(false);
        pagePtr->setProgressRange(0, 2);
        pagePtr->setProgressValue(1.5);
        // The bar works in thousandths: a range of 0..2 and a value of 1.5 read back as 1500.
        QCOMPARE(pagePtr->progressBar()->value(), 1500);
        pagePtr->view()->findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
        QCOMPARE(pagePtr->subTitleField()->text(), QStringLiteral("Stopping \u2026"));
        // Ten characters: "Stopping " plus the single ellipsis character, not three dots.
        QCOMPARE(pagePtr->subTitleField()->text().size(), 10);
        QVERIFY(pagePtr->isProgressIndeterminate());
        // A maximum of 0 is how QProgressBar shows an indeterminate bar.
        QCOMPARE(pagePtr->progressBar()->maximum(), 0);
        QVERIFY(pagePtr->isCancelled());
        // The completion handler is not called from inside the cancel; it comes a few turns later.
        QCOMPARE(code, qint64(-1));
        QTRY_COMPARE(code, qint64(0));
        // The cancel came before the deferred start, so startProcessing() never ran.
        QCOMPARE(startedAtEnd, 0);
        spinEventLoop();
        QCOMPARE(power.released, 1);
    }

    // A running operation holds the sheet up until it has finished; operation names reach the
    // subtitle until the cancel, and never replace "Stopping …" after it.
    void cancelWaitsForOperations()
    {
        auto page = std::make_unique<RecordingProgressPage>();
        RecordingProgressPage *pagePtr = page.get();
        auto *sheet = new TRVNavigationSheetController(m_master, std::move(page));
        qint64 code = -1;
        QString subTitleAtEnd;
        sheet->beginSheetWithCompletionHandler([&](TRVSheetController *, qint64 c) {
            code = c;
            subTitleAtEnd = pagePtr->subTitleField()->text();
        });

        QSemaphore named;
        QSemaphore release;
        auto operation = BlockOperation::blockOperationWithBlock([&] {
            setQmrOperationName(Operation::currentOperation(), QStringLiteral("Reading"));
            named.release();
            release.acquire();
            setQmrOperationName(Operation::currentOperation(), QStringLiteral("Late"));
        });
        pagePtr->operationQueue()->addOperation(operation);
        QVERIFY(named.tryAcquire(1, 120000));
        QTRY_COMPARE(pagePtr->subTitleField()->text(), QStringLiteral("Reading"));

        pagePtr->cancel();
        // Waits long enough to show that the sheet stays up while the operation is still blocked.
        QTest::qWait(100);
        QCOMPARE(code, qint64(-1));
        QVERIFY(sheet->window()->isVisible());
        // Lets the operation set its "Late" name and finish, which frees the sheet to end.
        release.release();
        QTRY_COMPARE(code, qint64(0));
        // The "Late" name arrived after the cancel and did not replace "Stopping …".
        QCOMPARE(subTitleAtEnd, QStringLiteral("Stopping \u2026"));
    }

private:
    QMainWindow *m_master = nullptr;
};

QTEST_MAIN(TestProgressPage)
#include "tst_progresspage.moc"
