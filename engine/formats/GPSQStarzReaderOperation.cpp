/*
 * main() first measures every input so progress can divide by one total, then for each file starts
 * a track on the writer and lets readFile() decode records from a reused buffer, sending them to
 * track points or waypoints by their reason. A failure goes to the delegate through
 * failWithErrorMessage() and stops the run at once. Only after every file ends on a record
 * boundary does finalize() decide between didOutput and didFail. reportProgress() thins the
 * reports by step size and by elapsed time, and a cancelled run returns at each check without
 * reporting.
 */
#include "engine/formats/GPSQStarzReaderOperation.h"

#include "engine/formats/GPSQStarzReaderDelegate.h"
#include "engine/formats/GPSQstarzPointDecoder.h"
#include "engine/formats/GPSQstarzRecord.h"
#include "platform/FileStaging.h"
#include "platform/RegularFile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The assertion keeps the buffer a whole number of records, so a buffer filled from a record
// boundary decodes with nothing left over.
constexpr size_t kReadSize = size_t(256) << 10;
static_assert(kReadSize % GPSQstarzRecord::kSize == 0);

// Closes the descriptor on every return path of its users; a failed open leaves a negative value
// that get() reports and the destructor skips.
class FileDescriptor
{
public:
    explicit FileDescriptor(const QString &path)
        : m_fd(RegularFile::openForReading(path))
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

QString systemError(int error)
{
    return FileStaging::errorText(error);
}

// The file's name without its folder and its last extension ("a.b.BIN" gives "a.b"; a leading
// period does not start an extension).
QString trackName(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

qint64 monotonicMs()
{
    // Started once, on first use, as a function-local static; only differences of its readings are
    // used, so its starting point does not matter.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

} // namespace

GPSQStarzReaderOperation::GPSQStarzReaderOperation(
    const QStringList &inputFilePaths, std::unique_ptr<MVTGPSLogWriter> outputWriter)
    : m_inputFilePaths(inputFilePaths)
    , m_outputWriter(std::move(outputWriter))
{
}

void GPSQStarzReaderOperation::failWithErrorMessage(const std::optional<QString> &message)
{
    if (GPSQStarzReaderDelegate *target = delegate())
        target->readerOperationDidFail(this, message);
}

bool GPSQStarzReaderOperation::measureInputPaths(
    const QStringList &paths, qint64 *totalBytes, std::optional<QString> *errorMessage)
{
    qint64 total = 0;
    for (const QString &path : paths) {
        FileDescriptor file(path);
        if (file.get() < 0) {
            if (errorMessage)
                *errorMessage = QStringLiteral("File does not exist");
            return false;
        }
        const off_t size = ::lseek(file.get(), 0, SEEK_END);
        if (size < 0 || ::lseek(file.get(), 0, SEEK_SET) < 0) {
            if (errorMessage)
                *errorMessage = systemError(errno);
            return false;
        }
        // Sizes add up over all files, so progress runs once from 0 to 1 across the whole run:
        // files of 640 and 1280 bytes give a total of 1920.
        total += size;
    }
    if (totalBytes)
        *totalBytes = total;
    return true;
}

void GPSQStarzReaderOperation::reportProgress(double fraction, bool force)
{
    if (fraction > 1.0)
        fraction = 1.0;
    // An unchanged fraction is dropped before anything else, so repeated calls at 1 report it
    // once.
    if (fraction == m_lastProgress)
        return;
    // The clock is read only on every 64th call that is not already due, which keeps the
    // per-record cost low; a report then goes out if the interval has passed since the last one.
    bool due = force || fraction >= 1.0 || fraction - m_lastProgress >= kProgressStep;
    if (!due && ++m_sinceClockCheck >= 64) {
        m_sinceClockCheck = 0;
        due = monotonicMs() - m_lastProgressTime >= kProgressIntervalMs;
    }
    if (!due)
        return;
    m_lastProgress = fraction;
    // The time is taken only when a report goes out, so the interval counts from the last report,
    // not from the last clock check.
    m_lastProgressTime = monotonicMs();
    m_sinceClockCheck = 0;
    if (GPSQStarzReaderDelegate *target = delegate())
        target->readerOperationProgress(this, fraction);
}

GPSQStarzReaderOperation::FileResult GPSQStarzReaderOperation::readFile(
    const QString &path, qint64 total, qint64 &bytesRead)
{
    FileDescriptor file(path);
    if (file.get() < 0) {
        failWithErrorMessage(QStringLiteral("File does not exist"));
        return FileResult::Failed;
    }
    std::unique_ptr<char[]> buffer(new char[kReadSize]);
    size_t filled = 0; // bytes in the buffer, a partial record at its start after each pass
    for (;;) {
        // The read fills the space after any carried-over partial record; an interrupted read is
        // retried without losing the bytes already buffered.
        const ssize_t n = ::read(file.get(), buffer.get() + filled, kReadSize - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failWithErrorMessage(systemError(errno));
            return FileResult::Failed;
        }
        if (n == 0) {
            // Bytes left at end of file mean the file's size is not a whole number of records; the
            // run fails rather than dropping them.
            if (filled != 0) {
                failWithErrorMessage(QStringLiteral("Unexpected end of file"));
                return FileResult::Failed;
            }
            return FileResult::Done;
        }
        filled += static_cast<size_t>(n);
        size_t offset = 0;
        while (filled - offset >= size_t(GPSQstarzRecord::kSize)) {
            QString message;
            const MVTGPSPoint point = GPSQstarzPointDecoder::readPoint(buffer.get() + offset, &message);
            // A non-zero status ends the whole run with the decoder's message; records decoded
            // before it have already reached the writer but are never finalized.
            if (point.status() != 0) {
                failWithErrorMessage(message);
                return FileResult::Failed;
            }
            // A record whose reason is neither a track-point reason nor the button is counted for
            // progress but not written.
            if (GPSQstarzRecord::isTrackPointReason(static_cast<uint8_t>(point.type())))
                m_outputWriter->addTrackPoint(point);
            else if (point.type() == GPSQstarzRecord::kReasonButton)
                m_outputWriter->addWayPoint(point);
            offset += size_t(GPSQstarzRecord::kSize);
            // bytesRead is shared across files by reference, so progress for a file continues from
            // where the previous file ended.
            bytesRead += GPSQstarzRecord::kSize;
            reportProgress(static_cast<double>(bytesRead) / static_cast<double>(total), false);
            if (isCancelled())
                return FileResult::Cancelled;
        }
        // Moves the leftover partial record, shorter than one record, to the buffer's start so the
        // next read completes it.
        std::memmove(buffer.get(), buffer.get() + offset, filled - offset);
        filled -= offset;
    }
}

void GPSQStarzReaderOperation::main()
{
    if (isCancelled())
        return;
    qint64 total = 0;
    std::optional<QString> message;
    if (!measureInputPaths(m_inputFilePaths, &total, &message)) {
        failWithErrorMessage(message);
        return;
    }
    qint64 bytesRead = 0;
    for (const QString &path : m_inputFilePaths) {
        if (isCancelled())
            return;
        // Each file gets its own track before its records, so points land in the track of the file
        // they came from.
        m_outputWriter->addTrackLog(trackName(path));
        if (isCancelled())
            return;
        switch (readFile(path, total, bytesRead)) {
        case FileResult::Done:
            break;
        // A cancelled file and a failed file both end the run: readFile() has already reported the
        // failure, and a cancellation reports nothing.
        case FileResult::Cancelled:
            return;
        case FileResult::Failed:
            return;
        }
    }
    if (isCancelled())
        return;
    QString writeMessage;
    // The outcome is decided only after all files were read; an empty message from finalize() is
    // passed on as no message at all.
    if (m_outputWriter->finalize(&writeMessage)) {
        if (GPSQStarzReaderDelegate *target = delegate())
            target->readerOperationDidOutput(this, m_outputWriter->outputPath());
    } else {
        failWithErrorMessage(writeMessage.isEmpty() ? std::nullopt : std::optional<QString>(writeMessage));
    }
}
