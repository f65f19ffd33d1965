#include "engine/formats/GPSQstarzHelper.h"

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/GPSHelperClass.h"
#include "engine/formats/GPSQStarzReaderOperation.h"
#include "engine/formats/MVTGPXWriter.h"
#include "engine/formats/MVTNumberFormat.h"
#include "platform/OperationQueue.h"

#include <QPointer>
#include <QtEndian>

#include <bit>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace {

template <typename T> T field(const char *record, int offset)
{
    return qFromLittleEndian<T>(record + offset);
}

double doubleField(const char *record, int offset)
{
    return std::bit_cast<double>(field<quint64>(record, offset));
}

float floatField(const char *record, int offset)
{
    return std::bit_cast<float>(field<quint32>(record, offset));
}

// The kind of a record reason: the letter for track points and waypoints, '-' for skipped kinds, 0
// for values no logger writes.
constexpr char kindOf(unsigned char reason)
{
    switch (reason) {
    case 'T':
    case 'S':
    case 'D':
    case 'B':
        return static_cast<char>(reason);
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
        return '-';
    default:
        return 0;
    }
}

// Degrees and minutes (ddmm.mmmm, sign on the whole) to degrees. Done in doubles: the same result
// as truncating to a 32-bit integer wherever that is defined, and defined everywhere else.
double degreesFromDegreeMinutes(double value)
{
    if (!std::isfinite(value))
        return value;
    const double degrees = std::trunc(std::trunc(value) / 100.0);
    return degrees + (value - 100.0 * degrees) / 60.0;
}

double dilution(float value)
{
    const float scaled = std::roundf(value * 1000.0f);
    return static_cast<double>(scaled) / 1000.0;
}

} // namespace

GPSQstarzHelper::GPSQstarzHelper(QObject *parent)
    : GPSConversionHelper(parent)
    , m_operationQueue(std::make_unique<OperationQueue>())
{
    m_operationQueue->setMaxConcurrentOperationCount(1);
    m_operationQueue->setName(QStringLiteral("GPSQstarzHelper"));
}

GPSQstarzHelper::~GPSQstarzHelper()
{
    // The reader calls this object: stop it before any part of this object goes.
    m_cancelled = true;
    m_operationQueue->cancelAllOperations();
    m_operationQueue->waitUntilAllOperationsAreFinished();
}

const GPSHelperClass &GPSQstarzHelper::classDescriptor()
{
    static const GPSHelperClass descriptor = [] {
        GPSHelperClass c;
        c.className = QStringLiteral("GPSQstarzHelper");
        c.contract = GPSHelperContract::Conversion;
        c.makeConversionHelper = [] { return std::make_unique<GPSQstarzHelper>(); };
        return c;
    }();
    return descriptor;
}

bool GPSQstarzHelper::processFormat(const QString &format, const QStringList &files,
    const std::optional<QStringList> & /*dataTypes*/, const QString &outFormat, const QString &outPath,
    QString *errorMessage)
{
    if (format.isEmpty() || outFormat.isEmpty() || outPath.isEmpty() || files.isEmpty() || format != kInputFormat
        || outFormat != QLatin1String("gpx")) {
        if (errorMessage)
            *errorMessage = QStringLiteral("Invalid arguments");
        return false;
    }
    auto operation = std::make_shared<GPSQStarzReaderOperation>(files, std::make_unique<MVTGPXWriter>(outPath));
    operation->setDelegate(this);
    m_operationQueue->addOperation(operation);
    return true;
}

void GPSQstarzHelper::cancel()
{
    m_cancelled = true;
    m_operationQueue->cancelAllOperations();
}

// The three reports go to the main thread queued; whether they are still wanted is decided there,
// where cancel() runs.
void GPSQstarzHelper::readerOperationProgress(GPSQStarzReaderOperation * /*operation*/, double progress)
{
    QMetaObject::invokeMethod(
        this,
        [this, progress] {
            if (!m_cancelled && delegate())
                delegate()->gpsConversionHelperProgress(this, progress);
        },
        Qt::QueuedConnection);
}

void GPSQstarzHelper::readerOperationDidOutput(GPSQStarzReaderOperation * /*operation*/, const QString &path)
{
    QMetaObject::invokeMethod(
        this,
        [this, path] {
            if (!m_cancelled && delegate())
                delegate()->gpsConversionHelperDidOutput(this, path);
        },
        Qt::QueuedConnection);
}

