/*
 * selectFile() fills in the folder, then either passes both paths to a revealer set by
 * setRevealer() or asks the FileManager1 service on the session bus to show the file. Without a
 * bus, or when that call fails, the folder is opened instead, and notShown runs only if that fails
 * too.
 */
#include "platform/Workspace.h"

#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>
#include <QUuid>

namespace {

// A function-local static that stays empty until a revealer is installed.
Workspace::Revealer &currentRevealer()
{
    static Workspace::Revealer revealer;
    return revealer;
}

// Reached only from a queued call or from a D-Bus reply, so notShown never runs inside
// selectFile() itself.
void openFolder(const QString &folder, const std::function<void()> &notShown)
{
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        return;
    SystemLog::log(QStringLiteral("Could not open a folder in the file manager"));
    if (notShown)
        notShown();
}

void defaultReveal(const QString &filePath, const QString &rootPath, std::function<void()> notShown)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Later, as over the bus: the caller's own work is done first.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [rootPath, notShown] { openFolder(rootPath, notShown); },
            Qt::QueuedConnection);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("ShowItems"));
    // The startup id lets the file manager raise its window; a fresh one serves when we have none.
    call << QStringList {QUrl::fromLocalFile(filePath).toString()}
         << QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A call that gets no reply within 5000 ms ends in an error, so it also falls back to opening
    // the folder.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, rootPath, notShown] {
        if (watcher->isError())
            openFolder(rootPath, notShown);
        // Freed on every outcome once the reply has been handled.
        watcher->deleteLater();
    });
}

} // namespace

void Workspace::selectFile(const QString &filePath, const QString &rootPath, std::function<void()> notShown)
{
    if (filePath.isEmpty())
        return;
    // "/a/b.gpx" with no root opens "/a".
    const QString root = rootPath.isEmpty() ? QFileInfo(filePath).absolutePath() : rootPath;
    if (const Revealer &revealer = currentRevealer())
        revealer(filePath, root);
    else
        defaultReveal(filePath, root, std::move(notShown));
}

void Workspace::setRevealer(Revealer revealer)
{
    currentRevealer() = std::move(revealer);
}
