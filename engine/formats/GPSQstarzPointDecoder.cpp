/*
 * Turns one 64-byte Qstarz record into an MVTGPSPoint and judges whether the start of a file looks
 * like a Qstarz log. readPoint takes the raw fields from GPSQstarzRecord::decode, converts units
 * (degree-minutes to degrees, km/h to m/s, acceleration units to g, dilutions rounded to
 * thousandths) and sets status -1 with the first error found. isDataSupported runs readPoint over
 * up to ten leading records, and isFileSupported reads those bytes from disk for it.
 */
#include "engine/formats/GPSQstarzPointDecoder.h"

#include "engine/formats/GPSQstarzRecord.h"
#include "engine/formats/MVTNumberFormat.h"
#include "platform/RegularFile.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The kind of a record reason: the letter for track points and waypoints, '-' for skipped kinds, 0
// for values no logger writes.
constexpr char kindOf(uint8_t reason)
{
    // 'T', 'S', 'D' and 'B' keep their own letter as the point type; reason 'A' gives '-', and a
    // byte in neither set gives 0, which readPoint treats as a format error.
    if (GPSQstarzRecord::isTrackPointReason(reason) || reason == GPSQstarzRecord::kReasonButton)
        return static_cast<char>(reason);
    return GPSQstarzRecord::isSkippedReason(reason) ? '-' : 0;
}

// The fix value of a point (see MVTGPSPoint::fix) for a fix quality and mode; -1 for none, and for
// a quality no logger writes.
constexpr int32_t fixOf(uint8_t quality, uint8_t mode)
{
    // DGPS and PPS give 3 and 4 whatever the mode; plain GPS leans on the mode, so quality 1 with
    // mode 3 gives 2, and with an unknown mode gives -1.
    switch (quality) {
    case GPSQstarzRecord::kFixQualityPPS:
        return 4;
    case GPSQstarzRecord::kFixQualityDGPS:
        return 3;
    case GPSQstarzRecord::kFixQualityGPS:
        return mode == GPSQstarzRecord::kFixModeNone ? 0
            : mode == GPSQstarzRecord::kFixMode2D    ? 1
            : mode == GPSQstarzRecord::kFixMode3D    ? 2
                                                     : -1;
    default:
        return -1;
    }
}

constexpr bool isKnownFixQuality(uint8_t quality)
{
    return quality == GPSQstarzRecord::kFixQualityGPS || quality == GPSQstarzRecord::kFixQualityDGPS
        || quality == GPSQstarzRecord::kFixQualityPPS;
}

// 1000 / 3600: 36 km/h becomes 10 m/s.
constexpr double kMetresPerSecondPerKmh = 0.2777777777777778;

// Degrees and minutes (ddmm.mmmm, sign on the whole) to degrees. Done in doubles: the same result
// as truncating to a 32-bit integer wherever that is defined, and defined everywhere else.
double degreesFromDegreeMinutes(double value)
{
    if (!std::isfinite(value))
        return value;
    // For example, 4807.038 gives degrees 48 and 48 + 7.038 / 60 = 48.1173; -4807.038 gives -48
    // and -48.1173, so the sign carries through both parts. NaN and infinities come back unchanged
    // and fail the range checks in readPoint.
    const double degrees = std::trunc(std::trunc(value) / 100.0);
    return degrees + (value - 100.0 * degrees) / 60.0;
}

double dilution(float value)
{
    // Rounds in float before widening, so 1.23456f becomes 1235 / 1000 = 1.235.
    const float scaled = std::roundf(value * 1000.0f);
    return static_cast<double>(scaled) / 1000.0;
}

} // namespace

MVTGPSPoint GPSQstarzPointDecoder::readPoint(const QByteArray &record, QString *errorMessage)
{
    // A wrong-sized array gives a skipped, bad point with every other field at its default.
    if (record.size() != GPSQstarzRecord::kSize) {
        MVTGPSPoint point;
        point.setType('-');
        point.setStatus(-1);
        if (errorMessage)
            *errorMessage = QStringLiteral("Unexpected end of file");
        return point;
    }
    return readPoint(record.constData(), errorMessage);
}

