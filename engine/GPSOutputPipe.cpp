#include "engine/GPSOutputPipe.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

namespace {

// One read; a turn of the event loop copies at most kReadsPerTurn of them, so the window stays
// responsive while a tool writes faster than the disk takes it.
constexpr size_t kChunkSize = 64 * 1024;
constexpr int kReadsPerTurn = 16;

bool writeAll(int fd, const char *data, size_t size, int *error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

GPSOutputPipe::GPSOutputPipe(QObject *parent)
    : QObject(parent)
{
}

GPSOutputPipe::~GPSOutputPipe()
{
    close();
}

bool GPSOutputPipe::open(int destination)
{
    close();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    m_readEnd = fds[0];
    m_writeEnd = fds[1];
    m_destination = destination;
    m_finished = false;
    m_writeError.reset();
    m_copied = 0;
    m_notifier = new QSocketNotifier(qintptr(m_readEnd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &GPSOutputPipe::copyAvailable);
    return true;
}

QString GPSOutputPipe::toolPath() const
{
    return QStringLiteral("/dev/fd/%1").arg(m_writeEnd);
}

void GPSOutputPipe::closeWriteEnd()
{
    if (m_writeEnd >= 0)
        ::close(std::exchange(m_writeEnd, -1));
}

void GPSOutputPipe::close()
{
    delete std::exchange(m_notifier, nullptr);
    closeWriteEnd();
    if (m_readEnd >= 0)
        ::close(std::exchange(m_readEnd, -1));
    m_destination = -1;
}

void GPSOutputPipe::finish()
{
    delete std::exchange(m_notifier, nullptr);
    if (m_readEnd >= 0)
        ::close(std::exchange(m_readEnd, -1));
    m_finished = true;
    emit finished();
}

void GPSOutputPipe::copyAvailable()
{
    copy(kReadsPerTurn);
}

void GPSOutputPipe::writerEnded()
{
    if (m_readEnd < 0 || m_finished)
        return;
    // The pipe holds at most its capacity now; a child of the tool writing on is not the tool's
    // output, and is cut off after a few more reads.
    if (copy(kReadsPerTurn * 4))
        finish();
}

bool GPSOutputPipe::copy(int maxReads)
{
    if (m_readEnd < 0 || m_finished)
        return false;
    const std::unique_ptr<char[]> chunk(new char[kChunkSize]);
    for (int reads = 0; reads < maxReads; ++reads) {
        const ssize_t n = ::read(m_readEnd, chunk.get(), kChunkSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n < 0) {
            if (!m_writeError) {
                m_writeError = errno;
                emit writeFailed();
            }
            finish();
            return false;
        }
        if (n == 0) {
            finish();
            return false;
        }
        if (m_writeError)
            continue;
        int error = 0;
        if (!writeAll(m_destination, chunk.get(), size_t(n), &error)) {
            m_writeError = error;
            emit writeFailed();
            // The signal's receiver may have closed the pipe.
            if (m_readEnd < 0)
                return false;
            continue;
        }
        m_copied += n;
    }
    return true;
}
