#include "platform/FileStaging.h"

#include "platform/ProcessInstance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;
// A name in a folder holds at most this many bytes.
constexpr qsizetype kMaxNameBytes = 255;

std::function<void(int)> &syncObserver()
{
    static std::function<void(int)> observer;
    return observer;
}

QString absolute(const QString &path)
{
    // Not cleaned: "a/../b" means something else than "b" where a is a link.
    return path.startsWith(QLatin1Char('/')) ? path : QDir::currentPath() + QLatin1Char('/') + path;
}

QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

bool cannotSync(int error)
{
    return error == EINVAL || error == ENOTSUP || error == ENOSYS;
}

} // namespace

QString FileStaging::errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool FileStaging::writeAll(int fd, const char *data, size_t size, int *error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            if (error)
                *error = errno;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

QByteArray FileStaging::randomCharacters()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray text(kRandomCharacters, Qt::Uninitialized);
    for (char &c : text)
        c = alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))];
    return text;
}

int FileStaging::createUnique(const QByteArray &prefix, const QByteArray &suffix,
    const std::function<int(const QByteArray &)> &create, QByteArray *created)
{
    for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
        const QByteArray path = prefix + randomCharacters() + suffix;
        const int result = create(path);
        if (result >= 0) {
            if (created)
                *created = path;
            return result;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

std::optional<QString> FileStaging::resolveLinks(const QString &path)
{
    QString current = absolute(path);
    for (int followed = 0; followed <= kMaxLinks; ++followed) {
        const QByteArray bytes = QFile::encodeName(current);
        struct stat st
        {
        };
        if (::lstat(bytes.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlink(bytes.constData(), target.data(), size_t(target.size()));
        if (n <= 0 || n >= target.size())
            return current;
        target.truncate(n);
        const QString text = QFile::decodeName(target);
        current = text.startsWith(QLatin1Char('/')) ? text : folderOf(current) + QLatin1Char('/') + text;
    }
    errno = ELOOP;
    return std::nullopt;
}

std::optional<QString> FileStaging::nonRegularKind(const QString &target)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(target).constData(), &st) != 0 || S_ISREG(st.st_mode))
        return std::nullopt;
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(st.st_mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(st.st_mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(st.st_mode))
        return QStringLiteral("a socket");
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("a folder");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("a symbolic link that cannot be read");
    return QStringLiteral("a special file");
}

std::optional<QString> FileStaging::refusal(const QString &path, const QString &target)
{
    const std::optional<QString> kind = nonRegularKind(target);
    if (!kind)
        return std::nullopt;
    if (absolute(path) == target)
        return QStringLiteral("“%1” is %2, not a regular file").arg(path, *kind);
    return QStringLiteral("“%1” leads to “%2”, %3, not a regular file").arg(path, target, *kind);
}

QString FileStaging::creationReason(int error, const QString &target)
{
    if (error == EROFS)
        return QStringLiteral("“%1”: %2").arg(target, errorText(error));
    if (error == EACCES || error == EPERM) {
        const QByteArray name = QFile::encodeName(target);
        struct stat st
        {
        };
        if (::stat(name.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(name.constData(), W_OK) == 0)
            return QStringLiteral("The folder “%1” cannot be written, so the file “%2” in it cannot be replaced safely")
                .arg(folderOf(target), QFileInfo(target).fileName());
    }
    return errorText(error);
}

QString FileStaging::hiddenPrefix(const QString &target)
{
    const QByteArray instance = ProcessInstance::currentToken().toLatin1();
    // ".<name>.<instance>.<random>" within one name's room.
    const qsizetype room = kMaxNameBytes - 3 - instance.size() - kRandomCharacters;
    QString base = QFileInfo(target).fileName();
    while (QFile::encodeName(base).size() > room)
        base.chop(1);
    return folderOf(target) + QStringLiteral("/.") + base + QLatin1Char('.') + QLatin1String(instance)
        + QLatin1Char('.');
}

bool FileStaging::isHiddenName(const QString &name, QString *instance)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A\\..*\\.([0-9a-f]{8}-[1-9][0-9]{0,9}-[0-9]{1,20})\\.[A-Za-z0-9]{12}\\z"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return false;
    if (instance)
        *instance = match.captured(1);
    return true;
}

int FileStaging::removeLeftovers(const QString &folder)
{
    int removed = 0;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        QString instance;
        if (!isHiddenName(name, &instance) || ProcessInstance::isRunning(instance))
            continue;
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
        struct stat st
        {
        };
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (::unlink(path.constData()) == 0)
            ++removed;
    }
    return removed;
}

bool FileStaging::keepMode(int fd, const QString &target)
{
    struct stat existing
    {
    };
    if (::stat(QFile::encodeName(target).constData(), &existing) != 0 || !S_ISREG(existing.st_mode))
        return true;
    return ::fchmod(fd, existing.st_mode & 07777) == 0;
}

bool FileStaging::sync(int fd)
{
    if (syncObserver())
        syncObserver()(fd);
    // Where the file system only finds out on the way to the device (a loop device whose backing
    // disk is full, a network file system, a delayed allocation), the sync says so.
    while (::fsync(fd) != 0) {
        if (errno == EINTR)
            continue;
        return cannotSync(errno);
    }
    return true;
}

bool FileStaging::closeChecked(int fd)
{
    // A file system that writes back late (NFS) reports a lost write at the close. After EINTR the
    // descriptor is gone on Linux, and nothing was reported lost.
    return ::close(fd) == 0 || errno == EINTR;
}

bool FileStaging::syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    bool synced = true;
    while (::fsync(fd) != 0) {
        if (errno == EINTR)
            continue;
        synced = cannotSync(errno);
        break;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

bool FileStaging::renameIntoPlace(const QString &staged, const QString &target)
{
    if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) != 0)
        return false;
    return syncFolder(folderOf(target));
}

void FileStaging::setSyncObserver(std::function<void(int fd)> observer)
{
    syncObserver() = std::move(observer);
}
