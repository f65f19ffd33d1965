/*
 * Tests the navigation sheet controller: its static frame calculation, the order of the appearance
 * hooks as a sheet is begun, pushed and dismissed, and the routing of Escape and the close button
 * through the page's cancel. RecordingPage appends "name hook" lines to a log shared by all pages,
 * so the order of hooks across two pages can be compared as one list. GeometryRecorder collects
 * each distinct frame a window passes through, so the two-step resize can be checked. Each test
 * starts with a fresh shown 900x700 master window and an empty log.
 */
#include "SheetTestSupport.h"

#include "app/sheets/TRVNavigationSheetController.h"
#include "app/sheets/TRVSheetViewController.h"
#include "platform/WindowUndoStack.h"

#include <QDialog>
#include <QLayout>

namespace {

// A page that records its hooks and what it saw of its sheet at each.
class RecordingPage : public TRVSheetViewController
{
public:
    RecordingPage(QStringList *log, QSize size, QString name)
        : TRVSheetViewController(QStringLiteral("RecordingPage"))
        , m_log(log)
        , m_size(size)
        , m_name(std::move(name))
    {
    }

    // Set to false to model a page that is still stopping: its cancel is logged, but the sheet is
    // not ended.
    bool cancelEndsSheet = true;

    void cancel() override
    {
        record(QStringLiteral("cancel"));
        if (cancelEndsSheet)
            TRVSheetViewController::cancel();
    }
    void sheetViewWillAppear(bool animated) override
    {
        TRVSheetViewController::sheetViewWillAppear(animated);
        record(QStringLiteral("willAppear"));
    }
    void sheetViewDidAppear(bool animated) override
    {
        TRVSheetViewController::sheetViewDidAppear(animated);
        // Records whether the sheet's window is already visible when didAppear runs. The tests
        // expect "shown".
        const bool shown = navigationSheetController() && navigationSheetController()->window()->isVisible();
        record(shown ? QStringLiteral("didAppear shown") : QStringLiteral("didAppear hidden"));
    }
    void sheetViewWillDisappear(bool animated) override
    {
        TRVSheetViewController::sheetViewWillDisappear(animated);
        record(QStringLiteral("willDisappear"));
    }
    void sheetViewDidDisappear(bool animated) override
    {
        TRVSheetViewController::sheetViewDidDisappear(animated);
        record(QStringLiteral("didDisappear"));
    }

protected:
    QWidget *loadView() override
    {
        auto *view = new QWidget;
        // The fixed size sets what the sheet sizes itself around. For example, a 400x150 page
        // gives a 440x190 window.
        view->setFixedSize(m_size);
        // StrongFocus lets the view take keyboard focus, which firstPageLifecycle waits for.
        view->setFocusPolicy(Qt::StrongFocus);
        record(QStringLiteral("loadView"));
        return view;
    }

private:
    void record(const QString &what) { m_log->append(m_name + QLatin1Char(' ') + what); }
    // Not owned: points at the test's m_log, which outlives every page.
    QStringList *m_log;
    QSize m_size;
    QString m_name;
};

// Every geometry a window takes.
class GeometryRecorder : public QObject
{
public:
    explicit GeometryRecorder(QWidget *window)
        : m_window(window)
    {
        window->installEventFilter(this);
    }
    QList<QRect> seen;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // A frame change can arrive as either event. Consecutive duplicates are skipped, so each
        // distinct frame is listed once.
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move) {
            if (seen.isEmpty() || seen.last() != m_window->geometry())
                seen.append(m_window->geometry());
        }
        // Returning false lets the event reach the window as usual.
        return false;
    }

private:
    QWidget *m_window;
};

} // namespace