MVTGPSPoint GPSQstarzPointDecoder::readPoint(const char *bytes, QString *errorMessage)
{
    const GPSQstarzRecord record = GPSQstarzRecord::decode(bytes);
    QString message;
    bool bad = false;

    const char kind = kindOf(record.reason);
    const char type = kind ? kind : '-';
    if (!kind) {
        bad = true;
        // The reason byte is printed as a signed 8-bit value, so 0xFF shows as -1; the text is
        // built only when the caller asked for it.
        if (errorMessage)
            message = QStringLiteral("File format error: Unexpected value for RCR (record reason): %1")
                          .arg(static_cast<int>(static_cast<int8_t>(record.reason)));
    }

    const unsigned quality = record.fixQuality;
    // Skipped records are not checked for fix quality, and a record already bad keeps its reason
    // message, so only the first error is reported.
    if (!isKnownFixQuality(record.fixQuality) && type != '-' && !bad) {
        bad = true;
        if (errorMessage)
            message = QStringLiteral("File format error: Unexpected value for fix quality: %1").arg(quality);
    }

    MVTGPSPoint point;
    point.setType(type);
    // Seconds since 1970 as an unsigned 32-bit count (good until 2106), and the milliseconds within.
    point.setTime(static_cast<double>(record.time) + record.milliseconds / 1000.0);
    const double latitude = degreesFromDegreeMinutes(record.latitude);
    const double longitude = degreesFromDegreeMinutes(record.longitude);
    point.setLatitude(latitude);
    point.setLongitude(longitude);
    point.setAltitude(static_cast<double>(record.altitude));
    point.setCourse(static_cast<double>(record.course));
    point.setHdop(dilution(record.hdop));
    point.setVdop(dilution(record.vdop));
    point.setSpeed(static_cast<double>(record.speed) * kMetresPerSecondPerKmh);
    point.setFix(fixOf(record.fixQuality, record.fixMode));
    point.setSat(record.satUsed);
    point.setAccelerationOffset(0);
    point.setAccelerationX(static_cast<float>(record.accelerationX) / GPSQstarzRecord::kAccelerationPerG);
    point.setAccelerationY(static_cast<float>(record.accelerationY) / GPSQstarzRecord::kAccelerationPerG);
    point.setAccelerationZ(static_cast<float>(record.accelerationZ) / GPSQstarzRecord::kAccelerationPerG);
    point.setSatTotal(record.satInView);
    point.setMaxSNR(record.maxSNR);
    point.setBatteryPercent(record.battery);

    // A coordinate that is not a finite number is as wrong as one off the globe.
    if (!(latitude >= -90.0 && latitude <= 90.0)) {
        // Later errors keep the earlier message but still set bad, so the status becomes -1.
        if (!bad && errorMessage)
            message = QStringLiteral("File format error: Unexpected value for latitude: %1")
                          .arg(mvt_stringForMessage(latitude, 6));
        bad = true;
    }
    if (!(longitude >= -180.0 && longitude <= 180.0)) {
        if (!bad && errorMessage)
            message = QStringLiteral("File format error: Unexpected value for longitude: %1")
                          .arg(mvt_stringForMessage(longitude, 6));
        bad = true;
    }

    point.setStatus(bad ? -1 : 0);
    // On success the message is a null QString and still overwrites *errorMessage, clearing any
    // earlier text.
    if (errorMessage)
        *errorMessage = message;
    return point;
}

bool GPSQstarzPointDecoder::isDataSupported(const char *data, qint64 length)
{
    bool answer = false;
    // Records are tried at offsets 0, 64, ... 576. Length 128 ends cleanly at the third slot and
    // returns whether a point was seen; length 130 leaves 2 bytes there and fails; length 0 gives
    // false. Any bad record fails, and only skipped records give false.
    for (int i = 0; i < 10; ++i) {
        const qint64 offset = i * GPSQstarzRecord::kSize;
        const qint64 left = length - offset;
        if (left <= 0)
            return answer;
        if (left < GPSQstarzRecord::kSize)
            return false;
        const MVTGPSPoint point = readPoint(data + offset);
        if (point.status() != 0)
            return false;
        if (point.type() != '-')
            answer = true;
    }
    return answer;
}

bool GPSQstarzPointDecoder::isFileSupported(const QString &path)
{
    const int fd = RegularFile::openForReading(path);
    if (fd < 0)
        return false;
    char buffer[10 * GPSQstarzRecord::kSize];
    qint64 length = 0;
    bool readable = true;
    while (length < qint64(sizeof buffer)) {
        // read may return fewer bytes than asked, so it loops; an interrupted call is retried, any
        // other error makes the file unsupported, and end of file stops with what was read.
        const ssize_t n = ::read(fd, buffer + length, sizeof buffer - static_cast<size_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            readable = false;
            break;
        }
        if (n == 0)
            break;
        length += n;
    }
    ::close(fd);
    return readable && isDataSupported(buffer, length);
}
