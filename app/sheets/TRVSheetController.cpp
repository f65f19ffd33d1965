#include "app/sheets/TRVSheetController.h"

#include "app/sheets/TRVSheetErrorsController.h"
#include "app/sheets/TRVSheetWindow.h"
#include "platform/ErrorPresenter.h"
#include "platform/SystemLog.h"
#include "platform/WindowUndoStack.h"

#include "ui_TRVSheetController.h"

#include <QLabel>
#include <QMessageBox>
#include <QMutexLocker>
#include <QProgressBar>
#include <QPushButton>
#include <QUndoStack>

namespace {
constexpr const char *kControllerProperty = "trelvaneSheetController";
}

TRVSheetController *TRVSheetController::sheetControllerForWindow(const QWidget *window)
{
    if (!window)
        return nullptr;
    return qobject_cast<TRVSheetController *>(window->property(kControllerProperty).value<QPointer<QObject>>().data());
}

TRVSheetController::TRVSheetController(QWidget *masterWindow)
    : TRVSheetController(QStringLiteral("TRVSheetController"), masterWindow)
{
}

TRVSheetController::TRVSheetController(const QString &windowNibName, QWidget *masterWindow)
    : m_masterWindow(masterWindow)
    , m_windowNibName(windowNibName)
{
}

TRVSheetController::TRVSheetController(QDialog *window)
    : m_window(window)
{
}

TRVSheetController::~TRVSheetController()
{
    delete m_window.data();
}

void TRVSheetController::setFollowupSheetController(std::unique_ptr<TRVSheetController> followup)
{
    m_followupSheetController = std::move(followup);
}

QDialog *TRVSheetController::window()
{
    if (!m_windowLoaded) {
        m_windowLoaded = true;
        if (!m_window)
            m_window = loadWindow();
        if (auto *sheetWindow = qobject_cast<TRVSheetWindow *>(m_window.data()))
            sheetWindow->cancelRequested = [this] { windowCancelRequested(); };
        if (m_window) {
            m_window->setProperty(kControllerProperty, QVariant::fromValue(QPointer<QObject>(this)));
            m_progressBar = m_window->findChild<QProgressBar *>(QStringLiteral("progressBar"));
            connect(m_window, &QDialog::finished, this, [this](int code) { sheetDidEnd(code); });
        }
        windowDidLoad();
    }
    return m_window;
}

QDialog *TRVSheetController::loadWindow()
{
    auto *dialog = new TRVSheetWindow(m_masterWindow);
    Ui::TRVSheetController ui;
    ui.setupUi(dialog);
    return dialog;
}

void TRVSheetController::windowDidLoad()
{
    // The error list exists from construction: errors registered before the window was loaded
    // are kept.
}

void TRVSheetController::windowCancelRequested()
{
    cancel(m_window);
}

void TRVSheetController::retainSelf()
{
    ++m_selfRetainCount;
}

void TRVSheetController::releaseSelf()
{
    if (--m_selfRetainCount == 0)
        deleteLater();
}

void TRVSheetController::beginSheetWithCompletionHandler(CompletionHandler handler)
{
    if (m_sheetShown)
        return;
    // Commit an edit in progress on the master window: moving the focus away ends it.
    if (m_masterWindow) {
        if (QWidget *focus = m_masterWindow->window()->focusWidget())
            focus->clearFocus();
    }
    QDialog *dialog = window();

    m_undoStack = WindowUndoStack::undoStack(m_masterWindow);
    if (m_undoStack)
        m_undoStack->beginMacro(dialog ? dialog->windowTitle() : QString());
    m_undoGroupNested = true;

    if (!dialog)
        return;
    m_completionHandler = std::move(handler);
    m_sheetShown = true;
    retainSelf();
    dialog->open();
}

void TRVSheetController::dismissSheetWithReturnCode(qint64 returnCode)
{
    if (m_undoGroupNested && m_undoStack) {
        m_undoStack->endMacro();
        // The group just closed is the command before the stack's index.
        auto *group = const_cast<QUndoCommand *>(m_undoStack->command(m_undoStack->index() - 1));
        if (returnCode == kReturnCodeCancel) {
            // Revert the group, then drop it so that it cannot be redone.
            m_undoStack->undo();
            if (group) {
                group->setObsolete(true);
                m_undoStack->redo();
            }
        } else if (group && group->childCount() == 0) {
            // Nothing was recorded: leave no empty step in the history.
            group->setObsolete(true);
            m_undoStack->undo();
        }
    }
    m_undoGroupNested = false;

    QDialog *dialog = m_window.data();
    if (!m_sheetShown || !dialog)
        return;
    m_sheetShown = false;
    dialog->done(static_cast<int>(returnCode));
}

void TRVSheetController::cancel(QObject *)
{
    dismissSheetWithReturnCode(kReturnCodeCancel);
}

void TRVSheetController::sheetDidEnd(qint64 returnCode)
{
    if (returnCode == kReturnCodeOK) {
        const QList<MVTSheetError> registered = errors();
        if (!registered.isEmpty())
            presentErrors(registered);
        else
            beginFollowup();
    }
    CompletionHandler handler = std::move(m_completionHandler);
    m_completionHandler = nullptr;
    if (handler)
        handler(this, returnCode);
    releaseSelf();
}

void TRVSheetController::beginFollowup()
{
    if (!m_followupSheetController)
        return;
    TRVSheetController *followup = m_followupSheetController.release();
    followup->beginSheetWithCompletionHandler();
}

void TRVSheetController::registerErrorWithMessage(const QString &message, const std::optional<QString> &detail)
{
    // Kept in the system log too, with its reason, for a crash report to tell what went wrong.
    SystemLog::log(ErrorPresenter::failureLogText(message, detail));
    QMutexLocker lock(&m_errorsMutex);
    m_errors.append(MVTSheetError::errorWithMessage(message, detail));
}

bool TRVSheetController::hasErrors() const
{
    QMutexLocker lock(&m_errorsMutex);
    return !m_errors.isEmpty();
}

QList<MVTSheetError> TRVSheetController::errors() const
{
    QMutexLocker lock(&m_errorsMutex);
    return m_errors;
}

void TRVSheetController::presentErrors(const QList<MVTSheetError> &errors)
{
    retainSelf();
    if (errors.size() == 1) {
        const MVTSheetError &error = errors.first();
        // The alert of every failure, as a refusal before the save panel shows it. Messages and
        // details may carry a peer's words (a logger's HTTP reason phrase, an advertised service's
        // name): shown as plain text, never as markup that could lay out the alert or put a link in
        // it.
        QMessageBox *alert
            = ErrorPresenter::makeAlert(QMessageBox::Critical, error.message(), error.detail(), m_masterWindow);
        connect(alert, &QDialog::finished, this, [this](int) {
            beginFollowup();
            releaseSelf();
        });
        alert->open();
        return;
    }
    auto *list = new TRVSheetErrorsController(m_masterWindow, errors);
    list->beginSheetWithCompletionHandler([this](TRVSheetController *, qint64) {
        beginFollowup();
        releaseSelf();
    });
}
