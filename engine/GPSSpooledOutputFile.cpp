/*
 * Writes a body behind a reserved room at the start of a staged file and fills that room with the
 * header last. The calls run open(), append() for each piece of the body, finish(), then commit()
 * or take(). When the header fits, finish() writes it at offset 0 with pwrite. When it does not,
 * copyBodyBehind() starts a new staged file, appends the header and copies the old body behind it.
 * fail() keeps the first error and drops the staged file, so every later call answers false.
 */
#include "engine/GPSSpooledOutputFile.h"

#include "engine/GPSStagedOutputFile.h"
#include "platform/FileStaging.h"

#include <cerrno>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The copy buffer for copyBodyBehind(): 1 MiB per pread.
constexpr size_t kCopyBlock = size_t(1) << 20;

} // namespace

GPSSpooledOutputFile::GPSSpooledOutputFile(const QString &finalPath, unsigned mode)
    : m_finalPath(finalPath)
    , m_mode(mode)
{
}

GPSSpooledOutputFile::~GPSSpooledOutputFile() = default;

bool GPSSpooledOutputFile::fail(int error)
{
    if (!m_failed) {
        m_failed = true;
        // The message names the resolved target once a staged file exists, and the chosen path
        // before that.
        m_error = FileStaging::fileErrorText(m_staged ? m_staged->targetPath() : m_finalPath, error);
    }
    discard();
    return false;
}

bool GPSSpooledOutputFile::open(size_t reserved)
{
    if (m_failed)
        return false;
    discard();
    auto staged = std::make_unique<GPSStagedOutputFile>(m_finalPath, m_mode);
    QString reason;
    if (!staged->create(&reason)) {
        m_failed = true;
        m_creationFailed = true;
        m_error = reason;
        return false;
    }
    m_fd = staged->writeDescriptor();
    m_staged = std::move(staged);
    if (m_fd < 0)
        return fail(errno);
    m_reserved = reserved;
    // Seeking past the room makes each append() land behind it; the room stays unwritten until
    // finish().
    if (reserved > 0 && ::lseek(m_fd, static_cast<off_t>(reserved), SEEK_SET) < 0)
        return fail(errno);
    return true;
}

bool GPSSpooledOutputFile::append(const char *data, size_t length)
{
    if (m_failed || m_fd < 0)
        return false;
    int error = 0;
    return FileStaging::writeAll(m_fd, data, length, &error) || fail(error);
}

bool GPSSpooledOutputFile::finish(const char *header, size_t length)
{
    if (m_failed || m_fd < 0)
        return false;
    if (m_reserved == 0)
        return append(header, length);
    // The header's bytes plus its last line end must fit. With 100 reserved and a 60-byte header,
    // the 59 bytes are kept, then 40 blanks and '\n', making 100 bytes.
    if (length + 1 > m_reserved)
        return copyBodyBehind(header, length);
    // The blanks go before the header's last line end, where XML allows them.
    std::string padded(header, length > 0 ? length - 1 : 0);
    padded.append(m_reserved - padded.size() - 1, ' ');
    padded += '\n';
    if (::pwrite(m_fd, padded.data(), padded.size(), 0) != static_cast<ssize_t>(padded.size()))
        return fail(errno ? errno : EIO);
    return true;
}

bool GPSSpooledOutputFile::copyBodyBehind(const char *header, size_t length)
{
    // Moving the old file out keeps open()'s discard() from removing it, so oldFd stays readable;
    // it is discarded when this method returns.
    const std::unique_ptr<GPSStagedOutputFile> old = std::move(m_staged);
    const int oldFd = m_fd;
    const off_t bodyStart = static_cast<off_t>(m_reserved);
    m_fd = -1;
    // The new file has no room (m_reserved becomes 0), so the header goes first and the body
    // follows it.
    if (!open(0) || !append(header, length))
        return false;
    const std::unique_ptr<char[]> block(new char[kCopyBlock]);
    for (off_t offset = bodyStart;;) {
        const ssize_t n = ::pread(oldFd, block.get(), kCopyBlock, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            return true;
        if (!append(block.get(), static_cast<size_t>(n)))
            return false;
        offset += n;
    }
}

std::unique_ptr<GPSStagedOutputFile> GPSSpooledOutputFile::take()
{
    // The descriptor belongs to the object handed over, so it is no longer used here.
    m_fd = -1;
    return std::move(m_staged);
}

bool GPSSpooledOutputFile::commit()
{
    if (m_failed || !m_staged)
        return false;
    QString reason;
    m_fd = -1;
    if (!m_staged->commit(&reason)) {
        m_failed = true;
        // Read before the reset destroys the staged object.
        m_targetChanged = m_staged->targetChanged();
        m_error = reason;
        m_staged.reset();
        return false;
    }
    m_staged.reset();
    return true;
}

void GPSSpooledOutputFile::discard()
{
    m_fd = -1;
    m_staged.reset();
}
