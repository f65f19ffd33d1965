#include "platform/Workspace.h"

#include "platform/SystemLog.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>
#include <QUuid>

namespace {

Workspace::Revealer &currentRevealer()
{
    static Workspace::Revealer revealer;
    return revealer;
}

void openFolder(const QString &folder)
{
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        SystemLog::log(QStringLiteral("Could not open a folder in the file manager"));
}

void defaultReveal(const QString &filePath, const QString &rootPath)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(rootPath);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("ShowItems"));
    // The startup id lets the file manager raise its window; a fresh one serves when we have none.
    call << QStringList {QUrl::fromLocalFile(filePath).toString()}
         << QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, rootPath] {
        if (watcher->isError())
            openFolder(rootPath);
        watcher->deleteLater();
    });
}

} // namespace

void Workspace::selectFile(const QString &filePath, const QString &rootPath)
{
    if (filePath.isEmpty())
        return;
    const QString root = rootPath.isEmpty() ? QFileInfo(filePath).absolutePath() : rootPath;
    if (const Revealer &revealer = currentRevealer())
        revealer(filePath, root);
    else
        defaultReveal(filePath, root);
}

void Workspace::setRevealer(Revealer revealer)
{
    currentRevealer() = std::move(revealer);
}
