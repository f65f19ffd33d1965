#include "platform/ErrorPresenter.h"

#include "platform/RunLoop.h"
#include "platform/SystemLog.h"

#include <QApplication>
#include <QMessageBox>
#include <QMutex>
#include <QMutexLocker>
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

void defaultPresent(const PlatformError &error)
{
    SystemLog::log(QStringLiteral("%1 (%2 error %3)").arg(error.localizedDescription, error.domain).arg(error.code));
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    QWidget *parent = QApplication::activeWindow();
    auto *box = new QMessageBox(QMessageBox::Warning, QString(), error.localizedDescription, QMessageBox::Ok, parent);
    const QString reason = error.userInfo.value(QStringLiteral("NSLocalizedFailureReason")).toString();
    if (!reason.isEmpty())
        box->setInformativeText(reason);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
}

} // namespace

void ErrorPresenter::present(const PlatformError &error)
{
    if (!RunLoop::isMainThread()) {
        RunLoop::onMainThread([error] { ErrorPresenter::present(error); });
        return;
    }
    Presenter presenter;
    {
        QMutexLocker lock(&presenterMutex());
        presenter = currentPresenter();
    }
    if (presenter)
        presenter(error);
    else
        defaultPresent(error);
}

void ErrorPresenter::setPresenter(Presenter presenter)
{
    QMutexLocker lock(&presenterMutex());
    currentPresenter() = std::move(presenter);
}
