/*
 * Estimates how much of its input a running tool has read by matching the regular files it holds
 * open under /proc against the files measured at construction. fractionRead() lists the tool's
 * descriptors, matches each with inputAtDescriptor(), reads its offset with descriptorPosition()
 * and keeps m_current and m_read, which only grow, across calls.
 */
#include "engine/GPSToolInputProgress.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

GPSToolInputProgress::GPSToolInputProgress(const QStringList &inputFiles)
{
    for (const QString &file : inputFiles) {
        Input input;
        struct stat status
        {
        };
        // A failed stat or a non-regular file leaves device, inode and size at zero, which
        // inputAtDescriptor() never matches.
        if (::stat(QFile::encodeName(file).constData(), &status) == 0 && S_ISREG(status.st_mode)) {
            input.device = status.st_dev;
            input.inode = status.st_ino;
            input.size = status.st_size;
        }
        // Sizes 100 and 50 give before 0 and 100 and a total of 150.
        input.before = m_total;
        m_total += input.size;
        m_inputs.append(input);
    }
}

int GPSToolInputProgress::inputAtDescriptor(const QByteArray &fdPath) const
{
    struct stat status
    {
    };
    // stat follows the descriptor's link to the open file itself.
    if (::stat(fdPath.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    // A file given twice is read twice: look from the one seen last on first.
    const int count = static_cast<int>(m_inputs.size());
    // With the same file at indexes 0 and 2 and m_current 2, index 2 is tried first; the loop
    // wraps to 0 after the last.
    const int start = std::max(m_current, 0);
    for (int k = 0; k < count; ++k) {
        const int i = (start + k) % count;
        const Input &input = m_inputs.at(i);
        if (input.size > 0 && input.device == status.st_dev && input.inode == status.st_ino)
            return i;
    }
    return -1;
}

std::optional<qint64> GPSToolInputProgress::descriptorPosition(qint64 pid, const QByteArray &fd)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/fdinfo/" + fd;
    const int info = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (info < 0)
        return std::nullopt;
    char text[512];
    ssize_t length;
    // Retried when a signal interrupts it; a byte is kept for the terminator that strncmp and
    // strtoll need.
    do
        length = ::read(info, text, sizeof text - 1);
    while (length < 0 && errno == EINTR);
    ::close(info);
    if (length <= 0)
        return std::nullopt;
    text[length] = '\0';
    // The first line reads "pos:\t<offset>".
    if (std::strncmp(text, "pos:", 4) != 0)
        return std::nullopt;
    char *end = nullptr;
    const long long position = std::strtoll(text + 4, &end, 10);
    if (end == text + 4 || position < 0)
        return std::nullopt;
    return static_cast<qint64>(position);
}

std::optional<double> GPSToolInputProgress::fractionRead(qint64 pid)
{
    if (m_total <= 0 || pid <= 0)
        return std::nullopt;
    const QByteArray fdFolder = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR *folder = ::opendir(fdFolder.constData());
    if (folder) {
        int open = -1;
        qint64 position = 0;
        while (const dirent *entry = ::readdir(folder)) {
            // Skips "." and ".."; descriptor entries are named by number.
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            const QByteArray fd(entry->d_name);
            const int index = inputAtDescriptor(fdFolder + '/' + fd);
            // Of two inputs open at once, the later one counts.
            if (index < 0 || index < open)
                continue;
            // A descriptor closed between the listing and this read gives no position and leaves
            // the choice unchanged.
            if (const std::optional<qint64> at = descriptorPosition(pid, fd)) {
                open = index;
                position = *at;
            }
        }
        ::closedir(folder);
        if (open >= 0) {
            const Input &input = m_inputs.at(open);
            m_current = std::max(m_current, open);
            // The offset is clamped to the measured size, so a file that grew counts only as fully
            // read; with sizes 100 and 50 and the second at offset 20, m_read becomes 120, a
            // fraction of 0.8.
            m_read = std::max(m_read, input.before + std::min(position, input.size));
        } else if (m_current >= 0) {
            // Between files, or done with them: the ones up to the last seen are read.
            const Input &input = m_inputs.at(m_current);
            const bool last = m_current == static_cast<int>(m_inputs.size()) - 1;
            m_read = std::max(m_read, last ? m_total : input.before + input.size);
        }
    }
    // A folder that cannot be opened leaves the last fraction as it was.
    if (m_current < 0)
        return std::nullopt;
    return std::clamp(static_cast<double>(m_read) / static_cast<double>(m_total), 0.0, 1.0);
}
