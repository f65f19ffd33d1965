/*
 * Tests TRVSheetController: the code a sheet ends with, how the errors it collected are shown (one
 * error as an alert, several as a list sheet), the undo group around the changes made during the
 * sheet, and when the controller deletes itself. init() gives each test a shown main window whose
 * undo stack is attached through WindowUndoStack, plus an int that SetValueCommand changes, so a
 * test can check by value whether the group was kept or reverted. errorList() finds the visible
 * errors list, if any, through the controller attached to each dialog window. cleanup() deletes
 * the window and spins the loop so that deferred deletions end before the next test.
 */
#include "SheetTestSupport.h"

#include "app/sheets/MVTErrorMessageCell.h"
#include "app/sheets/TRVSheetController.h"
#include "app/sheets/TRVSheetErrorsController.h"
#include "platform/ErrorPresenter.h"
#include "platform/SystemLog.h"
#include "platform/WindowUndoStack.h"

#include <QFile>
#include <QTemporaryDir>

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>

#include <thread>

class TestSheetController : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_master = new QMainWindow;
        m_master->resize(800, 600);
        m_stack = new QUndoStack(m_master);
        WindowUndoStack::setUndoStack(m_master, m_stack);
        m_master->show();
        m_value = 0;
    }
    void cleanup()
    {
        delete m_master;
        spinEventLoop();
    }

    void endsWithCode_data()
    {
        QTest::addColumn<qint64>("code");
        QTest::addColumn<int>("errorCount");
        QTest::addColumn<bool>("alert");
        QTest::addColumn<int>("listRows");
        QTest::addColumn<bool>("reverted");
        // Code 1 with one error gives an alert, and with three errors a list of three rows; code 0
        // reverts the changes and shows nothing; code 2 shows nothing and keeps the changes.
        QTest::newRow("ok, no errors") << qint64(1) << 0 << false << 0 << false;
        QTest::newRow("ok, one error") << qint64(1) << 1 << true << 0 << false;
        QTest::newRow("ok, three errors") << qint64(1) << 3 << false << 3 << false;
        QTest::newRow("cancel, two errors") << qint64(0) << 2 << false << 0 << true;
        QTest::newRow("code 2, one error") << qint64(2) << 1 << false << 0 << false;
    }
    // The return code decides what is shown, whether the undo group stays, and when the
    // controller goes away.
    void endsWithCode()
    {
        QFETCH(qint64, code);
        QFETCH(int, errorCount);
        QFETCH(bool, alert);
        QFETCH(int, listRows);
        QFETCH(bool, reverted);

        QPointer<TRVSheetController> sheet = new TRVSheetController(m_master);
        QList<qint64> handled;
        bool errorsShownWhenHandled = false;
        sheet->beginSheetWithCompletionHandler([&](TRVSheetController *s, qint64 c) {
            QCOMPARE(s, sheet.data());
            handled.append(c);
            errorsShownWhenHandled = !visibleAlerts(m_master).isEmpty() || errorList();
        });
        QVERIFY(sheet->window()->isVisible());
        QCOMPARE(sheet->window()->windowModality(), Qt::WindowModal);

        // Both pushes fall inside the group the sheet opened, so together they make one step: 0
        // after revert, 7 when kept.
        m_stack->push(new SetValueCommand(&m_value, 5));
        m_stack->push(new SetValueCommand(&m_value, 7));
        // Registered from other threads as the work of a sheet may.
        std::vector<std::thread> threads;
        for (int i = 0; i < errorCount; ++i) {
            // Each thread is joined before the next starts, so the errors arrive in order 0, 1, 2
            // and match the row order checked later; error 1 has no detail.
            threads.emplace_back([&sheet, i] {
                sheet->registerErrorWithMessage(QStringLiteral("Message %1").arg(i),
                    i == 1 ? std::nullopt : std::optional<QString>(QStringLiteral("Detail %1").arg(i)));
            });
            threads.back().join();
        }

        sheet->dismissSheetWithReturnCode(code);
        QCOMPARE(handled, QList<qint64> {code});
        QCOMPARE(errorsShownWhenHandled, alert || listRows > 0);
        QVERIFY(!sheet->window()->isVisible());
        // A cancel reverts the group at dismiss time, before any event loop turn.
        QCOMPARE(m_value, reverted ? 0 : 7);

        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), alert ? 1 : 0);
        TRVSheetErrorsController *list = errorList();
        QCOMPARE(list != nullptr, listRows > 0);

        if (alert) {
            QMessageBox *box = alerts.first();
            QCOMPARE(box->text(), QStringLiteral("Message 0"));
            QCOMPARE(box->informativeText(), QStringLiteral("Detail 0"));
            QCOMPARE(box->icon(), QMessageBox::Critical);
            QCOMPARE(box->buttons().size(), 1);
            QCOMPARE(box->buttons().first()->text(), QStringLiteral("OK"));
            QCOMPARE(box->windowModality(), Qt::WindowModal);
            // The alert holds the controller alive until it is dismissed.
            QVERIFY(sheet); // kept alive by the alert
            dismissAlert(box);
        }
        if (list) {
            auto *model = list->tableView()->model();
            QCOMPARE(model->rowCount(), listRows);
            auto *cell = qobject_cast<MVTErrorMessageCell *>(list->tableView()->itemDelegate());
            QVERIFY(cell);
            for (int row = 0; row < listRows; ++row) {
                const QModelIndex index = model->index(row, 0);
                QCOMPARE(index.data().toString(), QStringLiteral("Message %1").arg(row));
                QVERIFY(!(index.flags() & Qt::ItemIsSelectable));
                // The list fills its one shared delegate cell per row, so detailString() is read
                // right after the cell has been set up for that row.
                list->tableViewWillDisplayCell(cell, row);
                QCOMPARE(cell->detailString(),
                    row == 1 ? std::nullopt : std::optional<QString>(QStringLiteral("Detail %1").arg(row)));
            }
            QVERIFY(sheet);
            list->window()->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        }
        spinEventLoop();
        // Once the alert or list is gone, the controller has deleted itself.
        QVERIFY(!sheet);
        QVERIFY(!errorList());

        // Both changes are one step, or gone without a step to redo.
        QCOMPARE(m_stack->count(), reverted ? 0 : 1);
        // A reverted group leaves no redo step behind.
        QVERIFY(!m_stack->canRedo());
        if (!reverted) {
            m_stack->undo();
            QCOMPARE(m_value, 0);
        }
    }

    // A group in which nothing was recorded leaves no empty step in the history.
    void emptyGroupLeavesNoStep()
    {
        m_stack->push(new SetValueCommand(&m_value, 3));
        auto *sheet = new TRVSheetController(m_master);
        sheet->beginSheetWithCompletionHandler();
        sheet->dismissSheetWithReturnCode(1);
        // The empty group added no step: the count and index still show only the earlier change.
        QCOMPARE(m_stack->count(), 1);
        QCOMPARE(m_stack->index(), 1);
        m_stack->undo();
        QCOMPARE(m_value, 0);
    }

    // Errors registered before the window was loaded are shown; ending twice ends once.
    void earlyErrorsAndSecondEnd()
    {
        QPointer<TRVSheetController> sheet = new TRVSheetController(m_master);
        sheet->registerErrorWithMessage(QStringLiteral("Early"), QStringLiteral("before loading"));
        // Registering an error does not load the window.
        QVERIFY(!sheet->isWindowLoaded());
        int handled = 0;
        sheet->beginSheetWithCompletionHandler([&](TRVSheetController *, qint64) { ++handled; });
        m_stack->push(new SetValueCommand(&m_value, 9));
        sheet->dismissSheetWithReturnCode(1);
        // The second dismiss is ignored: the handler runs once, and code 0 does not revert the
        // group kept by code 1.
        sheet->dismissSheetWithReturnCode(0);
        QCOMPARE(handled, 1);
        QCOMPARE(m_value, 9);
        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first()->text(), QStringLiteral("Early"));
        dismissAlert(alerts.first());
        spinEventLoop();
        QVERIFY(!sheet);
    }

    // Escape ends a plain sheet with the cancel code.
    void escapeCancels()
    {
        auto *sheet = new TRVSheetController(m_master);
        qint64 code = -1;
        sheet->beginSheetWithCompletionHandler([&](TRVSheetController *, qint64 c) { code = c; });
        m_stack->push(new SetValueCommand(&m_value, 4));
        // Escape ends the sheet with code 0, which undoes the change pushed during the sheet.
        QTest::keyClick(sheet->window(), Qt::Key_Escape);
        QCOMPARE(code, qint64(0));
        QCOMPARE(m_value, 0);
    }

    // A detail that looks like markup (a logger's reason phrase, a service name off the network) is
    // shown as the text it is: no link, no layout of its own.
    void markupInAnErrorIsShownAsText()
    {
        const QString message = QStringLiteral("<b>Failed</b> to connect to <i>Quelmar</i>");
        const QString detail
            = QStringLiteral("The logger answered HTTP 404 <a href=\"https://elsewhere.test/\">Update</a>");
        QPointer<TRVSheetController> sheet = new TRVSheetController(m_master);
        // A single error goes to an alert, not to the list.
        sheet->presentErrors({MVTSheetError(message, detail)});
        spinEventLoop();
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), 1);
        int shown = 0;
        for (QLabel *label : alerts.first()->findChildren<QLabel *>()) {
            if (label->text() != message && label->text() != detail)
                continue;
            ++shown;
            // Plain text keeps the tags and the link from being rendered or followed.
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        // Both the message and the detail were found among the alert's labels, each shown
        // verbatim.
        QCOMPARE(shown, 2);
        dismissAlert(alerts.first());
        spinEventLoop();
    }

    // A refusal before the save panel (the error presentation's alert) and a failed run (the sheet's)
    // look alike: one icon, one button; both are kept in the system log with their reasons.
    void refusalsAndFailedRunsAlike()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString log = dir.filePath(QStringLiteral("system.log"));
        SystemLog::setMirrorFilePath(log);
        PlatformError refusal;
        refusal.domain = QStringLiteral("TRVConvert");
        refusal.code = 1;
        refusal.localizedDescription = QStringLiteral("Failed to convert GPS data");
        refusal.userInfo.insert(
            PlatformError::kLocalizedFailureReasonKey, QStringLiteral("\u201ca.trk\u201d is\nnot read."));
        ErrorPresenter::present(refusal, m_master);
        spinEventLoop();
        QPointer<TRVSheetController> sheet = new TRVSheetController(m_master);
        (void)sheet->window();
        sheet->registerErrorWithMessage(QStringLiteral("Failed to import GPS data"), QStringLiteral("Port gone.\n"));
        sheet->presentErrors(sheet->errors());
        spinEventLoop();
        // Mirroring stops before the log is read, so nothing later writes into the temporary
        // directory.
        SystemLog::setMirrorFilePath(QString());

        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), 2);
        for (QMessageBox *box : alerts) {
            QCOMPARE(box->icon(), QMessageBox::Critical);
            QCOMPARE(box->buttons().size(), 1);
            QCOMPARE(box->buttons().first()->text(), QStringLiteral("OK"));
            QCOMPARE(box->windowModality(), Qt::WindowModal);
        }
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray logged = file.readAll();
        // The reason's inner newline is logged as " / ", domain and code go in parentheses, and
        // the detail's trailing newline is not doubled.
        for (const char *line : {"Failed to convert GPS data (TRVConvert error 1): \xe2\x80\x9c"
                                 "a.trk\xe2\x80\x9d is / not read.\n",
                 "Failed to import GPS data: Port gone.\n"})
            QVERIFY2(logged.contains(line), logged.constData());
        for (QMessageBox *box : alerts)
            dismissAlert(box);
        spinEventLoop();
    }

    // presentErrors shows the list it is given, not the controller's own.
    void presentErrorsShowsItsArgument()
    {
        QPointer<TRVSheetController> sheet = new TRVSheetController(m_master);
        sheet->registerErrorWithMessage(QStringLiteral("Own"));
        sheet->presentErrors(
            {MVTSheetError(QStringLiteral("A"), std::nullopt), MVTSheetError(QStringLiteral("B"), std::nullopt)});
        TRVSheetErrorsController *list = errorList();
        QVERIFY(list);
        QCOMPARE(list->tableView()->model()->rowCount(), 2);
        QCOMPARE(list->tableView()->model()->index(1, 0).data().toString(), QStringLiteral("B"));
        // Ending the list through its own controller must also release the sheet that presented
        // it.
        list->dismissSheetWithReturnCode(1);
        spinEventLoop();
        QVERIFY(!errorList());
        QVERIFY(!sheet); // the only hold on it was the list
    }

    void cellGeometry()
    {
        // A cell is 30 higher than its title line: 17 becomes 47.
        QCOMPARE(MVTErrorMessageCell::cellSize(QSize(200, 17)), QSize(200, 47));
        const QRectF bounds(0, 0, 200, 47);
        // The title is inset 3 from the left (200 − 3 = 197 wide); the detail starts at x 5.5 and
        // y 18, and fills the remaining 47 − 18 = 29 of height.
        QCOMPARE(MVTErrorMessageCell::titleRectForBounds(bounds), QRectF(3, 0, 197, 17));
        QCOMPARE(MVTErrorMessageCell::detailRectForBounds(bounds), QRectF(5.5, 18, 194.5, 29));
    }

private:
    TRVSheetErrorsController *errorList() const
    {
        for (auto *candidate : m_master->findChildren<QDialog *>()) {
            // Hidden dialogs are skipped, so a dismissed list that has not yet been deleted is not
            // found.
            if (!candidate->isVisible())
                continue;
            if (auto *controller
                = qobject_cast<TRVSheetErrorsController *>(TRVSheetController::sheetControllerForWindow(candidate)))
                return controller;
        }
        return nullptr;
    }

    QMainWindow *m_master = nullptr;
    QUndoStack *m_stack = nullptr;
    int m_value = 0;
};

QTEST_MAIN(TestSheetController)
#include "tst_sheetcontroller.moc"
