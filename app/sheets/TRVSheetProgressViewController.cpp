/*
 * Drives a page's progress bar, power assertion and cancellation around its own operation queue.
 * Bar values arrive as units of work and are stored, then updateProgressBar maps them to integer
 * steps on the QProgressBar. The queue's current-operation-name notices are forwarded to the
 * subtitle on the main thread. Appearing takes the power assertion and schedules startProcessing;
 * abortWithReturnCode cancels the queue and queues a dismissal that waits for the operations
 * already there; disappearing releases the assertion and the activity.
 */
#include "app/sheets/TRVSheetProgressViewController.h"

#include "platform/AppBundle.h"
#include "platform/BlockOperation.h"
#include "platform/Localization.h"
#include "platform/OperationQueue.h"
#include "platform/RunLoop.h"
#include "utilities/NSOperationQueueMorvath.h"
#include "utilities/VKXPowerAssertion.h"

#include "ui_TRVSheetProgressViewController.h"

#include <QFileInfo>
#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

// Steps of the bar per unit of work.
constexpr int kStepsPerUnit = 1000;

TRVSheetProgressViewController::PowerAssertionTaker &currentTaker()
{
    // One taker for every instance; empty until setPowerAssertionTaker, so takePowerAssertion
    // falls back to a real VKXPowerAssertion.
    static TRVSheetProgressViewController::PowerAssertionTaker taker;
    return taker;
}

std::shared_ptr<void> takePowerAssertion(const QString &type, const QString &name)
{
    if (const auto &taker = currentTaker())
        return taker(type, name);
    return std::shared_ptr<VKXPowerAssertion>(VKXPowerAssertion::initWithType(type, name));
}

// Units to bar steps, e.g. 0.4567 units gives round(456.7) = 457; the clamp to ±1e9 keeps the cast
// within int.
int toSteps(double units)
{
    const double steps = std::round(units * kStepsPerUnit);
    return static_cast<int>(std::clamp(steps, -1.0e9, 1.0e9));
}

} // namespace

void TRVSheetProgressViewController::setPowerAssertionTaker(PowerAssertionTaker taker)
{
    currentTaker() = std::move(taker);
}

TRVSheetProgressViewController::TRVSheetProgressViewController()
    : TRVSheetProgressViewController("TRVSheetProgressViewController")
{
}

// Only className names the queue; the interface file is always "TRVSheetProgressViewController".
TRVSheetProgressViewController::TRVSheetProgressViewController(const char *className)
    : TRVSheetViewController(QStringLiteral("TRVSheetProgressViewController"))
    , m_operationQueue(createOperationQueue())
{
    OperationQueue *queue = m_operationQueue.get();
    queue->setName(QString::fromLatin1(className));
    // Notices may come on any thread: only the name is read there; the subtitle changes on the main
    // thread, and not at all once the page is gone or cancelled.
    QPointer<TRVSheetProgressViewController> guard(this);
    m_operationNameToken = queue->addObserver(kQmrCurrentOperationNameKey, [queue, guard](const QString &) {
        // A notice without a current name leaves the subtitle as it was.
        const std::optional<QString> name = qmrCurrentOperationName(queue);
        if (!name)
            return;
        RunLoop::onMainThread([guard, text = *name] {
            TRVSheetProgressViewController *page = guard.data();
            if (!page || page->m_isCancelled)
                return;
            if (QLabel *subTitle = page->m_subTitleField.data())
                subTitle->setText(text);
        });
    });
}

TRVSheetProgressViewController::~TRVSheetProgressViewController()
{
    // Removed here, before m_operationQueue is destroyed, because the observer holds a raw pointer
    // to the queue.
    m_operationQueue->removeObserver(m_operationNameToken);
}

int TRVSheetProgressViewController::operationQueueWidth(int processorCount)
{
    // A processor count of 0 or less counts as 1, giving 4; 2 processors give 8; 4 or more reach
    // the cap of 16.
    return std::min(4 * std::max(processorCount, 1), 16);
}

std::unique_ptr<OperationQueue> TRVSheetProgressViewController::createOperationQueue()
{
    auto queue = std::make_unique<OperationQueue>();
    queue->setMaxConcurrentOperationCount(operationQueueWidth(QThread::idealThreadCount()));
    return queue;
}

QWidget *TRVSheetProgressViewController::loadView()
{
    auto *view = new QWidget;
    // The form object is local; the widgets are kept through QPointers, which turn null if the
    // view is destroyed.
    Ui::TRVSheetProgressViewController ui;
    ui.setupUi(view);
    m_progressBar = ui.progressBar;
    m_detailProgressIndicator = ui.detailProgressIndicator;
    m_titleField = ui.titleField;
    m_subTitleField = ui.subTitleField;
    QPushButton *cancelButton = ui.cancelButton;
    // Goes through the virtual cancelAction, so a subclass's cancel override is the one that runs.
    connect(cancelButton, &QPushButton::clicked, this, [this, cancelButton] { cancelAction(cancelButton); });
    return view;
}

void TRVSheetProgressViewController::viewDidLoad()
{
    TRVSheetViewController::viewDidLoad();
    if (QLabel *title = m_titleField.data())
        title->setText(QString());
    if (QLabel *subTitle = m_subTitleField.data())
        subTitle->setText(QString());
    if (QProgressBar *detail = m_detailProgressIndicator.data())
        detail->setHidden(true);
    // Applies the stored state to the new bar; by default it is indeterminate, so the bar starts
    // busy.
    updateProgressBar();
}

