#include "platform/SystemLog.h"

#include "platform/AppBundle.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <syslog.h>

namespace {

struct LogState
{
    QMutex mutex;
    QString mirrorOverride;
    QByteArray ident;
    bool opened = false;
};

LogState &state()
{
    static LogState s;
    return s;
}

} // namespace

QString SystemLog::mirrorFilePath()
{
    {
        QMutexLocker lock(&state().mutex);
        if (!state().mirrorOverride.isEmpty())
            return state().mirrorOverride;
    }
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    const QString name = AppBundle::bundleName();
    return base + QLatin1Char('/') + name + QLatin1Char('/') + name + QStringLiteral(".log");
}

void SystemLog::setMirrorFilePath(const QString &path)
{
    QMutexLocker lock(&state().mutex);
    state().mirrorOverride = path;
}

void SystemLog::log(const QString &message)
{
    const QString mirror = mirrorFilePath();
    const QByteArray text = message.toUtf8();
    QMutexLocker lock(&state().mutex);
    if (!state().opened) {
        state().ident = AppBundle::processName().toUtf8();
        openlog(state().ident.constData(), LOG_PID, LOG_USER);
        state().opened = true;
    }
    syslog(LOG_NOTICE, "%s", text.constData());

    const QFileInfo info(mirror);
    if (!QDir().mkpath(info.absolutePath()))
        return;
    if (info.exists() && info.size() > kMirrorLimit) {
        QFile::remove(mirror + QStringLiteral(".1"));
        QFile::rename(mirror, mirror + QStringLiteral(".1"));
    }
    QFile file(mirror);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + ' ' + state().ident
        + '[' + QByteArray::number(QCoreApplication::applicationPid()) + "]: " + text + '\n';
    file.write(line);
}
