#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

// Fills the file system that holds fillerPath with the file fillerPath, then gives back room bytes
// of it (whole pages: a small tmpfs counts its room in pages), so that a test can say how much a
// write there may still take. False when the filler cannot be made or cut.
inline bool fillDisk(const QString &fillerPath, qint64 room = 0)
{
    const int fd = ::open(QFile::encodeName(fillerPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    off_t size = 0;
    // Large blocks first, then pages for the last bit of room.
    for (const qsizetype blockSize : {qsizetype(1) << 20, qsizetype(4096)}) {
        const QByteArray block(blockSize, 'f');
        for (ssize_t n; (n = ::write(fd, block.constData(), size_t(block.size()))) > 0;)
            size += n;
    }
    const bool cut = ::ftruncate(fd, std::max<off_t>(0, size - off_t(room))) == 0;
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && cut && synced;
}