void TRVSheetProgressViewController::setProgressIndeterminate(bool indeterminate)
{
    m_progressIndeterminate = indeterminate;
    updateProgressBar();
}

void TRVSheetProgressViewController::setProgressRange(double minimum, double maximum)
{
    m_progressMinimum = minimum;
    m_progressMaximum = maximum;
    updateProgressBar();
}

void TRVSheetProgressViewController::setProgressValue(double value)
{
    m_progressValue = value;
    updateProgressBar();
}

int TRVSheetProgressViewController::visibleProgressPosition(double value) const
{
    // A bar not laid out yet counts as one of a usual sheet's width.
    constexpr int kUnlaidWidth = 400;
    const QProgressBar *bar = m_progressBar.data();
    // Example: width 400, range 0..2, value 1.0 gives floor(0.5 × 400) = 200; a value outside the
    // range is clamped to 0 or 400.
    const int width = bar && bar->contentsRect().width() > 0 ? bar->contentsRect().width() : kUnlaidWidth;
    const double span = m_progressMaximum - m_progressMinimum;
    // An empty, inverted or NaN range has no position: always 0.
    if (!(span > 0))
        return 0;
    const double fraction = std::clamp((value - m_progressMinimum) / span, 0.0, 1.0);
    return static_cast<int>(std::floor(fraction * width));
}

void TRVSheetProgressViewController::updateProgressBar()
{
    QProgressBar *bar = m_progressBar.data();
    if (!bar)
        return;
    if (m_progressIndeterminate) {
        // A 0..0 range makes QProgressBar show its busy indicator; the stored range and value are
        // kept for later.
        bar->setRange(0, 0);
        return;
    }
    const int minimum = toSteps(m_progressMinimum);
    // The maximum is raised to the minimum, so an inverted range becomes an empty one instead.
    const int maximum = std::max(toSteps(m_progressMaximum), minimum);
    bar->setRange(minimum, maximum);
    bar->setValue(std::clamp(toSteps(m_progressValue), minimum, maximum));
    // QProgressBar repaints itself only for a change of a percent or of a chunk's width: a slow
    // run's bar would stand still on screen while it moves by the pixel (visibleProgressPosition).
    bar->update();
}

void TRVSheetProgressViewController::sheetViewDidAppear(bool animated)
{
    TRVSheetViewController::sheetViewDidAppear(animated);
    QString name = m_titleField ? m_titleField->text() : QString();
    // An empty title falls back to the application bundle's file name for the assertion's name.
    if (name.isEmpty())
        name = QFileInfo(AppBundle::bundlePath()).fileName();
    m_powerAssertion = takePowerAssertion(VKXPowerAssertion::kNoIdleSleepAssertion, name);
    // Reset before the deferred start, so a cancel from an earlier appearance does not block this
    // run.
    m_isCancelled = false;
    // A cancel that comes first prevents the start.
    RunLoop::nextTurn(this, [this] {
        if (!m_isCancelled)
            startProcessing();
    });
}

void TRVSheetProgressViewController::sheetViewDidDisappear(bool animated)
{
    TRVSheetViewController::sheetViewDidDisappear(animated);
    // Dropping the holder releases the assertion; the activity is released with it.
    m_powerAssertion.reset();
    m_activity.reset();
}

void TRVSheetProgressViewController::startProcessing()
{
}

void TRVSheetProgressViewController::finishProcessing()
{
}

void TRVSheetProgressViewController::cancelAction(QObject *)
{
    cancel();
}

void TRVSheetProgressViewController::cancel()
{
    // Return code 0 for cancel, 1 for abort.
    abortWithReturnCode(0);
}

void TRVSheetProgressViewController::abort()
{
    abortWithReturnCode(1);
}

QString TRVSheetProgressViewController::stoppingText()
{
    return Localization::localizedString(QStringLiteral("Stopping \u2026"));
}

void TRVSheetProgressViewController::abortWithReturnCode(qint32 returnCode)
{
    OperationQueue *queue = m_operationQueue.get();
    // Queued operations still running keep going until they finish; m_isCancelled stops later
    // subtitle updates from the name observer.
    queue->cancelAllOperations();
    m_isCancelled = true;
    if (QLabel *subTitle = m_subTitleField.data())
        subTitle->setText(stoppingText());
    setProgressIndeterminate(true);

    // Ends the sheet once every operation now in the queue has finished.
    QPointer<TRVSheetProgressViewController> guard(this);
    // Runs on the page's queue, then hops to the main queue; the guard skips dismissal if the page
    // was destroyed meanwhile.
    auto dismissal = BlockOperation::blockOperationWithBlock([guard, returnCode] {
        OperationQueue::mainQueue()->addOperationWithBlock([guard, returnCode] {
            if (TRVSheetProgressViewController *page = guard.data())
                page->dismissSheetWithReturnCode(returnCode);
        });
    });
    for (const std::shared_ptr<Operation> &operation : queue->operations())
        dismissal->addDependency(operation);
    // Added to the same queue, so it takes one of its concurrent slots while waiting on its
    // dependencies.
    queue->addOperation(dismissal);
}
