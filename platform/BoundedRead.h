#pragma once

#include <QByteArray>

class QFile;

// Reads an open file whole, but never more than limit + 1 bytes (so a caller can tell a file above
// its limit), and without setting aside room for the limit first: QIODevice::read(n) allocates n
// bytes before it reads, 64 MiB for a settings file of a few hundred bytes. A file that grows
// while it is read is followed up to the limit; a device that never ends (/dev/zero) stops there.
class BoundedRead
{
public:
    static QByteArray readAll(QFile &file, qint64 limit);
};
