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

// The kernel's rule for links in shared folders (fs.protected_symlinks), applied whatever the
// setting: a link in a sticky folder that others may write is followed only by its owner, or when it
// belongs to the folder's owner. link: the link's own status; folder: the folder it is in.
bool mayFollow(const struct stat &link, const QString &folder)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return false;
    if ((st.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return true;
    return link.st_uid == ::geteuid() || link.st_uid == st.st_uid;
}

QString quoted(const QString &path)
{
    return QStringLiteral("“%1”").arg(path);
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

FileStaging::Resolution FileStaging::resolve(const QString &path)
{
    Resolution result;
    QString current = absolute(path);
    if (const std::optional<QString> link = unfollowableLink(current)) {
        result.error = EACCES;
        result.unfollowedLink = *link;
        return result;
    }
    for (int followed = 0; followed <= kMaxLinks; ++followed) {
        const QByteArray bytes = QFile::encodeName(current);
        struct stat st
        {
        };
        if (::lstat(bytes.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            result.target = current;
            return result;
        }
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlink(bytes.constData(), target.data(), size_t(target.size()));
        if (n <= 0 || n >= target.size()) {
            result.target = current;
            return result;
        }
        target.truncate(n);
        const QString text = QFile::decodeName(target);
        current = text.startsWith(QLatin1Char('/')) ? text : folderOf(current) + QLatin1Char('/') + text;
    }
    result.error = ELOOP;
    return result;
}

std::optional<QString> FileStaging::resolveLinks(const QString &path)
{
    const Resolution resolution = resolve(path);
    if (resolution.error != 0) {
        errno = resolution.error;
        return std::nullopt;
    }
    return resolution.target;
}

bool FileStaging::mayFollowLink(const QString &link)
{
    const QString at = absolute(link);
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(at).constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return true;
    return mayFollow(st, folderOf(at));
}

std::optional<QString> FileStaging::unfollowableLink(const QString &path)
{
    // The path walked as the kernel walks it: name by name from the root, each link's text taking
    // its place, so that every link a write to the path would pass is judged, also those in the
    // folders of a link's text. current never holds a link.
    QStringList pending = absolute(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = QStringLiteral("/");
    int links = 0;
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        if (name == QLatin1String("."))
            continue;
        if (name == QLatin1String("..")) {
            current = folderOf(current);
            continue;
        }
        const QString next = current == QLatin1String("/") ? current + name : current + QLatin1Char('/') + name;
        const QByteArray bytes = QFile::encodeName(next);
        struct stat st
        {
        };
        // Nothing there (or nothing to look at): no link further on is reached.
        if (::lstat(bytes.constData(), &st) != 0)
            return std::nullopt;
        if (!S_ISLNK(st.st_mode)) {
            current = next;
            continue;
        }
        if (!mayFollow(st, current))
            return next;
        QByteArray text(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlink(bytes.constData(), text.data(), size_t(text.size()));
        // A loop is refused where the path is used.
        if (n <= 0 || n >= text.size() || ++links > kMaxLinks)
            return std::nullopt;
        text.truncate(n);
        const QString target = QFile::decodeName(text);
        if (target.startsWith(QLatin1Char('/')))
            current = QStringLiteral("/");
        pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
    }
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

std::optional<QString> FileStaging::refusal(const QString &path, const Resolution &resolution)
{
    if (resolution.error == EACCES) {
        const QString rule
            = QStringLiteral("a link in a folder others can write, owned by another user; it is not followed");
        if (absolute(path) == resolution.unfollowedLink)
            return QStringLiteral("%1 is %2").arg(quoted(path), rule);
        return QStringLiteral("%1 leads to %2, %3").arg(quoted(path), quoted(resolution.unfollowedLink), rule);
    }
    if (resolution.error != 0)
        return fileErrorText(path, resolution.error);
    return refusal(path, resolution.target);
}

std::optional<QString> FileStaging::changedRefusal(const QString &path, const QString &target)
{
    if (!nonRegularKind(target) && !unfollowableLink(target))
        return std::nullopt;
    if (absolute(path) == target)
        return QStringLiteral("%1 was changed during the run and was left as it is").arg(quoted(target));
    return QStringLiteral("%1 leads to %2, which was changed during the run and was left as it is")
        .arg(quoted(path), quoted(target));
}

QString FileStaging::fileErrorText(const QString &file, int error)
{
    return QStringLiteral("%1: %2").arg(quoted(file), errorText(error));
}

QString FileStaging::creationReason(int error, const QString &target)
{
    const QString folder = folderOf(target);
    struct stat st
    {
    };
    switch (error) {
    case ENOENT:
        if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
            return QStringLiteral("The folder %1 does not exist").arg(quoted(folder));
        break;
    case ENOTDIR:
        // The first name on the way that is something else than a folder.
        for (qsizetype slash = folder.indexOf(QLatin1Char('/'), 1);;
             slash = folder.indexOf(QLatin1Char('/'), slash + 1)) {
            const QString step = slash < 0 ? folder : folder.left(slash);
            if (::stat(QFile::encodeName(step).constData(), &st) == 0 && !S_ISDIR(st.st_mode))
                return QStringLiteral("%1 is not a folder").arg(quoted(step));
            if (slash < 0)
                break;
        }
        break;
    case EACCES:
    case EPERM: {
        const QByteArray name = QFile::encodeName(target);
        if (::stat(name.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(name.constData(), W_OK) == 0)
            return QStringLiteral("The folder %1 cannot be written, so the file %2 in it cannot be replaced safely")
                .arg(quoted(folder), quoted(QFileInfo(target).fileName()));
        return QStringLiteral("The folder %1 cannot be written").arg(quoted(folder));
    }
    default:
        break;
    }
    return fileErrorText(target, error);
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
    struct stat staged
    {
    };
    if (::fstat(fd, &staged) != 0)
        return false;
    // The owner and group where this process may give them (root), else the group alone where the
    // user is a member of it; else the file is this user's, as any new file is.
    if (staged.st_uid != existing.st_uid || staged.st_gid != existing.st_gid) {
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 && staged.st_gid != existing.st_gid
            && ::fchown(fd, uid_t(-1), existing.st_gid) != 0) {
            // Kept as this user's.
        }
    }
    // Read, write and execute bits only: a set-ID bit on a file written anew would hand its
    // contents another user's rights, and the sticky bit means nothing on a file.
    return ::fchmod(fd, existing.st_mode & 0777) == 0;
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
