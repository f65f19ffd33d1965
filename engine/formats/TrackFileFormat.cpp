#include "engine/formats/TrackFileFormat.h"

#include "engine/formats/GPSQstarzHelper.h"
#include "platform/Localization.h"
#include "utilities/QMRFileReader.h"

#include <QFileInfo>

namespace {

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
    static const QList<TrackFileFormat> formats = {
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
    return formats;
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
    if (extension == u"bin")
        return GPSQstarzHelper::isFileSupported(path) ? QStringLiteral("qstarz-bin") : QStringLiteral("itracku-bin");
    if (extension == u"csv")
        return csvFormat(path);
    if (extension == u"log" || extension == u"nmea") {
        Lines lines(path);
        return beginsWith(lines.next(), QLatin1StringView("$PMGN")) ? QStringLiteral("magellanx")
                                                                    : QStringLiteral("nmea");
    }
    if (extension == u"txt") {
        Lines lines(path);
        const std::optional<QString> first = lines.next();
        if (beginsWith(first, QLatin1StringView("$GP")) && first->size() >= 7 && first->at(6) == u',')
            return QStringLiteral("nmea");
        return std::nullopt;
    }
    return onlyFormatWithExtension(extension);
}

bool TrackFileFormat::isReadableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isReadable() && readableExtensions().contains(extensionOf(path));
}