void GPSQstarzHelper::readerOperationDidFail(
    GPSQStarzReaderOperation * /*operation*/, const std::optional<QString> &message)
{
    QMetaObject::invokeMethod(
        this,
        [this, message] {
            if (!m_cancelled && delegate())
                delegate()->gpsConversionHelperDidFail(this, message);
        },
        Qt::QueuedConnection);
}

MVTGPSPoint GPSQstarzHelper::readPoint(const QByteArray &record, QString *errorMessage)
{
    if (record.size() != GPSQStarzReaderOperation::kRecordSize) {
        MVTGPSPoint point;
        point.setType('-');
        point.setStatus(-1);
        if (errorMessage)
            *errorMessage = QStringLiteral("Unexpected end of file");
        return point;
    }
    return readPoint(record.constData(), errorMessage);
}

MVTGPSPoint GPSQstarzHelper::readPoint(const char *record, QString *errorMessage)
{
    const auto bytes = reinterpret_cast<const unsigned char *>(record);
    QString message;
    bool bad = false;

    const char kind = kindOf(bytes[1]);
    const char type = kind ? kind : '-';
    if (!kind) {
        bad = true;
        if (errorMessage)
            message = QStringLiteral("File format error: Unexpected value for RCR (record reason): %1")
                          .arg(static_cast<int>(static_cast<signed char>(bytes[1])));
    }

    const unsigned quality = bytes[54];
    const unsigned mode = bytes[0];
    int32_t fix = -1;
    if (quality == 3) {
        fix = 4;
    } else if (quality == 2) {
        fix = 3;
    } else if (quality == 1) {
        fix = mode == 1 ? 0 : mode == 2 ? 1 : mode == 3 ? 2 : -1;
    } else if (type != '-' && !bad) {
        bad = true;
        if (errorMessage)
            message = QStringLiteral("File format error: Unexpected value for fix quality: %1").arg(quality);
    }

    MVTGPSPoint point;
    point.setType(type);
    // Seconds since 1970 as an unsigned 32-bit count (good until 2106), and the milliseconds within.
    point.setTime(static_cast<double>(field<quint32>(record, 20)) + field<quint16>(record, 2) / 1000.0);
    const double latitude = degreesFromDegreeMinutes(doubleField(record, 4));
    const double longitude = degreesFromDegreeMinutes(doubleField(record, 12));
    point.setLatitude(latitude);
    point.setLongitude(longitude);
    point.setAltitude(static_cast<double>(floatField(record, 28)));
    point.setCourse(static_cast<double>(floatField(record, 32)));
    point.setHdop(dilution(floatField(record, 44)));
    point.setVdop(dilution(floatField(record, 48)));
    point.setSpeed(static_cast<double>(floatField(record, 24)) * 0.2777777777777778);
    point.setFix(fix);
    point.setSat(bytes[53]);
    point.setAccelerationOffset(0);
    point.setAccelerationX(static_cast<float>(field<qint16>(record, 36)) * 0.00390625f);
    point.setAccelerationY(static_cast<float>(field<qint16>(record, 38)) * 0.00390625f);
    point.setAccelerationZ(static_cast<float>(field<qint16>(record, 40)) * 0.00390625f);
    point.setSatTotal(bytes[52]);
    point.setMaxSNR(field<quint16>(record, 42));
    point.setBatteryPercent(bytes[55]);

    // A coordinate that is not a finite number is as wrong as one off the globe.
    if (!(latitude >= -90.0 && latitude <= 90.0)) {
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
    if (errorMessage)
        *errorMessage = message;
    return point;
}

bool GPSQstarzHelper::isDataSupported(const char *data, qint64 length)
{
    bool answer = false;
    for (int i = 0; i < 10; ++i) {
        const qint64 offset = i * GPSQStarzReaderOperation::kRecordSize;
        const qint64 left = length - offset;
        if (left <= 0)
            return answer;
        if (left < GPSQStarzReaderOperation::kRecordSize)
            return false;
        const MVTGPSPoint point = readPoint(data + offset);
        if (point.status() != 0)
            return false;
        if (point.type() != '-')
            answer = true;
    }
    return answer;
}

bool GPSQstarzHelper::isFileSupported(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[10 * GPSQStarzReaderOperation::kRecordSize];
    qint64 length = 0;
    bool readable = true;
    while (length < qint64(sizeof buffer)) {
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
