#pragma once

#include "engine/formats/MVTGPSLogWriter.h"
#include "platform/Operation.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

class GPSQStarzReaderDelegate;

// Reads Qstarz binary logs (64-byte records) into a track-log writer on a worker thread: one track per
// input file, named after the file without its folder and last extension; "T", "S" and "D" records
// become track points, "B" records waypoints, other known kinds are skipped. The first bad record,
// a partial record at the end of a file or an unreadable file ends the run with a failure and no
// output. Cancellation is checked at the start, after each track is started, after each record and
// between files; a cancelled run reports nothing.
//
// Input files are measured first (their total size drives the progress) and then opened one at a
// time, so many files never hold many descriptors.
class GPSQStarzReaderOperation : public Operation
{
public:
    // Progress is reported when it has moved by this much, or after kProgressIntervalMs, and at 1.
    static constexpr double kProgressStep = 0.001;
    static constexpr int kProgressIntervalMs = 50;

    GPSQStarzReaderOperation(const QStringList &inputFilePaths, std::unique_ptr<MVTGPSLogWriter> outputWriter);

    bool isConcurrent() const override { return false; }
    void main() override;

    const QStringList &inputFilePaths() const { return m_inputFilePaths; }
    MVTGPSLogWriter *outputWriter() const { return m_outputWriter.get(); }
    GPSQStarzReaderDelegate *delegate() const { return m_delegate.load(); }
    // Set before the operation is queued; not owned.
    void setDelegate(GPSQStarzReaderDelegate *delegate) { m_delegate.store(delegate); }

    void failWithErrorMessage(const std::optional<QString> &message);

    // The total size of the files in bytes; false with "File does not exist" for a file that cannot
    // be opened, or the system's description when one cannot be measured.
    static bool measureInputPaths(const QStringList &paths, qint64 *totalBytes, std::optional<QString> *errorMessage);

private:
    enum class FileResult { Done, Cancelled, Failed };
    FileResult readFile(const QString &path, qint64 total, qint64 &bytesRead);
    void reportProgress(double fraction, bool force);

    QStringList m_inputFilePaths;
    std::unique_ptr<MVTGPSLogWriter> m_outputWriter;
    std::atomic<GPSQStarzReaderDelegate *> m_delegate {nullptr};
    double m_lastProgress = -1.0;
    qint64 m_lastProgressTime = 0;
    int m_sinceClockCheck = 0;
};
