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

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

struct LogState
{
    QMutex mutex;
    QString mirrorOverride;
    QByteArray ident;
    bool opened = false;
};

// Never destroyed: exit handlers (the user defaults' last write among them) may still log.
LogState &state()
{
    static LogState *s = new LogState;
    return *s;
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
    const QByteArray path = QFile::encodeName(mirror);
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC;
    if (info.exists() && info.size() > kMirrorLimit) {
        QFile::remove(mirror + QStringLiteral(".1"));
        // A mirror that cannot be rotated is started afresh: it never grows past its limit.
        if (!QFile::rename(mirror, mirror + QStringLiteral(".1")))
            flags |= O_TRUNC;
    }
    // Opened without waiting, and written only when it is a regular file: a FIFO at the path would
    // otherwise hold up every caller of log(), the main thread among them.
    const int fd = ::open(path.constData(), flags, 0600);
    if (fd < 0)
        return;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return;
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    const QByteArray line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + ' ' + state().ident
        + '[' + QByteArray::number(QCoreApplication::applicationPid()) + "]: " + text + '\n';
    for (qsizetype written = 0; written < line.size();) {
        const ssize_t n = ::write(fd, line.constData() + written, size_t(line.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    ::close(fd);
}
