/*
 * Moves a Qstarz record between its 64 little-endian bytes and the GPSQstarzRecord fields. decode
 * reads each field at its fixed offset without judging its value; bytes writes each field back at
 * the same offset into a zero-filled buffer, so the reserved tail stays zero. Both go through the
 * two little-endian helpers, so the layout does not depend on the host's byte order.
 */
#include "engine/formats/GPSQstarzRecord.h"

#include <QtEndian>

#include <bit>

namespace {

template <typename T> T read(const char *record, int offset)
{
    // Reads sizeof(T) bytes at any byte offset, aligned or not, swapping them on big-endian hosts.
    return qFromLittleEndian<T>(record + offset);
}

template <typename T> void write(char *record, int offset, T value)
{
    qToLittleEndian<T>(value, record + offset);
}

} // namespace

GPSQstarzRecord GPSQstarzRecord::decode(const char *record)
{
    GPSQstarzRecord r;
    r.fixMode = read<uint8_t>(record, kFixModeOffset);
    r.reason = read<uint8_t>(record, kReasonOffset);
    r.milliseconds = read<uint16_t>(record, kMillisecondsOffset);
    // Floating fields are stored as IEEE bit patterns: they are read as same-sized unsigned
    // integers to fix the byte order, then reinterpreted, never converted numerically.
    r.latitude = std::bit_cast<double>(read<uint64_t>(record, kLatitudeOffset));
    r.longitude = std::bit_cast<double>(read<uint64_t>(record, kLongitudeOffset));
    r.time = read<uint32_t>(record, kTimeOffset);
    r.speed = std::bit_cast<float>(read<uint32_t>(record, kSpeedOffset));
    r.altitude = std::bit_cast<float>(read<uint32_t>(record, kAltitudeOffset));
    r.course = std::bit_cast<float>(read<uint32_t>(record, kCourseOffset));
    r.accelerationX = read<int16_t>(record, kAccelerationXOffset);
    r.accelerationY = read<int16_t>(record, kAccelerationYOffset);
    r.accelerationZ = read<int16_t>(record, kAccelerationZOffset);
    r.maxSNR = read<uint16_t>(record, kMaxSNROffset);
    r.hdop = std::bit_cast<float>(read<uint32_t>(record, kHdopOffset));
    r.vdop = std::bit_cast<float>(read<uint32_t>(record, kVdopOffset));
    r.satInView = read<uint8_t>(record, kSatInViewOffset);
    r.satUsed = read<uint8_t>(record, kSatUsedOffset);
    r.fixQuality = read<uint8_t>(record, kFixQualityOffset);
    r.battery = read<uint8_t>(record, kBatteryOffset);
    return r;
}

QByteArray GPSQstarzRecord::bytes() const
{
    // The zero fill covers the reserved bytes from offset 56, which no field writes.
    QByteArray b(kSize, '\0');
    char *p = b.data();
    write<uint8_t>(p, kFixModeOffset, fixMode);
    write<uint8_t>(p, kReasonOffset, reason);
    write<uint16_t>(p, kMillisecondsOffset, milliseconds);
    // bit_cast reverses the reinterpretation in decode, so the double's bits go out as they are.
    write<uint64_t>(p, kLatitudeOffset, std::bit_cast<uint64_t>(latitude));
    write<uint64_t>(p, kLongitudeOffset, std::bit_cast<uint64_t>(longitude));
    write<uint32_t>(p, kTimeOffset, time);
    write<uint32_t>(p, kSpeedOffset, std::bit_cast<uint32_t>(speed));
    write<uint32_t>(p, kAltitudeOffset, std::bit_cast<uint32_t>(altitude));
    write<uint32_t>(p, kCourseOffset, std::bit_cast<uint32_t>(course));
    write<int16_t>(p, kAccelerationXOffset, accelerationX);
    write<int16_t>(p, kAccelerationYOffset, accelerationY);
    write<int16_t>(p, kAccelerationZOffset, accelerationZ);
    write<uint16_t>(p, kMaxSNROffset, maxSNR);
    write<uint32_t>(p, kHdopOffset, std::bit_cast<uint32_t>(hdop));
    write<uint32_t>(p, kVdopOffset, std::bit_cast<uint32_t>(vdop));
    write<uint8_t>(p, kSatInViewOffset, satInView);
    write<uint8_t>(p, kSatUsedOffset, satUsed);
    write<uint8_t>(p, kFixQualityOffset, fixQuality);
    write<uint8_t>(p, kBatteryOffset, battery);
    return b;
}
