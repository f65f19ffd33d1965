/*
 * Reads a regular file through a QFile in chunks of at most m_chunkSize bytes. Forward reading
 * advances m_currentOffset and ends each line at the first delimiter. Backward reading moves
 * m_currentInset down region by region, gathering the bytes after the last delimiter. Both
 * directions decode as UTF-8 within the length fixed at opening.
 */
#include "utilities/QMRFileReader.h"

#include "platform/RegularFile.h"
#include "utilities/NSDataAdditions.h"

#include <unistd.h>

std::unique_ptr<QMRFileReader> QMRFileReader::initWithFilePath(const QString &path)
{
    if (path.isEmpty())
        return nullptr;
    // Only a regular file: a FIFO would wait for a writer, a device may never end.
    const int fd = RegularFile::openForReading(path);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<QMRFileReader> reader(new QMRFileReader);
    if (!reader->m_fileHandle.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return nullptr;
    }
    reader->m_filePath = path;
    const qint64 size = reader->m_fileHandle.size();
    // A size reported as zero or negative makes the length 0, and then both readers return absent
    // at once.
    reader->m_totalFileLength = size > 0 ? static_cast<uint64_t>(size) : 0;
    reader->m_currentInset = reader->m_totalFileLength;
    reader->m_prevDelimiterLocation = reader->m_totalFileLength;
    return reader;
}

namespace {

// Drops an incomplete UTF-8 sequence at the end of bytes that were cut.
void dropPartialCharacter(QByteArray &bytes)
{
    qsizetype i = bytes.size();
    int continuation = 0;
    // Walks back over at most three continuation bytes to the lead byte. For example, a cut ending
    // in E2 82 finds lead E2, which needs two continuation bytes but has one, so both bytes are
    // dropped.
    while (i > 0 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80 && continuation < 3) {
        --i;
        ++continuation;
    }
    if (i == 0)
        return;
    const auto lead = static_cast<unsigned char>(bytes[i - 1]);
    const int needed = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (needed > continuation)
        bytes.truncate(i - 1);
}

} // namespace

std::optional<QString> QMRFileReader::readLine()
{
    if (m_totalFileLength == 0 || m_currentOffset >= m_totalFileLength)
        return std::nullopt;
    if (!m_fileHandle.seek(static_cast<qint64>(m_currentOffset)))
        return std::nullopt;
    QByteArray line;
    bool cut = false;
    while (m_currentOffset < m_totalFileLength) {
        // For "ab\ncd" with chunk size 10, the first call reads 5 bytes, finds the delimiter at 2,
        // keeps "ab\n" and leaves the offset at 3; the next call returns "cd".
        uint64_t want = std::min(m_chunkSize, m_totalFileLength - m_currentOffset);
        // With a limit of 4 and the line "abcdef\n", four bytes are read. On the next pass want
        // drops to 0, and the line is returned as cut with the offset left at 4.
        if (m_maximumLineLength && static_cast<uint64_t>(line.size()) + want > m_maximumLineLength)
            want = m_maximumLineLength - static_cast<uint64_t>(line.size());
        if (want == 0) {
            cut = true;
            break;
        }
        QByteArray chunk = m_fileHandle.read(static_cast<qint64>(want));
        if (chunk.isEmpty())
            break; // the file shrank
        const QMRRange found = rangeOfData(chunk, m_lineDelimiter);
        const bool last = found.location != kQMRNotFound;
        // The chunk is kept through the one-byte delimiter. The next call reads the bytes after it
        // again, since it seeks to the offset first.
        if (last)
            chunk.truncate(static_cast<qsizetype>(found.location + 1));
        line += chunk;
        m_currentOffset += static_cast<uint64_t>(chunk.size());
        if (last)
            break;
    }
    if (line.isEmpty())
        return std::nullopt;
    if (cut)
        dropPartialCharacter(line);
    return stringValueWithEncoding(line, kQMRUTF8StringEncoding);
}

std::optional<QString> QMRFileReader::readLineBackwards()
{
    if (m_totalFileLength == 0 || (m_currentInset == 0 && m_chunkSize == 0))
        return std::nullopt;
    QByteArray gathered;
    uint64_t regionEnd = m_currentInset;
    uint64_t regionStart;
    // For "ab\ncd", the first call searches bytes 0 to 5, finds the delimiter at 2 and returns
    // "cd" with the inset at 2. The next call finds no delimiter in "ab", reaches the start and
    // returns "ab".
    if (m_currentInset >= m_chunkSize && m_chunkSize > 0) {
        regionStart = m_currentInset - m_chunkSize;
    } else {
        regionStart = 0;
    }
    m_currentInset = regionStart;
    for (;;) {
        if (!m_fileHandle.seek(static_cast<qint64>(regionStart)))
            return std::nullopt;
        const QByteArray region = m_fileHandle.read(static_cast<qint64>(regionEnd - regionStart));
        const QMRRange found = rangeOfDataBackwardsSearch(region, m_lineDelimiter);
        if (found.location != kQMRNotFound) {
            m_prevDelimiterLocation = regionStart + found.location;
            m_prevDelimiterLength = found.length;
            // For a file ending in a line break, the first call returns an empty string, which is
            // the text after that break.
            prepend(gathered, region.mid(static_cast<qsizetype>(found.location + found.length)));
            m_currentInset = regionStart + found.location;
            break;
        }
        m_prevDelimiterLocation = kQMRNotFound;
        m_prevDelimiterLength = 0;
        prepend(gathered, region);
        if (regionStart == 0) {
            // A chunk size of 0 together with an inset of 0 marks that the first line has been
            // returned; the opening check reads this mark.
            m_chunkSize = 0;
            break;
        }
        regionEnd = regionStart;
        regionStart = regionStart >= m_chunkSize ? regionStart - m_chunkSize : 0;
        m_currentInset = regionStart;
    }
    return stringValueWithEncoding(gathered, kQMRUTF8StringEncoding);
}

std::optional<QString> QMRFileReader::readTrimmedLine()
{
    std::optional<QString> line = readLine();
    if (!line)
        return line;
    qsizetype start = 0;
    qsizetype end = line->size();
    // For "  ab \n" the trailing loop stops at the line break, so the result is "ab \n".
    while (start < end && (line->at(start) == u' ' || line->at(start) == u'\t'))
        ++start;
    while (end > start && (line->at(end - 1) == u' ' || line->at(end - 1) == u'\t'))
        --end;
    return line->mid(start, end - start);
}

void QMRFileReader::enumerateLinesUsingBlock(const std::function<void(const QString &, bool *)> &block)
{
    bool stop = false;
    while (!stop) {
        std::optional<QString> line = readLine();
        if (!line)
            return;
        block(*line, &stop);
    }
}
