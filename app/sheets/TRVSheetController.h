#pragma once

#include "app/sheets/MVTSheetError.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QDialog;
#include <QProgressBar>
#include <QUndoStack>
class QWidget;

// A sheet on a master window: a window-modal dialog, opened without a nested event loop, shown
// inside one group of the master window's undo history. Work done in the sheet registers errors
// (from any thread); when the sheet ends with 1 (OK) they are shown, one as a critical alert, several
// in an error list sheet; a sheet ended with 0 (cancel) reverts its undo group and shows nothing.
//
// Lifetime: until it is begun the controller belongs to its maker. Once begun it keeps itself alive
// through its pending completion and, while its errors are shown, through the alert or error list;
// when the last of these has run it deletes itself (deferred). Screens that begin a sheet keep no
// reference to it.
class TRVSheetController : public QObject
{
    Q_OBJECT
public:
    using CompletionHandler = std::function<void(TRVSheetController *sheet, qint64 returnCode)>;

    static constexpr qint64 kReturnCodeOK = 1;
    static constexpr qint64 kReturnCodeCancel = 0;

    // The sheet of the interface file "TRVSheetController".
    explicit TRVSheetController(QWidget *masterWindow);
    TRVSheetController(const QString &windowNibName, QWidget *masterWindow);
    // A controller of an existing window, with no master window.
    explicit TRVSheetController(QDialog *window);
    ~TRVSheetController() override;

    // The controller of a sheet window, or null.
    static TRVSheetController *sheetControllerForWindow(const QWidget *window);

    const QString &windowNibName() const { return m_windowNibName; }
    QWidget *masterWindow() const { return m_masterWindow; }
    // The sheet's window, loaded from its interface file on first use.
    QDialog *window();
    bool isWindowLoaded() const { return m_windowLoaded; }
    // Whether the window is shown as a sheet at the moment.
    bool isSheetShown() const { return m_sheetShown; }
    bool undoGroupNested() const { return m_undoGroupNested; }
    QProgressBar *progressBar() const { return m_progressBar; }

    // A sheet begun (with no handler) after this one has ended with OK and its errors, if any,
    // have been dismissed. The controller takes the follow-up over.
    TRVSheetController *followupSheetController() const { return m_followupSheetController.get(); }
    // Nothing here sets a follow-up; kept as part of the controller's interface.
    void setFollowupSheetController(std::unique_ptr<TRVSheetController> followup);

    // Shows the sheet on the master window; returns at once.
    virtual void beginSheetWithCompletionHandler(CompletionHandler handler = {});
    // Ends the undo group and the sheet; a sheet not shown only has its undo group closed.
    virtual void dismissSheetWithReturnCode(qint64 returnCode);
    // Action: dismissSheetWithReturnCode(0).
    void cancel(QObject *sender = nullptr);

    // Appends one error; any thread.
    void registerErrorWithMessage(const QString &message, const std::optional<QString> &detail = std::nullopt);
    // Nothing here calls it; kept as part of the controller's interface.
    bool hasErrors() const;
    QList<MVTSheetError> errors() const;
    // Shows the errors on the master window: one as an alert, none or several in an error list.
    void presentErrors(const QList<MVTSheetError> &errors);

protected:
    // Makes the window from the interface file; subclasses with interface files of their own
    // replace it.
    virtual QDialog *loadWindow();
    // Runs once after the window has been loaded. Subclasses call the base first.
    virtual void windowDidLoad();
    // Escape or the window's close button while the sheet is shown.
    virtual void windowCancelRequested();

    // Keeps the controller alive across a pending completion; the last release deletes it later.
    void retainSelf();
    void releaseSelf();

private:
    void sheetDidEnd(qint64 returnCode);
    void beginFollowup();

    bool m_undoGroupNested = false;
    QPointer<QProgressBar> m_progressBar;
    QPointer<QWidget> m_masterWindow;
    std::unique_ptr<TRVSheetController> m_followupSheetController;

    mutable QMutex m_errorsMutex;
    QList<MVTSheetError> m_errors;

    QString m_windowNibName;
    QPointer<QDialog> m_window;
    QPointer<QUndoStack> m_undoStack;
    bool m_windowLoaded = false;
    bool m_sheetShown = false;
    int m_selfRetainCount = 0;
    CompletionHandler m_completionHandler;
};
