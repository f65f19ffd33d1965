#include "engine/GPSStagedOutputFile.h"

#include "platform/SystemLog.h"
#include "utilities/QMRTemporary.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

} // namespace

GPSStagedOutputFile::GPSStagedOutputFile(const QString &finalPath, unsigned mode)
    : m_finalPath(finalPath)
    , m_mode(mode)
{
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

bool GPSStagedOutputFile::create(QString *errorMessage)
{
    discard();
    if (createUnnamed(QFileInfo(m_finalPath).path()))
        return true;
    // The file system makes no unnamed files (or refuses this one; then it refuses the named one
    // too, and that reason is given).
    const std::optional<QString> created = qmr_createUniqueFile(hiddenPrefix(m_finalPath), m_mode);
    if (!created) {
        if (errorMessage)
            *errorMessage = errnoText(errno);
        return false;
    }
    m_stagedPath = *created;
    return true;
}

bool GPSStagedOutputFile::commitUnnamed(QString *errorMessage)
{
    const QByteArray target = QFile::encodeName(m_finalPath);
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
    // moment it takes to rename it over that.
    if (replaces || errno == EEXIST) {
        const std::optional<QString> hidden = qmr_linkUniqueName(QFile::decodeName(source), hiddenPrefix(m_finalPath));
        if (hidden) {
            const QByteArray named = QFile::encodeName(*hidden);
            if (::rename(named.constData(), target.constData()) == 0) {
                discard();
                return true;
            }
            error = errno;
            ::unlink(named.constData());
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
    const QByteArray target = QFile::encodeName(m_finalPath);
    // A file that is replaced keeps who may read it.
    struct stat existing
    {
    };
    if (::stat(target.constData(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::chmod(staged.constData(), existing.st_mode & 07777);
    if (::rename(staged.constData(), target.constData()) != 0) {
        const int error = errno;
        SystemLog::log(QStringLiteral("Could not move a finished output file into place"));
        if (errorMessage)
            *errorMessage = errnoText(error);
        discard();
        return false;
    }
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
    if (m_stagedPath.isEmpty())
        return;
    ::unlink(QFile::encodeName(m_stagedPath).constData());
    m_stagedPath.clear();
}
