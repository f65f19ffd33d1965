#include "engine/formats/TrackFileFormat.h"

#include "engine/formats/GPSQstarzHelper.h"
#include "platform/Localization.h"
#include "utilities/QMRFileReader.h"

#include "platform/RegularFile.h"

#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <unistd.h>

namespace {

// The lines of a "log" or "nmea" file looked at for a sentence.
constexpr int kNMEALinesLookedAt = 8;

QString extensionOf(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading period starts a hidden name, not an extension.
    return dot > 0 ? name.mid(dot + 1).toLower() : QString();
}

// The reader opens regular files only: anything else reads as a file that cannot be opened, so it is
// judged by its extension alone.
struct Lines
{
    std::unique_ptr<QMRFileReader> reader;
    explicit Lines(const QString &path)
        : reader(QMRFileReader::initWithFilePath(path))
    {
        if (reader)
            reader->setMaximumLineLength(TrackFileFormat::kMaximumDetectionLineLength);
    }
    std::optional<QString> next() { return reader ? reader->readLine() : std::nullopt; }
};

bool beginsWith(const std::optional<QString> &line, QLatin1StringView prefix)
{
    return line && line->startsWith(prefix);
}

QString csvFormat(const QString &path)
{
    Lines lines(path);
    const std::optional<QString> first = lines.next();
    if (beginsWith(first, QLatin1StringView("INDEX,TAG,DATE,TIME,LATITUDE N/S,LONGITUDE E/W,HEIGHT,SPEED,HEADING,VOX"))
        || beginsWith(first,
            QLatin1StringView("INDEX,TAG,DATE,TIME,LATITUDE N/S,LONGITUDE E/W,HEIGHT,SPEED,HEADING,FIX "
                              "MODE,VALID,PDOP,HDOP,VDOP,VOX")))
        return QStringLiteral("v900");
    if (beginsWith(first, QLatin1StringView("INDEX,RCR,DATE,TIME,VALID,LATITUDE,N/S,LONGITUDE,E/W,HEIGHT,SPEED"))) {
        const std::optional<QString> second = lines.next();
        if (!second)
            return QStringLiteral("iBlue757");
        for (int year = 1990; year <= 2029; ++year) {
            if (second->contains(QStringLiteral("/%1,").arg(year)))
                return QStringLiteral("iBlue757");
        }
        return QStringLiteral("iBlue747");
    }
    if (beginsWith(first, QLatin1StringView("#airframe_info,")))
        return QStringLiteral("garmin_g1000");
    // FlySight logs: the blank-separated header, and the comma-separated one real files have.
    if (beginsWith(first, QLatin1StringView("time lat lon hMSL velN velE velD hAcc vAcc sAcc gpsFix numSV"))
        || beginsWith(first, QLatin1StringView("time,lat,lon,hMSL,velN,velE,velD,")))
        return QStringLiteral("flysight");
    if (beginsWith(first,
            QLatin1StringView("\"DISTANCE\",\"activity_id\",\"HEARTRATE\",\"SPEED\",\"STEPS_PER_MINUTE\","
                              "\"LATITUDE\",\"repetitions\",\"temperature\",\"INSTANT_TORQUE_CRANK\","
                              "\"timestamp_epoch\",\"ELEVATION\",\"POWER\",\"STRIDES\",\"wheel_torque\","
                              "\"CALORIEBURN\",\"LONGITUDE\",\"CADENCE\",\"heading\",\"STEP_RATE\"")))
        return QStringLiteral("motoactv");
    return QStringLiteral("unicsv");
}

// Whether a line is an NMEA sentence: "$" (or "!" for encapsulated ones), the talker and sentence
// type in capitals and digits ("GPRMC", "PMTK001"), then a field or the checksum.
bool isNMEASentence(const QString &line)
{
    if (line.size() < 5 || (line.at(0) != u'$' && line.at(0) != u'!'))
        return false;
    qsizetype at = 1;
    while (at < line.size() && at <= 9 && ((line.at(at) >= u'A' && line.at(at) <= u'Z') || line.at(at).isDigit()))
        ++at;
    return at >= 4 && at < line.size() && (line.at(at) == u',' || line.at(at) == u'*');
}

// A "log" or "nmea" file: a Magellan log by its first line, an NMEA log when one of its first lines is
// a sentence (a logger may write a line of its own first), else none: a receiver's binary capture
// or text of another kind. A file that cannot be opened, and an empty one, go by the extension.
std::optional<QString> nmeaLogFormat(const QString &path)
{
    Lines lines(path);
    if (!lines.reader || QFileInfo(path).size() == 0)
        return QStringLiteral("nmea");
    for (int read = 0; read < kNMEALinesLookedAt; ++read) {
        const std::optional<QString> line = lines.next();
        if (read == 0 && beginsWith(line, QLatin1StringView("$PMGN")))
            return QStringLiteral("magellanx");
        if (line && isNMEASentence(*line))
            return QStringLiteral("nmea");
    }
    return std::nullopt;
}

// An iTrackU log is a sequence of 16-byte records: longitude and latitude as 32-bit little-endian
// numbers (degrees times 10^6 plus minutes times 10^4, 0x80000000 added for west and south), then
// time, altitude, speed and a flag. A record whose longitude is 0xFFFFFFFF is empty memory.
constexpr qint64 kITrackURecordSize = 16;
constexpr int kITrackURecordsChecked = 10;

std::optional<double> iTrackUDegrees(const unsigned char *bytes)
{
    quint32 value = quint32(bytes[0]) | quint32(bytes[1]) << 8 | quint32(bytes[2]) << 16 | quint32(bytes[3]) << 24;
    double sign = 1.0;
    if (value > 0x80000000u) {
        value -= 0x80000000u;
        sign = -1.0;
    }
    const quint32 minutes = value % 1000000u;
    if (minutes >= 600000u)
        return std::nullopt;
    return sign * (double(value / 1000000u) + double(minutes) / 600000.0);
}

// Whether the first records of a file read as an iTrackU log: none of them lies beyond ±90°
// latitude or ±180° longitude. A file that cannot be read is judged by its extension alone.
bool iTrackURecordsAreSound(const QString &path)
{
    const int fd = RegularFile::openForReading(path);
    if (fd < 0)
        return true;
    unsigned char data[kITrackURecordSize * kITrackURecordsChecked];
    qint64 length = 0;
    while (length < qint64(sizeof data)) {
        const ssize_t got = ::read(fd, data + length, sizeof data - size_t(length));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += got;
    }
    ::close(fd);
    for (qint64 at = 0; at + kITrackURecordSize <= length; at += kITrackURecordSize) {
        const unsigned char *record = data + at;
        if (record[0] == 0xFF && record[1] == 0xFF && record[2] == 0xFF && record[3] == 0xFF)
            continue;
        const std::optional<double> longitude = iTrackUDegrees(record);
        const std::optional<double> latitude = iTrackUDegrees(record + 4);
        if (!longitude || !latitude || std::abs(*longitude) > 180.0 || std::abs(*latitude) > 90.0)
            return false;
    }
    return true;
}

// A "bin" file: a Qstarz log, else an iTrackU log when its first records lie on the globe.
std::optional<QString> binFormat(const QString &path)
{
    if (GPSQstarzHelper::isFileSupported(path))
        return QStringLiteral("qstarz-bin");
    if (iTrackURecordsAreSound(path))
        return QStringLiteral("itracku-bin");
    return std::nullopt;
}

// A "txt" file is NMEA when its first line is a "$GP" sentence.
std::optional<QString> txtFormat(const QString &path)
{
    Lines lines(path);
    const std::optional<QString> first = lines.next();
    if (beginsWith(first, QLatin1StringView("$GP")) && first->size() >= 7 && first->at(6) == u',')
        return QStringLiteral("nmea");
    return std::nullopt;
}

// The extensions whose files are looked into, each with the rule that reads the format from the
// file's first records or lines; any other extension names its format alone.
struct ContentRule
{
    QLatin1StringView extension;
    std::optional<QString> (*format)(const QString &path);
};

const ContentRule kContentRules[] = {
    {QLatin1StringView("bin"), binFormat},
    {QLatin1StringView("csv"), [](const QString &path) -> std::optional<QString> { return csvFormat(path); }},
    {QLatin1StringView("log"), nmeaLogFormat},
    {QLatin1StringView("nmea"), nmeaLogFormat},
    {QLatin1StringView("txt"), txtFormat},
};

const ContentRule *contentRuleFor(const QString &extension)
{
    for (const ContentRule &rule : kContentRules) {
        if (extension == rule.extension)
            return &rule;
    }
    return nullptr;
}

} // namespace

