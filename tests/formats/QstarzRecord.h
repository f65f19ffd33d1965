/*
 * Builds Qstarz test data. QstarzRecord fills a GPSQstarzRecord with one fixed set of values.
 * generatedQstarzLog reuses a single such record for all n records, rewrites most of its fields
 * from the index and seed, and appends its bytes() each time. writeBytes puts the result on disk.
 */
#pragma once

#include "engine/formats/GPSQstarzRecord.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>

// A plausible Qstarz record to build on: a 3D fix at 47 degrees 30 minutes north, 8 degrees 30
// minutes east, logged by time.
struct QstarzRecord : GPSQstarzRecord
{
    QstarzRecord()
    {
        fixMode = kFixMode3D;
        reason = kReasonTime;
        latitude = 4730.0;
        longitude = 830.0;
        time = 1700000000;
        speed = 36.0f;
        altitude = 412.5f;
        course = 90.0f;
        accelerationX = 256;
        accelerationY = -512;
        maxSNR = 40;
        hdop = 0.8f;
        vdop = 1.2f;
        satInView = 12;
        satUsed = 8;
        fixQuality = kFixQualityGPS;
        battery = 77;
    }
};

// A plausible log of n records: a track that moves, with every few hundred records a waypoint and a
// skipped record, times one second apart.
inline QByteArray generatedQstarzLog(int n, int seed = 1)
{
    QByteArray log;
    // Each record adds GPSQstarzRecord::kSize bytes, so the whole log fits without reallocating.
    log.reserve(n * GPSQstarzRecord::kSize);
    QstarzRecord r;
    for (int i = 0; i < n; ++i) {
        const int k = i + seed;
        // The 'B' and 'A' indices are tested first. Every other index cycles 'T', 'S', 'D' by i
        // modulo 3.
        r.reason = (i % 500 == 250) ? 'B' : (i % 700 == 350) ? 'A' : (i % 3 == 0 ? 'T' : i % 3 == 1 ? 'S' : 'D');
        r.fixMode = static_cast<uint8_t>(2 + k % 2);
        // The ternary is taken modulo 3 before the additions. For k = 143, which is a multiple of
        // both 11 and 13, the sum is 1 + 1 + 2 = 4, and the next line clamps it to 3.
        r.fixQuality = static_cast<uint8_t>(1 + (k % 11 == 0) + (k % 13 == 0 ? 2 : 0) % 3);
        if (r.fixQuality > 3)
            r.fixQuality = 3;
        r.milliseconds = static_cast<uint16_t>((k * 37) % 1000);
        // The sign alternates with k. For example, k = 1 gives -(4700 + 0.01 + 0.0001) =
        // -4700.0101, and the longitude for k = 1 is 12200.0101.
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
        // satInView is always three more than satUsed.
        r.satInView = static_cast<uint8_t>(r.satUsed + 3);
        log += r.bytes();
    }
    return log;
}

// True only if the file opened, was truncated and took every byte.
inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
