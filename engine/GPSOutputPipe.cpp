#include "engine/GPSOutputPipe.h"

#include "platform/FileStaging.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

namespace {

// The pipe's room, asked for with F_SETPIPE_SZ (the default limit for an ordinary user is 1 MiB): a
// tool that writes each line on its own fills it without waiting for this process to wake.
constexpr int kPipeSize = 1 << 20;
// What is gathered before one write into the file; a turn of the event loop reads at most
// kReadsPerTurn times, so the window stays responsive while a tool writes faster than the disk
// takes it.
constexpr size_t kBlockSize = size_t(1) << 20;
constexpr int kReadsPerTurn = 16;
// After a turn that found the pipe empty, the copy rests this long before it looks again, so that
// a tool's small writes gather in the pipe instead of waking this process one by one.
constexpr int kRestMilliseconds = 5;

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
    // A pipe kept at its default size still works, with more wake-ups.
    for (int size = kPipeSize; size > 64 * 1024 && ::fcntl(fds[1], F_SETPIPE_SZ, size) < 0; size /= 2) { }
    m_readEnd = fds[0];
    m_writeEnd = fds[1];
    m_destination = destination;
    m_finished = false;
    m_writeError.reset();
    m_copied = 0;
    m_block.reset(new char[kBlockSize]);
    m_held = 0;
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
    delete std::exchange(m_rest, nullptr);
    m_held = 0;
    closeWriteEnd();
    if (m_readEnd >= 0)
        ::close(std::exchange(m_readEnd, -1));
    m_destination = -1;
}

void GPSOutputPipe::finish()
{
    writeHeld();
    delete std::exchange(m_notifier, nullptr);
    delete std::exchange(m_rest, nullptr);
    if (m_readEnd >= 0)
        ::close(std::exchange(m_readEnd, -1));
    m_finished = true;
    emit finished();
}

void GPSOutputPipe::copyAvailable()
{
    if (!copy(kReadsPerTurn) || !m_notifier || !m_drained)
        return;
    // The pipe is empty: rest, and let the tool's next writes gather.
    m_notifier->setEnabled(false);
    if (!m_rest) {
        m_rest = new QTimer(this);
        m_rest->setSingleShot(true);
        m_rest->setInterval(kRestMilliseconds);
        connect(m_rest, &QTimer::timeout, this, [this] {
            if (m_notifier)
                m_notifier->setEnabled(true);
        });
    }
    m_rest->start();
}

void GPSOutputPipe::writeHeld()
{
    if (m_held == 0)
        return;
    const size_t held = std::exchange(m_held, 0);
    if (m_writeError)
        return;
    int error = 0;
    if (!FileStaging::writeAll(m_destination, m_block.get(), held, &error)) {
        m_writeError = error;
        emit writeFailed();
        return;
    }
    m_copied += qint64(held);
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
    m_drained = false;
    for (int reads = 0; reads < maxReads; ++reads) {
        if (m_held == kBlockSize) {
            writeHeld();
            // The signal's receiver may have closed the pipe.
            if (m_readEnd < 0)
                return false;
        }
        const ssize_t n = ::read(m_readEnd, m_block.get() + m_held, kBlockSize - m_held);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_drained = true;
            return true;
        }
        if (n < 0) {
            m_held = 0;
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
        // After a failed write the rest is read and dropped.
        m_held = m_writeError ? 0 : m_held + size_t(n);
    }
    return true;
}