TrackFileFormat::TrackFileFormat(const QString &format, const QStringList &extensions)
    : m_format(format)
    , m_extensions(extensions)
{
}

QString TrackFileFormat::name() const
{
    if (m_name.isNull())
        m_name = Localization::localizedString(m_format, kDisplayNameTable);
    return m_name;
}

const QList<TrackFileFormat> &TrackFileFormat::trackFileFormats()
{
    static const QList<TrackFileFormat> formats = [] {
        QList<TrackFileFormat> table = {
            {"alantrl", {"trl"}},
            {"energympro", {"cpo"}},
            {"f90g", {"map"}},
            {"flysight", {"csv"}},
            {"garmin_fit", {"fit"}},
            {"garmin_g1000", {"csv"}},
            {"gopal", {"trk"}},
            {"gpx", {"gpx"}},
            {"gtrnctr", {"tcx"}},
            {"holux", {"wpo"}},
            {"iBlue747", {"csv"}},
            {"iBlue757", {"csv"}},
            {"itracku-bin", {"bin"}},
            {"kml", {"kml"}},
            {"magellanx", {"log", "nmea", "upt"}},
            {"mainnav", {"nav"}},
            {"motoactv", {"csv"}},
            {"mynav", {"trc"}},
            {"naviguide", {"twl"}},
            {"nmea", {"log", "nmea", "txt"}},
            {"qstarz-bin", {"bin"}},
            {"sbn", {"sbn"}},
            {"sbp", {"sbp"}},
            {"stmsdf", {"sdf"}},
            {"unicsv", {"csv"}},
            {"v900", {"csv", "v900"}},
            {"wintec_tes", {"tes"}},
        };
        // The names are looked up here, once: the rows (and their copies) are then read on any thread.
        for (const TrackFileFormat &row : std::as_const(table))
            row.name();
        return table;
    }();
    return formats;
}

