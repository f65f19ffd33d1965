#include "platform/ErrorPresenter.h"

#include "platform/Localization.h"
#include "platform/RunLoop.h"
#include "platform/SystemLog.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QWidget>

namespace {

QMutex &presenterMutex()
{
    static QMutex mutex;
    return mutex;
}

ErrorPresenter::Presenter &currentPresenter()
{
    static ErrorPresenter::Presenter presenter;
    return presenter;
}

// Opens an alert once its window has been shown (a window-modal alert on a window that is not on
// the screen would have nothing to be placed against).
class OpenWhenShown : public QObject
{
public:
    OpenWhenShown(QWidget *window, QMessageBox *box)
        : QObject(box)
        , m_box(box)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            // After the window's own show has run.
            QMessageBox *box = m_box;
            QMetaObject::invokeMethod(
                box, [box] { box->open(); }, Qt::QueuedConnection);
            deleteLater();
        }
        return false;
    }

private:
    QMessageBox *m_box;
};

// Alerts presented while the application starts, before it has a main window: held until the
// first main window is shown, then opened on it. A parentless alert would be placed by the window
// system on its own (under some Wayland compositors behind the main window, which takes the focus).
// Lives as a child of the application.
class StartupAlerts : public QObject
{
public:
    static void hold(QMessageBox *box)
    {
        StartupAlerts *alerts = nullptr;
        for (QObject *child : qApp->children()) {
            if ((alerts = dynamic_cast<StartupAlerts *>(child)))
                break;
        }
        if (!alerts)
            alerts = new StartupAlerts;
        alerts->m_boxes.append(box);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<QMainWindow *>(watched)) {
            auto *window = static_cast<QWidget *>(watched);
            qApp->removeEventFilter(this);
            const QList<QPointer<QMessageBox>> boxes = m_boxes;
            // After the window's own show has run.
            QMetaObject::invokeMethod(
                window,
                [window, boxes] {
                    for (QMessageBox *box : boxes) {
                        if (!box)
                            continue;
                        box->setParent(window, box->windowFlags());
                        box->setWindowModality(Qt::WindowModal);
                        box->open();
                    }
                },
                Qt::QueuedConnection);
            deleteLater();
        }
        return false;
    }

private:
    StartupAlerts()
        : QObject(qApp)
    {
        qApp->installEventFilter(this);
        // Alerts never shown (no main window came) go before the application's windows do.
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
            for (QMessageBox *box : std::as_const(m_boxes))
                delete box;
            m_boxes.clear();
        });
    }

    QList<QPointer<QMessageBox>> m_boxes;
};

std::optional<QString> failureReason(const PlatformError &error)
{
    const QString reason = error.userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString();
    return reason.isEmpty() ? std::nullopt : std::optional<QString>(reason);
}

void defaultPresent(const PlatformError &error, QWidget *window)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    QWidget *parent = window ? window->window() : ErrorPresenter::mainWindow();
    QMessageBox *box
        = ErrorPresenter::makeAlert(QMessageBox::Critical, error.localizedDescription, failureReason(error), parent);
    if (!parent)
        StartupAlerts::hold(box);
    else if (!parent->isVisible())
        new OpenWhenShown(parent, box);
    else
        box->open();
}

} // namespace

void ErrorPresenter::showTextsAsPlainText(QMessageBox *box)
{
    box->setTextFormat(Qt::PlainText);
    for (QLabel *label : box->findChildren<QLabel *>())
        label->setTextFormat(Qt::PlainText);
}

QMessageBox *ErrorPresenter::makeAlert(
    QMessageBox::Icon icon, const QString &message, const std::optional<QString> &informative, QWidget *parent)
{
    auto *box = new QMessageBox(parent);
    box->setIcon(icon);
    box->setText(message);
    if (informative)
        box->setInformativeText(*informative);
    showTextsAsPlainText(box);
    box->addButton(Localization::localizedString(QStringLiteral("OK")), QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    return box;
}

QString ErrorPresenter::failureLogText(const QString &message, const std::optional<QString> &detail)
{
    const QString text = detail ? detail->trimmed() : QString();
    if (text.isEmpty())
        return message;
    // One entry a line in the log's mirror: the detail's own lines joined.
    QStringList lines;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    return message + QStringLiteral(": ") + lines.join(QStringLiteral(" / "));
}

QWidget *ErrorPresenter::mainWindow()
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return nullptr;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (qobject_cast<QMainWindow *>(window))
            return window;
    }
    return nullptr;
}

void ErrorPresenter::present(const PlatformError &error, QWidget *window)
{
    if (!RunLoop::isMainThread()) {
        // A window gone by then leaves the error to the main window.
        QPointer<QWidget> target(window);
        RunLoop::onMainThread([error, target] { ErrorPresenter::present(error, target.data()); });
        return;
    }
    SystemLog::log(
        failureLogText(QStringLiteral("%1 (%2 error %3)").arg(error.localizedDescription, error.domain).arg(error.code),
            failureReason(error)));
    Presenter presenter;
    {
        QMutexLocker lock(&presenterMutex());
        presenter = currentPresenter();
    }
    if (presenter)
        presenter(error);
    else
        defaultPresent(error, window);
}

void ErrorPresenter::setPresenter(Presenter presenter)
{
    QMutexLocker lock(&presenterMutex());
    currentPresenter() = std::move(presenter);
}
