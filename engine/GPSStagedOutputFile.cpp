#include "engine/GPSStagedOutputFile.h"

#include "engine/GPSStagedFileRecord.h"

#include "platform/FileStaging.h"
#include "platform/SystemLog.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

QString descriptorPath(const QString &process, int fd)
{
    return QStringLiteral("/proc/%1/fd/%2").arg(process).arg(fd);
}

} // namespace

GPSStagedOutputFile::GPSStagedOutputFile(const QString &finalPath, unsigned mode)
    : m_finalPath(finalPath)
    , m_mode(mode)
{
    const std::optional<QString> target = FileStaging::resolveLinks(finalPath);
    m_targetPath = target.value_or(finalPath);
}

std::optional<QString> GPSStagedOutputFile::refusal(const QString &finalPath)
{
    return FileStaging::refusal(finalPath, FileStaging::resolve(finalPath));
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
        = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(m_mode));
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
    QByteArray made;
    const int fd = FileStaging::createUnique(
        QFile::encodeName(FileStaging::hiddenPrefix(m_targetPath)), {},
        [this](const QByteArray &path) {
            // Entered before the file exists, so that no moment passes in which the file is there
            // and the list does not name it.
            const QString name = QFile::decodeName(path);
            GPSStagedFileRecord::add(name);
            const int opened
                = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(m_mode));
            const int error = errno;
            if (opened < 0)
                GPSStagedFileRecord::remove(name);
            errno = error;
            return opened;
        },
        &made);
    if (fd < 0)
        return false;
    m_stagedPath = QFile::decodeName(made);
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0)
        GPSStagedFileRecord::setIdentity(m_stagedPath, st.st_dev, st.st_ino);
    m_named = fd;
    return true;
}

bool GPSStagedOutputFile::create(QString *errorMessage)
{
    discard();
    m_changed = false;
    // Judged now: the links may lead elsewhere than when this object was made.
    const FileStaging::Resolution resolution = FileStaging::resolve(m_finalPath);
    if (resolution.error == 0)
        m_targetPath = resolution.target;
    if (const std::optional<QString> refused = FileStaging::refusal(m_finalPath, resolution)) {
        if (errorMessage)
            *errorMessage = *refused;
        return false;
    }
    if (createUnnamed(QFileInfo(m_targetPath).path()))
        return true;
    // The file system makes no unnamed files (or refuses this one; then it refuses the named one
    // too, and that reason is given).
    if (!createNamed()) {
        if (errorMessage)
            *errorMessage = FileStaging::creationReason(errno, m_targetPath);
        return false;
    }
    return true;
}

int GPSStagedOutputFile::writeDescriptor()
{
    if (isUnnamed())
        return m_unnamed;
    if (m_named < 0 && !m_stagedPath.isEmpty())
        m_named = ::open(QFile::encodeName(m_stagedPath).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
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
    QByteArray made;
    const int linked = FileStaging::createUnique(
        QFile::encodeName(FileStaging::hiddenPrefix(m_targetPath)), {},
        [&](const QByteArray &path) {
            // The name is the unnamed file's own inode from its first moment.
            const QString name = QFile::decodeName(path);
            GPSStagedFileRecord::add(name, st.st_dev, st.st_ino);
            const int result = ::linkat(AT_FDCWD, source.constData(), AT_FDCWD, path.constData(), AT_SYMLINK_FOLLOW);
            const int error = errno;
            if (result != 0)
                GPSStagedFileRecord::remove(name);
            errno = error;
            return result;
        },
        &made);
    if (linked < 0)
        return std::nullopt;
    return QFile::decodeName(made);
}

bool GPSStagedOutputFile::syncFile(int fd) const
{
    return !m_durable || FileStaging::sync(fd);
}

bool GPSStagedOutputFile::placeFile(const QString &staged) const
{
    if (m_durable)
        return FileStaging::renameIntoPlace(staged, m_targetPath);
    return ::rename(QFile::encodeName(staged).constData(), QFile::encodeName(m_targetPath).constData()) == 0;
}

bool GPSStagedOutputFile::commitUnnamed(QString *errorMessage, const std::function<bool()> &stillWanted)
{
    const QByteArray target = QFile::encodeName(m_targetPath);
    const QByteArray source = QFile::encodeName(descriptorPath(QStringLiteral("self"), m_unnamed));
    const auto fail = [&](int error) {
        SystemLog::log(QStringLiteral("Could not move a finished output file into place"));
        if (errorMessage)
            *errorMessage = FileStaging::fileErrorText(m_targetPath, error);
        discard();
        return false;
    };
    // On the device before it has a name: a file that replaces another is never an empty one after
    // a power cut.
    if (!FileStaging::keepMode(m_unnamed, m_targetPath) || !syncFile(m_unnamed))
        return fail(errno);
    if (stillWanted && !stillWanted()) {
        discard();
        return false;
    }
    if (const std::optional<QString> changed = FileStaging::changedRefusal(m_finalPath, m_targetPath)) {
        m_changed = true;
        if (errorMessage)
            *errorMessage = *changed;
        discard();
        return false;
    }
    const QString folder = QFileInfo(m_targetPath).path();
    struct stat existing
    {
    };
    const bool replaces = ::lstat(target.constData(), &existing) == 0;
    if (!replaces && ::linkat(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) == 0) {
        const bool synced = !m_durable || FileStaging::syncFolder(folder);
        const int error = errno;
        discard();
        return synced || fail(error);
    }
    if (!replaces && errno != EEXIST)
        return fail(errno);
    // Something is at the final path (or came there meanwhile): the file gets a hidden name for the
    // moment it takes to rename it over that, listed like a named staged file, so that a process
    // killed within that moment leaves nothing the next start does not remove.
    const std::optional<QString> hidden = linkHidden(source);
    if (!hidden)
        return fail(errno);
    const bool placed = placeFile(*hidden);
    const int error = errno;
    ::unlink(QFile::encodeName(*hidden).constData());
    GPSStagedFileRecord::remove(*hidden);
    if (!placed)
        return fail(error);
    discard();
    return true;
}

bool GPSStagedOutputFile::commit(QString *errorMessage, const std::function<bool()> &stillWanted)
{
    if (m_stagedPath.isEmpty())
        return false;
    if (isUnnamed())
        return commitUnnamed(errorMessage, stillWanted);
    const auto fail = [&](int error, const std::optional<QString> &text = std::nullopt) {
        SystemLog::log(QStringLiteral("Could not move a finished output file into place"));
        if (errorMessage)
            *errorMessage = text.value_or(FileStaging::fileErrorText(m_targetPath, error));
        discard();
        return false;
    };
    const int fd = writeDescriptor();
    if (fd < 0 || !FileStaging::keepMode(fd, m_targetPath) || !syncFile(fd))
        return fail(errno);
    const bool closed = FileStaging::closeChecked(std::exchange(m_named, -1));
    if (!closed)
        return fail(errno);
    if (stillWanted && !stillWanted()) {
        discard();
        return false;
    }
    if (const std::optional<QString> changed = FileStaging::changedRefusal(m_finalPath, m_targetPath)) {
        m_changed = true;
        return fail(0, changed);
    }
    const bool placed = placeFile(m_stagedPath);
    const int error = errno;
    // Gone with the rename, or left by a rename that failed.
    ::unlink(QFile::encodeName(m_stagedPath).constData());
    GPSStagedFileRecord::remove(m_stagedPath);
    m_stagedPath.clear();
    if (!placed)
        return fail(error);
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