QStringList TrackFileFormat::formatsWithExtension(const QString &extension)
{
    QStringList found;
    for (const TrackFileFormat &format : trackFileFormats()) {
        if (format.extensions().contains(extension))
            found.append(format.format());
    }
    return found;
}

bool TrackFileFormat::isDetectedByContent(const QString &extension)
{
    return contentRuleFor(extension) != nullptr;
}

QString TrackFileFormat::extensionOfPath(const QString &path)
{
    return extensionOf(path);
}

std::optional<QString> TrackFileFormat::onlyFormatWithExtension(const QString &extension)
{
    std::optional<QString> only;
    for (const TrackFileFormat &format : trackFileFormats()) {
        if (!format.extensions().contains(extension))
            continue;
        if (only)
            return std::nullopt;
        only = format.format();
    }
    return only;
}

const QSet<QString> &TrackFileFormat::readableExtensions()
{
    static const QSet<QString> extensions = [] {
        QSet<QString> set;
        for (const TrackFileFormat &format : trackFileFormats()) {
            for (const QString &extension : format.extensions())
                set.insert(extension);
        }
        return set;
    }();
    return extensions;
}

std::optional<QString> TrackFileFormat::formatFromFile(const QString &path)
{
    const QString extension = extensionOf(path);
    if (const ContentRule *rule = contentRuleFor(extension))
        return rule->format(path);
    return onlyFormatWithExtension(extension);
}

bool TrackFileFormat::isReadableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isReadable() && readableExtensions().contains(extensionOf(path));
}
