#pragma once

#include <QByteArray>

#include <cstdint>

// One record of a Qstarz binary log: 64 bytes, little-endian, the fields at fixed offsets (the bytes
// from kReservedOffset on are not read). decode() takes the fields as they stand; what they mean, and
// which values are bad, is the reader's business (GPSQstarzPointDecoder::readPoint). bytes() writes a
// record back, for tests and benchmarks that build logs.
struct GPSQstarzRecord
{
    static constexpr int kSize = 64;

    static constexpr int kFixModeOffset = 0; // uint8: 1 none, 2 2D, 3 3D
    static constexpr int kReasonOffset = 1; // uint8: a record reason letter
    static constexpr int kMillisecondsOffset = 2; // uint16: within the second
    static constexpr int kLatitudeOffset = 4; // double: degrees and minutes, ddmm.mmmm
    static constexpr int kLongitudeOffset = 12; // double: degrees and minutes, dddmm.mmmm
    static constexpr int kTimeOffset = 20; // uint32: seconds since 1970
    static constexpr int kSpeedOffset = 24; // float: km/h
    static constexpr int kAltitudeOffset = 28; // float: metres
    static constexpr int kCourseOffset = 32; // float: degrees
    static constexpr int kAccelerationXOffset = 36; // int16: 1/256 g
    static constexpr int kAccelerationYOffset = 38;
    static constexpr int kAccelerationZOffset = 40;
    static constexpr int kMaxSNROffset = 42; // uint16: dB
    static constexpr int kHdopOffset = 44; // float
    static constexpr int kVdopOffset = 48; // float
    static constexpr int kSatInViewOffset = 52; // uint8
    static constexpr int kSatUsedOffset = 53; // uint8
    static constexpr int kFixQualityOffset = 54; // uint8: 1 GPS, 2 DGPS, 3 PPS
    static constexpr int kBatteryOffset = 55; // uint8: percent
    static constexpr int kReservedOffset = 56;

    // Record reasons that are points: logged by time, speed or distance (track points), or by the
    // logger's button (a waypoint). The reasons in isSkippedReason are records without a point.
    static constexpr uint8_t kReasonTime = 'T';
    static constexpr uint8_t kReasonSpeed = 'S';
    static constexpr uint8_t kReasonDistance = 'D';
    static constexpr uint8_t kReasonButton = 'B';
    static constexpr bool isTrackPointReason(uint8_t reason)
    {
        return reason == kReasonTime || reason == kReasonSpeed || reason == kReasonDistance;
    }
    static constexpr bool isSkippedReason(uint8_t reason)
    {
        switch (reason) {
        case 'A':
        case 'C':
        case 'G':
        case 'H':
        case 'I':
        case 'J':
        case 'M':
        case 'N':
        case 'R':
        case 'W':
        case 'X':
        case 'Y':
        case 'Z':
            return true;
        default:
            return false;
        }
    }

    static constexpr uint8_t kFixModeNone = 1;
    static constexpr uint8_t kFixMode2D = 2;
    static constexpr uint8_t kFixMode3D = 3;

    static constexpr uint8_t kFixQualityGPS = 1; // the fix mode says how good
    static constexpr uint8_t kFixQualityDGPS = 2;
    static constexpr uint8_t kFixQualityPPS = 3;

    // Units per g of the acceleration fields.
    static constexpr float kAccelerationPerG = 256.0f;

    uint8_t fixMode = 0;
    uint8_t reason = 0;
    uint16_t milliseconds = 0;
    double latitude = 0;
    double longitude = 0;
    uint32_t time = 0;
    float speed = 0;
    float altitude = 0;
    float course = 0;
    int16_t accelerationX = 0;
    int16_t accelerationY = 0;
    int16_t accelerationZ = 0;
    uint16_t maxSNR = 0;
    float hdop = 0;
    float vdop = 0;
    uint8_t satInView = 0;
    uint8_t satUsed = 0;
    uint8_t fixQuality = 0;
    uint8_t battery = 0;

    // Reads the kSize bytes at record.
    static GPSQstarzRecord decode(const char *record);
    // kSize bytes, the reserved ones zero.
    QByteArray bytes() const;
};
