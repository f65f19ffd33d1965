#pragma once

#include <QByteArray>
#include <QList>

// A binary property list whose objects are shared: a dictionary {"k": level 1}, each level an array
// of fanout references to the next level, the last level one ASCII string of leafBytes bytes. It
// unfolds into fanout^levels copies of that string.
inline QByteArray sharedBinaryPlist(int levels, int fanout, int leafBytes)
{
    QByteArray data("bplist00");
    QList<quint32> offsets;
    const auto bigEndian = [&data](quint64 value, int size) {
        for (int i = size - 1; i >= 0; --i)
            data.append(char((value >> (8 * i)) & 0xFF));
    };
    offsets.append(quint32(data.size()));
    data.append(char(0xD1));
    bigEndian(1, 4);
    bigEndian(2, 4);
    offsets.append(quint32(data.size()));
    data.append("\x51k", 2);
    for (int level = 0; level < levels; ++level) {
        offsets.append(quint32(data.size()));
        data.append(char(0xA0 | fanout));
        for (int i = 0; i < fanout; ++i)
            bigEndian(quint64(3 + level), 4);
    }
    offsets.append(quint32(data.size()));
    data.append(char(0x5F));
    data.append(char(0x12));
    bigEndian(quint64(leafBytes), 4);
    data.append(QByteArray(leafBytes, 'x'));
    const quint64 table = quint64(data.size());
    for (quint32 offset : std::as_const(offsets))
        bigEndian(offset, 4);
    data.append(QByteArray(6, '\0'));
    data.append(char(4)); // offset size
    data.append(char(4)); // reference size
    bigEndian(quint64(offsets.size()), 8);
    bigEndian(0, 8); // top object
    bigEndian(table, 8);
    return data;
}

// A binary property list of one array holding count references to one integer, as a writer that
// shares equal values makes it: a byte per reference (about 1 MiB for a million).
inline QByteArray binaryReferencesToOneInteger(quint32 count)
{
    QByteArray data("bplist00");
    const auto bigEndian = [&data](quint64 value, int size) {
        for (int i = size - 1; i >= 0; --i)
            data.append(char((value >> (8 * i)) & 0xFF));
    };
    data.append(char(0xAF));
    data.append(char(0x12));
    bigEndian(count, 4);
    data.append(QByteArray(qsizetype(count), '\x01'));
    const quint64 integer = quint64(data.size());
    data.append("\x10\x05", 2);
    const quint64 table = quint64(data.size());
    bigEndian(8, 4);
    bigEndian(integer, 4);
    data.append(QByteArray(6, '\0'));
    data.append(char(4)); // offset size
    data.append(char(1)); // reference size
    bigEndian(2, 8);
    bigEndian(0, 8); // top object
    bigEndian(table, 8);
    return data;
}

// A binary property list of one integer whose object table has entries entries, all of them that
// integer: a byte per entry.
inline QByteArray binaryObjectTable(quint64 entries)
{
    QByteArray data("bplist00\x10\x05", 10);
    const quint64 table = quint64(data.size());
    data.append(QByteArray(qsizetype(entries), '\x08'));
    const auto bigEndian = [&data](quint64 value, int size) {
        for (int i = size - 1; i >= 0; --i)
            data.append(char((value >> (8 * i)) & 0xFF));
    };
    data.append(QByteArray(6, '\0'));
    data.append(char(1)); // offset size
    data.append(char(1)); // reference size
    bigEndian(entries, 8);
    bigEndian(0, 8); // top object
    bigEndian(table, 8);
    return data;
}
