#include "engine/GPSStagedOutputFile.h"

#include "engine/GPSStagedFileRecord.h"

#include "platform/SystemLog.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Room for the dot, the random part and the suffix within a name of 255 bytes.
constexpr qsizetype kMaxBaseBytes = 200;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// "<folder>/.<name>." with the name cut to fit.
QString hiddenPrefix(const QString &finalPath)
{
    const QFileInfo info(finalPath);
    QString base = info.fileName();
    while (QFile::encodeName(base).size() > kMaxBaseBytes)
        base.chop(1);
    return info.path() + QStringLiteral("/.") + base + QLatin1Char('.');
}

QString descriptorPath(const QString &process, int fd)
{
    return QStringLiteral("/proc/%1/fd/%2").arg(process).arg(fd);
}

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The file a write to path reaches: path itself, or, when it is a symbolic link, the last target of
// its chain of links, each read relative to the folder of its link. Absent, with errno ELOOP, for a
// chain that does not end.
std::optional<QString> writeTarget(const QString &path)
{
    QString current = path;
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
        current = text.startsWith(QLatin1Char('/')) ? text : QFileInfo(current).path() + QLatin1Char('/') + text;
    }
    errno = ELOOP;
    return std::nullopt;
}

constexpr int kRandomCharacters = 12;
constexpr int kCreationAttempts = 100;

QString randomCharacters()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString text;
    for (int i = 0; i < kRandomCharacters; ++i)
        text += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))]);
    return text;
}

} // namespace

GPSStagedOutputFile::GPSStagedOutputFile(const QString &finalPath, unsigned mode)
    : m_finalPath(finalPath)
    , m_mode(mode)
{
    const std::optional<QString> target = writeTarget(finalPath);
    m_targetPath = target.value_or(finalPath);
    m_targetError = target ? 0 : ELOOP;
}

GPSStagedOutputFile::~GPSStagedOutputFile()
{
    discard();
}

bool GPSStagedOutputFile::createUnnamed(const QString &folder)
{
    // Another process opens the file through this one's descriptor table, which the kernel allows
    // the same user only while this process is dumpable.
    if (::prctl(PR_GET_DUMPABLE) != 1)
        return false;
    const int fd
        = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(m_mode));
    if (fd < 0)
        return false;
    // Without /proc nobody could reach the file.
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(descriptorPath(QStringLiteral("self"), fd)).constData(), &st) != 0
        || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    m_unnamed = fd;
    m_stagedPath = descriptorPath(QString::number(::getpid()), fd);
    return true;
}

bool GPSStagedOutputFile::createNamed()
{
    const QString prefix = hiddenPrefix(m_targetPath);
    for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
        const QString path = prefix + randomCharacters();
        // Entered before the file exists, so that no moment passes in which the file is there and
        // the list does not name it.
        GPSStagedFileRecord::add(path);
        const int fd = ::open(
            QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(m_mode));
        if (fd >= 0) {
            struct stat st
            {
            };
            if (::fstat(fd, &st) == 0)
                GPSStagedFileRecord::setIdentity(path, st.st_dev, st.st_ino);
            m_named = fd;
            m_stagedPath = path;
            return true;
        }
        const int error = errno;
        GPSStagedFileRecord::remove(path);
        errno = error;
        if (error != EEXIST)
            return false;
    }
    return false;
}

bool GPSStagedOutputFile::create(QString *errorMessage)
{
    discard();
    if (m_targetError != 0) {
        if (errorMessage)
            *errorMessage = errnoText(m_targetError);
        return false;
    }
    if (createUnnamed(QFileInfo(m_targetPath).path()))
        return true;
    // The file system makes no unnamed files (or refuses this one; then it refuses the named one
    // too, and that reason is given).
    if (!createNamed()) {
        if (errorMessage)
            *errorMessage = errnoText(errno);
        return false;
    }
    return true;
}

