/*
 * Opens the path without waiting and keeps the descriptor only when fstat shows a regular file, so
 * a FIFO, device or folder never stalls or misleads the caller; readAll hands that descriptor to a
 * QFile and reads it through BoundedRead.
 */
#include "platform/RegularFile.h"

#include "platform/BoundedRead.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int RegularFile::openForReading(const QString &path, int *error)
{
    if (error)
        *error = ENOENT;
    if (path.isEmpty())
        return -1;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = errno;
        return -1;
    }
    struct stat info;
    // The type is judged on the opened descriptor, not on the path, so a file put there after any
    // earlier look is still checked.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        if (error)
            *error = 0;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (error)
        *error = 0;
    return fd;
}

std::optional<QByteArray> RegularFile::readAll(const QString &path, qint64 limit)
{
    const int fd = openForReading(path);
    if (fd < 0)
        return std::nullopt;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes = BoundedRead::readAll(file, limit);
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}
