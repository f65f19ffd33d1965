#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <QtEndian>

// iTrackU log records for the tests, 16 bytes each: longitude and latitude as the logger stores them
// (degrees times 10^6 plus minutes times 10^4, 0x80000000 added for west and south), a time in
// April 2020, an altitude of 100 m, a speed of 3 knots and the flag 0xFF.
inline QByteArray iTrackURecords(const QList<QPair<quint32, quint32>> &longitudesAndLatitudes)
{
    QByteArray bytes;
    quint32 second = 0;
    for (const auto &[longitude, latitude] : longitudesAndLatitudes) {
        char record[16] = {};
        const quint32 time = (second++ % 60) | (6u << 6) | (12u << 12) | (3u << 17) | (4u << 22) | (20u << 26);
        qToLittleEndian(longitude, record);
        qToLittleEndian(latitude, record + 4);
        qToLittleEndian(time, record + 8);
        qToLittleEndian(quint16(100), record + 12);
        record[14] = 3;
        record[15] = char(0xFF);
        bytes.append(record, sizeof record);
    }
    return bytes;
}
