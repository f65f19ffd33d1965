#pragma once

#include <QFile>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// Reads a text file one line at a time in small chunks, so a caller can look at the first lines of a
// file of any size without loading it. Lines are UTF-8; the line break is "\n". A reader moves in one
// direction only: forward with readLine(), or backward with readLineBackwards(). Bytes added to the
// file after it was opened are never read.
class QMRFileReader
{
public:
    static constexpr uint64_t kChunkSize = 10;

    // Absent for an empty path or a file that cannot be opened for reading.
    static std::unique_ptr<QMRFileReader> initWithFilePath(const QString &path);

    // The next line with its line break (the last line may have none); absent at the end of the file
    // or for a line that is not valid UTF-8 (the reader still moves past it).
    std::optional<QString> readLine();
    // The previous line from the end towards the start, without its line break; absent once the first
    // line has been returned.
    std::optional<QString> readLineBackwards();
    // readLine() with spaces and tabs removed from both ends (the line break stays).
    std::optional<QString> readTrimmedLine();
    // Calls block with each following line until the end, an invalid line, or the block sets stop.
    void enumerateLinesUsingBlock(const std::function<void(const QString &line, bool *stop)> &block);

    // At most this many bytes are gathered for one forward line (0: no limit); a longer line is cut
    // there (at a character boundary), and the next call continues behind the bytes read.
    void setMaximumLineLength(uint64_t bytes) { m_maximumLineLength = bytes; }

    QString filePath() const { return m_filePath; }

private:
    QMRFileReader() = default;

    QString m_filePath;
    QFile m_fileHandle;
    uint64_t m_currentOffset = 0;
    uint64_t m_currentInset = 0;
    uint64_t m_prevDelimiterLocation = 0;
    uint64_t m_prevDelimiterLength = 1;
    uint64_t m_totalFileLength = 0;
    QByteArray m_lineDelimiter = QByteArrayLiteral("\n");
    uint64_t m_chunkSize = kChunkSize;
    uint64_t m_maximumLineLength = 0;
};
