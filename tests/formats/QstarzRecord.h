#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <bit>
#include <cstdint>

// One Qstarz record built field by field, little-endian, 64 bytes.
struct QstarzRecord
{
    uint8_t fixMode = 3;
    uint8_t reason = 'T';
    uint16_t milliseconds = 0;
    double latitude = 4730.0; // 47 degrees 30 minutes
    double longitude = 830.0;
    uint32_t time = 1700000000;
    float speed = 36.0f;
    float altitude = 412.5f;
    float course = 90.0f;
    int16_t accelerationX = 256;
    int16_t accelerationY = -512;
    int16_t accelerationZ = 0;
    uint16_t maxSNR = 40;
    float hdop = 0.8f;
    float vdop = 1.2f;
    uint8_t satInView = 12;
    uint8_t satUsed = 8;
    uint8_t fixQuality = 1;
    uint8_t battery = 77;

    QByteArray bytes() const
    {
        QByteArray b(64, '\0');
        char *p = b.data();
        p[0] = static_cast<char>(fixMode);
        p[1] = static_cast<char>(reason);
        qToLittleEndian<uint16_t>(milliseconds, p + 2);
        qToLittleEndian<uint64_t>(std::bit_cast<uint64_t>(latitude), p + 4);
        qToLittleEndian<uint64_t>(std::bit_cast<uint64_t>(longitude), p + 12);
        qToLittleEndian<uint32_t>(time, p + 20);
        qToLittleEndian<uint32_t>(std::bit_cast<uint32_t>(speed), p + 24);
        qToLittleEndian<uint32_t>(std::bit_cast<uint32_t>(altitude), p + 28);
        qToLittleEndian<uint32_t>(std::bit_cast<uint32_t>(course), p + 32);
        qToLittleEndian<int16_t>(accelerationX, p + 36);
        qToLittleEndian<int16_t>(accelerationY, p + 38);
        qToLittleEndian<int16_t>(accelerationZ, p + 40);
        qToLittleEndian<uint16_t>(maxSNR, p + 42);
        qToLittleEndian<uint32_t>(std::bit_cast<uint32_t>(hdop), p + 44);
        qToLittleEndian<uint32_t>(std::bit_cast<uint32_t>(vdop), p + 48);
        p[52] = static_cast<char>(satInView);
        p[53] = static_cast<char>(satUsed);
        p[54] = static_cast<char>(fixQuality);
        p[55] = static_cast<char>(battery);
        return b;
    }
};

// A plausible log of n records: a track that moves, with every few hundred records a waypoint and a
// skipped record, times one second apart.
inline QByteArray generatedQstarzLog(int n, int seed = 1)
{
    QByteArray log;
    log.reserve(n * 64);
    QstarzRecord r;
    for (int i = 0; i < n; ++i) {
        const int k = i + seed;
        r.reason = (i % 500 == 250) ? 'B' : (i % 700 == 350) ? 'A' : (i % 3 == 0 ? 'T' : i % 3 == 1 ? 'S' : 'D');
        r.fixMode = static_cast<uint8_t>(2 + k % 2);
        r.fixQuality = static_cast<uint8_t>(1 + (k % 11 == 0) + (k % 13 == 0 ? 2 : 0) % 3);
        if (r.fixQuality > 3)
            r.fixQuality = 3;
        r.milliseconds = static_cast<uint16_t>((k * 37) % 1000);
        r.latitude = (k % 2 ? -1 : 1) * (4700.0 + (k % 5900) / 100.0 + (k % 97) * 1e-4);
        r.longitude = (k % 3 ? 1 : -1) * (12200.0 + (k % 5900) / 100.0 + (k % 89) * 1e-4);
        r.time = 1700000000 + i;
        r.speed = static_cast<float>((k % 1200) / 10.0);
        r.altitude = static_cast<float>(-20.0 + (k % 3000) / 4.0);
        r.course = static_cast<float>((k * 7) % 360);
        r.accelerationX = static_cast<int16_t>((k * 31) % 2000 - 1000);
        r.accelerationY = static_cast<int16_t>((k * 17) % 2000 - 1000);
        r.accelerationZ = static_cast<int16_t>(256 + k % 50);
        r.hdop = static_cast<float>(0.5 + (k % 40) / 17.0);
        r.vdop = static_cast<float>(0.7 + (k % 30) / 13.0);
        r.satUsed = static_cast<uint8_t>(4 + k % 9);
        r.satInView = static_cast<uint8_t>(r.satUsed + 3);
        log += r.bytes();
    }
    return log;
}

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
