/*
 * Reads first as much as the file reports as its size, clamped to limit + 1. Then it reads chunks
 * of at most 64 KiB until it has limit + 1 bytes, reaches the end or meets an error.
 */
#include "platform/BoundedRead.h"

#include <QFile>

#include <algorithm>

QByteArray BoundedRead::readAll(QFile &file, qint64 limit)
{
    constexpr qint64 kChunk = 64 * 1024;
    QByteArray data = file.read(std::clamp<qint64>(file.size(), 0, limit) + 1);
    while (data.size() <= limit && file.error() == QFileDevice::NoError) {
        const QByteArray more = file.read(std::min(limit + 1 - data.size(), kChunk));
        if (more.isEmpty())
            break;
        data += more;
    }
    return data;
}
