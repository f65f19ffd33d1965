#pragma once

#include "app/sheets/TRVSheetViewController.h"
#include "platform/KeyValueObservable.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QString>

#include <any>
#include <functional>
#include <memory>

class OperationQueue;

// The base of the pages that show one run of work in a navigation sheet: a title, a subtitle, a
// progress bar, a hidden second indicator and a Cancel button (the interface file
// "TRVSheetProgressViewController"); an operation queue of its own whose current operation name
// feeds the subtitle; a no-idle-sleep power assertion held from the page's appearance until it
// disappears (when its sheet goes away, after any error alert has been dismissed); processing
// started on the event-loop turn after the sheet has appeared; and a cancel that shows "Stopping …",
// waits for the queue's operations and then ends the sheet.
//
// Subclasses do the work through three hooks, each calling the base first: startProcessing,
// finishProcessing (the base does nothing; a subclass ends its run there) and cancel (stops the run,
// then the base's cancel).
class TRVSheetProgressViewController : public TRVSheetViewController
{
    Q_OBJECT
public:
    // Takes a power assertion and hands back its holder (null when it could not be taken); the
    // assertion is released when the holder goes. Replaceable so that tests can watch it.
    using PowerAssertionTaker = std::function<std::shared_ptr<void>(const QString &type, const QString &name)>;
    static void setPowerAssertionTaker(PowerAssertionTaker taker);

    TRVSheetProgressViewController();
    ~TRVSheetProgressViewController() override;

    // A queue of width min(4 x processors, 16).
    static std::unique_ptr<OperationQueue> createOperationQueue();
    static int operationQueueWidth(int processorCount);

    OperationQueue *operationQueue() const { return m_operationQueue.get(); }
    bool isCancelled() const { return m_isCancelled; }

    QProgressBar *progressBar() const { return m_progressBar; }
    QProgressBar *detailProgressIndicator() const { return m_detailProgressIndicator; }
    QLabel *titleField() const { return m_titleField; }
    QLabel *subTitleField() const { return m_subTitleField; }
    bool holdsPowerAssertion() const { return static_cast<bool>(m_powerAssertion); }
    const std::any &activity() const { return m_activity; }
    void setActivity(std::any activity) { m_activity = std::move(activity); }

    // The bar in units of work (a stage is 1): indeterminate, or a range and a value.
    void setProgressIndeterminate(bool indeterminate);
    void setProgressRange(double minimum, double maximum);
    void setProgressValue(double value);
    bool isProgressIndeterminate() const { return m_progressIndeterminate; }
    // Where the bar's filled part would end for value, in pixels from its start: two values a
    // person can tell apart on the bar give different answers.
    int visibleProgressPosition(double value) const;
    double progressMaximum() const { return m_progressMaximum; }
    double progressValue() const { return m_progressValue; }

    void sheetViewDidAppear(bool animated) override;
    void sheetViewDidDisappear(bool animated) override;

    virtual void startProcessing();
    virtual void finishProcessing();

    void cancelAction(QObject *sender) override;
    // Ends the sheet with 0 once the queue's operations have finished.
    void cancel() override;
    // The same with 1.
    void abort();
    void abortWithReturnCode(qint32 returnCode);

    static QString stoppingText();

protected:
    // For subclasses: the class name names the queue.
    explicit TRVSheetProgressViewController(const char *className);

    QWidget *loadView() override;
    void viewDidLoad() override;

private:
    void updateProgressBar();

    bool m_isCancelled = false;
    std::unique_ptr<OperationQueue> m_operationQueue;
    QPointer<QProgressBar> m_progressBar;
    QPointer<QProgressBar> m_detailProgressIndicator;
    QPointer<QLabel> m_titleField;
    QPointer<QLabel> m_subTitleField;
    std::shared_ptr<void> m_powerAssertion;
    std::any m_activity;

    KeyValueObservable::Token m_operationNameToken = 0;
    bool m_progressIndeterminate = true;
    double m_progressMinimum = 0;
    double m_progressMaximum = 1;
    double m_progressValue = 0;
};
