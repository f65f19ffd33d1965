/*
 * Runs one replacement through FileStaging's steps in order: resolve and judge the path, make a
 * hidden file beside the target, pass on the old file's owner and mode, write, sync, read back the
 * size, close, check the target again, then rename. After the hidden file exists, a failure
 * removes it and returns false with the reason set.
 */
#include "platform/FileReplacer.h"

#include "platform/FileStaging.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

bool FileReplacer::replace(const QString &path, const QByteArray &data, QString *reason, unsigned newFileMode)
{
    const auto fail = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    const FileStaging::Resolution resolution = FileStaging::resolve(path);
    if (const std::optional<QString> refused = FileStaging::refusal(path, resolution))
        return fail(*refused + QLatin1Char('.'));
    const QString &target = resolution.target;

    QByteArray temporary;
    // The new file's mode less the umask; a replaced file's own mode is put on below.
    int fd = FileStaging::createUnique(
        QFile::encodeName(FileStaging::hiddenPrefix(target)), {},
        [newFileMode](const QByteArray &at) {
            // O_EXCL makes a taken name fail with EEXIST, so createUnique draws another, and
            // O_NOFOLLOW refuses a link placed at the name.
            return ::open(at.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                static_cast<mode_t>(newFileMode & 0777));
        },
        &temporary);
    if (fd < 0)
        return fail(FileStaging::creationReason(errno, target));

    // errno is read where abandon is called, before close and unlink can change it.
    const auto abandon = [&](int error) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.constData());
        return fail(FileStaging::errorText(error));
    };
    if (!FileStaging::keepMode(fd, target) || !FileStaging::writeAll(fd, data) || !FileStaging::sync(fd))
        return abandon(errno);
    struct stat written;
    if (::fstat(fd, &written) != 0)
        return abandon(errno);
    if (written.st_size != data.size()) {
        ::close(fd);
        ::unlink(temporary.constData());
        return fail(QStringLiteral("Only %1 of %2 bytes were written.").arg(written.st_size).arg(data.size()));
    }
    const bool closed = FileStaging::closeChecked(fd);
    // The descriptor is gone after close whether or not the close failed, so abandon must not
    // close it again.
    fd = -1;
    if (!closed)
        return abandon(errno);
    // What the links led to when the file was staged is what it replaces, or nothing.
    if (const std::optional<QString> changed = FileStaging::changedRefusal(path, target)) {
        ::unlink(temporary.constData());
        return fail(*changed + QLatin1Char('.'));
    }
    if (!FileStaging::renameIntoPlace(QFile::decodeName(temporary), target))
        return abandon(errno);
    return true;
}