int GPSStagedOutputFile::writeDescriptor()
{
    if (isUnnamed())
        return m_unnamed;
    if (m_named < 0 && !m_stagedPath.isEmpty())
        m_named = ::open(QFile::encodeName(m_stagedPath).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    return m_named;
}

void GPSStagedOutputFile::closeNamedDescriptor()
{
    if (m_named >= 0)
        ::close(std::exchange(m_named, -1));
}

std::optional<QString> GPSStagedOutputFile::linkHidden(const QByteArray &source)
{
    struct stat st
    {
    };
    if (::fstat(m_unnamed, &st) != 0)
        return std::nullopt;
    const QString prefix = hiddenPrefix(m_targetPath);
    for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
        const QString path = prefix + randomCharacters();
        // The name is the unnamed file's own inode from its first moment.
        GPSStagedFileRecord::add(path);
        GPSStagedFileRecord::setIdentity(path, st.st_dev, st.st_ino);
        const QByteArray bytes = QFile::encodeName(path);
        if (::linkat(AT_FDCWD, source.constData(), AT_FDCWD, bytes.constData(), AT_SYMLINK_FOLLOW) == 0)
            return path;
        const int error = errno;
        GPSStagedFileRecord::remove(path);
        errno = error;
        if (error != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

bool GPSStagedOutputFile::commitUnnamed(QString *errorMessage)
{
    const QByteArray target = QFile::encodeName(m_targetPath);
    const QByteArray source = QFile::encodeName(descriptorPath(QStringLiteral("self"), m_unnamed));
    struct stat existing
    {
    };
    const bool replaces = ::stat(target.constData(), &existing) == 0;
    // A file that is replaced keeps who may read it.
    if (replaces && S_ISREG(existing.st_mode))
        ::fchmod(m_unnamed, existing.st_mode & 07777);
    int error = 0;
    if (!replaces && ::linkat(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) == 0) {
        discard();
        return true;
    }
    // Something is at the final path (or came there meanwhile): the file gets a hidden name for the
    // moment it takes to rename it over that, listed like a named staged file, so that a process
    // killed within that moment leaves nothing the next start does not remove.
    if (replaces || errno == EEXIST) {
        if (const std::optional<QString> hidden = linkHidden(source)) {
            const QByteArray named = QFile::encodeName(*hidden);
            if (::rename(named.constData(), target.constData()) == 0) {
                GPSStagedFileRecord::remove(*hidden);
                discard();
                return true;
            }
            error = errno;
            ::unlink(named.constData());
            GPSStagedFileRecord::remove(*hidden);
        } else {
            error = errno;
        }
    } else {
        error = errno;
    }
    SystemLog::log(QStringLiteral("Could not move a finished output file into place"));
    if (errorMessage)
        *errorMessage = errnoText(error);
    discard();
    return false;
}

bool GPSStagedOutputFile::commit(QString *errorMessage)
{
    if (m_stagedPath.isEmpty())
        return false;
    if (isUnnamed())
        return commitUnnamed(errorMessage);
    const QByteArray staged = QFile::encodeName(m_stagedPath);
    const QByteArray target = QFile::encodeName(m_targetPath);
    // A file that is replaced keeps who may read it.
    struct stat existing
    {
    };
    if (::stat(target.constData(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::chmod(staged.constData(), existing.st_mode & 07777);
    // A file system that writes back late (NFS) reports a lost write at the close.
    const bool closed = m_named < 0 || ::close(std::exchange(m_named, -1)) == 0;
    if (!closed || ::rename(staged.constData(), target.constData()) != 0) {
        const int error = errno;
        SystemLog::log(QStringLiteral("Could not move a finished output file into place"));
        if (errorMessage)
            *errorMessage = errnoText(error);
        discard();
        return false;
    }
    GPSStagedFileRecord::remove(m_stagedPath);
    m_stagedPath.clear();
    return true;
}

void GPSStagedOutputFile::discard()
{
    if (isUnnamed()) {
        ::close(std::exchange(m_unnamed, -1));
        m_stagedPath.clear();
        return;
    }
    closeNamedDescriptor();
    if (m_stagedPath.isEmpty())
        return;
    ::unlink(QFile::encodeName(m_stagedPath).constData());
    GPSStagedFileRecord::remove(m_stagedPath);
    m_stagedPath.clear();
}