class TestNavigationSheet : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_master = new QMainWindow;
        m_master->resize(900, 700);
        m_master->show();
        m_log.clear();
    }
    void cleanup()
    {
        delete m_master;
        spinEventLoop();
    }

    void targetFrame_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QSize>("oldSize");
        QTest::addColumn<QSize>("newSize");
        QTest::addColumn<QRect>("expected");
        // The width grows by 100 and the height by 50, so x moves left by half the width change,
        // 50: 400 − 50 = 350.
        QTest::newRow("grows") << QRect(400, 300, 500, 200) << QSize(300, 100) << QSize(400, 150)
                               << QRect(350, 300, 600, 250);
        // The width shrinks by 100, so x moves right by 50: 400 + 50 = 450.
        QTest::newRow("shrinks") << QRect(400, 300, 500, 200) << QSize(400, 150) << QSize(300, 100)
                                 << QRect(450, 300, 400, 150);
        QTest::newRow("same size") << QRect(400, 300, 500, 200) << QSize(300, 100) << QSize(300, 100)
                                   << QRect(400, 300, 500, 200);
    }
    // The window keeps its top edge and its horizontal centre.
    void targetFrame()
    {
        QFETCH(QRect, frame);
        QFETCH(QSize, oldSize);
        QFETCH(QSize, newSize);
        QFETCH(QRect, expected);
        const QRect target = TRVNavigationSheetController::targetFrame(frame, oldSize, newSize);
        QCOMPARE(target, expected);
        QCOMPARE(target.top(), frame.top());
        QCOMPARE(target.center().x(), frame.center().x());
    }

    // The first page takes the placeholder's place, the window grows by the difference, and the
    // hooks run in order: the disappear hooks only when the sheet goes away.
    void firstPageLifecycle()
    {
        auto page = std::make_unique<RecordingPage>(&m_log, QSize(400, 150), QStringLiteral("first"));
        RecordingPage *pagePtr = page.get();
        QPointer<TRVNavigationSheetController> sheet = new TRVNavigationSheetController(m_master, std::move(page));
        QDialog *window = sheet->window();
        QCOMPARE(pagePtr->navigationSheetController(), sheet.data());
        // The window is already sized around the placeholder before the page's view has been laid
        // in.
        QCOMPARE(window->size(), QSize(440, 190)); // 440 x 140 around a 400 x 100 placeholder
        QCOMPARE(pagePtr->view()->parentWidget(), window);
        QVERIFY(!window->findChild<QWidget *>(QStringLiteral("placeholder"))->isVisibleTo(window));

        qint64 code = -1;
        sheet->beginSheetWithCompletionHandler([&](TRVSheetController *, qint64 c) { code = c; });
        QCOMPARE(m_log,
            (QStringList {QStringLiteral("first loadView"), QStringLiteral("first willAppear"),
                QStringLiteral("first didAppear shown")}));
        QVERIFY(pagePtr->view()->isVisible());
        QTRY_COMPARE(window->focusWidget(), pagePtr->view());

        // Registering an error before dismissal produces an alert once the sheet ends.
        sheet->registerErrorWithMessage(QStringLiteral("Failed"), QStringLiteral("why"));
        pagePtr->dismissSheetWithReturnCode(1);
        // The completion handler gets the code at once, even though the alert is still pending.
        QCOMPARE(code, qint64(1));
        spinEventLoop();
        QVERIFY(sheet); // held by the error alert
        // No disappear hook has run while the alert is up.
        QCOMPARE(m_log.size(), 3);
        const QList<QMessageBox *> alerts = visibleAlerts(m_master);
        QCOMPARE(alerts.size(), 1);
        dismissAlert(alerts.first());
        spinEventLoop();
        QVERIFY(!sheet);
        QCOMPARE(
            m_log.mid(3), (QStringList {QStringLiteral("first willDisappear"), QStringLiteral("first didDisappear")}));
    }

    // Escape and the close button go through the page's cancel; a page that is still stopping
    // keeps the sheet up.
    void escapeGoesToPage()
    {
        auto page = std::make_unique<RecordingPage>(&m_log, QSize(400, 100), QStringLiteral("page"));
        page->cancelEndsSheet = false;
        RecordingPage *pagePtr = page.get();
        auto *sheet = new TRVNavigationSheetController(m_master, std::move(page));
        qint64 code = -1;
        sheet->beginSheetWithCompletionHandler([&](TRVSheetController *, qint64 c) { code = c; });
        QTest::keyClick(sheet->window(), Qt::Key_Escape);
        QVERIFY(m_log.contains(QStringLiteral("page cancel")));
        QVERIFY(sheet->window()->isVisible());
        // close() is refused, and it goes through cancel again, hence two logged cancels.
        QVERIFY(!sheet->window()->close());
        QCOMPARE(m_log.count(QStringLiteral("page cancel")), 2);
        QCOMPARE(code, qint64(-1));

        pagePtr->cancelEndsSheet = true;
        QTest::keyClick(sheet->window(), Qt::Key_Escape);
        // With the page now allowing it, Escape ends the sheet with 0.
        QCOMPARE(code, qint64(0));
    }

    // Replacing the page: hooks in order at once, a two-step resize, the former page released
    // after the animation.
    void pushReplacesPage()
    {
        auto *sheet = new TRVNavigationSheetController(
            m_master, std::make_unique<RecordingPage>(&m_log, QSize(400, 100), QStringLiteral("first")));
        sheet->beginSheetWithCompletionHandler();
        QDialog *window = sheet->window();
        // A known frame whose QRect centre x is (200 + 639) / 2 = 419, which every later frame
        // must keep.
        window->setGeometry(QRect(200, 150, 440, 140));
        m_log.clear();

        GeometryRecorder geometries(window);
        auto second = std::make_unique<RecordingPage>(&m_log, QSize(500, 150), QStringLiteral("second"));
        RecordingPage *secondPtr = second.get();
        sheet->pushSheetViewController(std::move(second));
        QCOMPARE(m_log,
            (QStringList {QStringLiteral("first willDisappear"), QStringLiteral("second loadView"),
                QStringLiteral("second willAppear"), QStringLiteral("second didAppear shown"),
                QStringLiteral("first didDisappear")}));
        QCOMPARE(sheet->topSheetViewController(), secondPtr);
        QVERIFY(sheet->formerTopSheetViewController());
        // The former page is detached from the sheet at once, though it stays alive until the
        // animation ends.
        QVERIFY(!sheet->formerTopSheetViewController()->navigationSheetController());

        QTRY_VERIFY_WITH_TIMEOUT(!sheet->formerTopSheetViewController(), 120000);
        // First only the width changes, then the height.
        QCOMPARE(window->geometry(), QRect(150, 150, 540, 190));
        const QString seen = QDebug::toString(geometries.seen);
        qsizetype firstTaller = 0;
        // Counts the frames still at the old height. The last of them must already be wider than
        // 500, showing that the width changed first.
        while (firstTaller < geometries.seen.size() && geometries.seen.at(firstTaller).height() == 140)
            ++firstTaller;
        QVERIFY2(firstTaller > 0 && geometries.seen.at(firstTaller - 1).width() > 500, qPrintable(seen));
        for (const QRect &frame : geometries.seen) {
            QCOMPARE(frame.top(), 150);
            // A tolerance of one pixel allows for rounding when halving odd width changes.
            QVERIFY2(qAbs(frame.center().x() - 419) <= 1, qPrintable(seen));
        }
        QCOMPARE(secondPtr->view()->parentWidget(), window);
        sheet->dismissSheetWithReturnCode(1);
    }

    // A page whose sheet is gone ends nothing.
    void pageWithoutSheet()
    {
        // A page created on the stack and never put on a sheet.
        RecordingPage page(&m_log, QSize(10, 10), QStringLiteral("alone"));
        page.cancel();
        page.dismissSheetWithReturnCode(1);
        // Only the cancel is logged. Neither call ends anything, because there is no sheet.
        QCOMPARE(m_log, QStringList {QStringLiteral("alone cancel")});
    }

private:
    QMainWindow *m_master = nullptr;
    QStringList m_log;
};

QTEST_MAIN(TestNavigationSheet)
#include "tst_navigationsheet.moc"
