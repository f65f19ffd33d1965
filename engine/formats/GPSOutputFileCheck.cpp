#include "engine/formats/GPSOutputFileCheck.h"

#include "platform/FileStaging.h"
#include "platform/Localization.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <sys/statvfs.h>

namespace {

constexpr qint64 kTailBytes = 4096;
constexpr qint64 kScanBlock = 64 * 1024;

enum class Kind {
    Gpx,
    Kml,
    Nmea,
    Other,
};

Kind kindOf(const QString &outFormat)
{
    const QString name = outFormat.section(QLatin1Char(','), 0, 0).trimmed().toLower();
    if (name == QLatin1String("gpx"))
        return Kind::Gpx;
    if (name == QLatin1String("kml"))
        return Kind::Kml;
    if (name == QLatin1String("nmea"))
        return Kind::Nmea;
    return Kind::Other;
}

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The file's last bytes, or null when they cannot be read.
QByteArray tailOf(QFile &file)
{
    const qint64 size = file.size();
    if (!file.seek(std::max<qint64>(0, size - kTailBytes)))
        return {};
    return file.read(kTailBytes);
}

bool tailIsComplete(Kind kind, const QByteArray &tail)
{
    if (kind == Kind::Nmea)
        return tail.endsWith('\n');
    if (kind == Kind::Other)
        return !tail.isEmpty();
    return GPSOutputFileCheck::endsWithRootClose(tail, kind == Kind::Gpx ? "gpx" : "kml");
}

// What a mark in the text is.
enum class Mark {
    None, // no point
    NeedMore, // the text ends before it can be told
    Point, // a point whose position is not read
    Valid, // a point at a position on the globe
    OutOfRange, // a point whose latitude or longitude lies beyond ±90° or ±180°
};

// A mark whose end is not met within this many bytes is judged by what there is.
constexpr qsizetype kMaximumMark = 512;
// Out-of-range points read, with none on the globe, before a file is judged to hold none.
constexpr int kMaximumOutOfRangePoints = 1000;

Mark positionMark(std::optional<double> latitude, std::optional<double> longitude)
{
    if (!latitude || !longitude)
        return Mark::Point;
    const bool onGlobe = std::isfinite(*latitude) && std::isfinite(*longitude) && std::abs(*latitude) <= 90.0
        && std::abs(*longitude) <= 180.0;
    return onGlobe ? Mark::Valid : Mark::OutOfRange;
}

std::optional<double> numberOf(QByteArrayView text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

// The value of the attribute name="..." (or '...') in an element's start tag.
std::optional<double> attributeNumber(QByteArrayView tag, QByteArrayView name)
{
    for (qsizetype at = tag.indexOf(name); at >= 0; at = tag.indexOf(name, at + 1)) {
        if (at == 0 || !isXmlSpace(tag.at(at - 1)))
            continue;
        qsizetype i = at + name.size();
        while (i < tag.size() && isXmlSpace(tag.at(i)))
            ++i;
        if (i >= tag.size() || tag.at(i) != '=')
            continue;
        ++i;
        while (i < tag.size() && isXmlSpace(tag.at(i)))
            ++i;
        if (i >= tag.size() || (tag.at(i) != '"' && tag.at(i) != '\''))
            return std::nullopt;
        const qsizetype close = tag.indexOf(tag.at(i), i + 1);
        return close < 0 ? std::nullopt : numberOf(tag.sliced(i + 1, close - i - 1));
    }
    return std::nullopt;
}

// An NMEA coordinate "ddmm.mmm" or "dddmm.mmm" with its hemisphere, in degrees.
std::optional<double> nmeaCoordinate(QByteArrayView value, QByteArrayView hemisphere)
{
    const std::optional<double> number = numberOf(value);
    if (!number || *number < 0)
        return std::nullopt;
    const double degrees = std::floor(*number / 100.0);
    const double minutes = *number - degrees * 100.0;
    if (minutes >= 60.0)
        return std::numeric_limits<double>::infinity();
    const double sign = hemisphere == "S" || hemisphere == "W" ? -1.0 : 1.0;
    return sign * (degrees + minutes / 60.0);
}

// The position of an NMEA sentence (without its line end) that carries one.
Mark nmeaMark(QByteArrayView sentence)
{
    const qsizetype star = sentence.indexOf('*');
    if (star >= 0)
        sentence = sentence.first(star);
    QList<QByteArrayView> fields;
    for (QByteArrayView rest = sentence;;) {
        const qsizetype comma = rest.indexOf(',');
        fields.append(comma < 0 ? rest : rest.first(comma));
        if (comma < 0)
            break;
        rest = rest.sliced(comma + 1);
    }
    const QByteArrayView type = fields.first().size() >= 3 ? fields.first().last(3) : QByteArrayView();
    // Where the latitude stands: it is followed by its hemisphere, the longitude and its hemisphere.
    qsizetype latitude = -1;
    if (type == "GGA")
        latitude = 2;
    else if (type == "RMC")
        latitude = 3;
    else if (type == "GLL" || type == "WPL")
        latitude = 1;
    if (latitude < 0 || fields.size() < latitude + 4 || fields.at(latitude).isEmpty())
        return Mark::Point;
    return positionMark(nmeaCoordinate(fields.at(latitude), fields.at(latitude + 1)),
        nmeaCoordinate(fields.at(latitude + 2), fields.at(latitude + 3)));
}

// The first position after a KML coordinates element's start: "lon,lat[,alt]" or, for gx:coord,
// "lon lat alt".
Mark kmlMark(QByteArrayView content, bool blankSeparated)
{
    content = content.trimmed();
    qsizetype end = 0;
    int fieldsToTake = blankSeparated ? 2 : 1;
    QList<QByteArrayView> numbers;
    while (fieldsToTake > 0 && end <= content.size()) {
        qsizetype start = end;
        while (start < content.size() && isXmlSpace(content.at(start)))
            ++start;
        end = start;
        while (end < content.size() && !isXmlSpace(content.at(end)))
            ++end;
        if (start == end)
            break;
        numbers.append(content.sliced(start, end - start));
        --fieldsToTake;
    }
    if (!blankSeparated && numbers.size() == 1) {
        const QByteArrayView tuple = numbers.takeFirst();
        const qsizetype comma = tuple.indexOf(',');
        if (comma < 0)
            return Mark::Point;
        const qsizetype second = tuple.indexOf(',', comma + 1);
        numbers = {tuple.first(comma), tuple.sliced(comma + 1, (second < 0 ? tuple.size() : second) - comma - 1)};
    }
    if (numbers.size() < 2)
        return Mark::Point;
    return positionMark(numberOf(numbers.at(1)), numberOf(numbers.at(0)));
}

// What starts at offset in text; atEnd tells that the file ends with the text.
Mark markAt(Kind kind, QByteArrayView text, qsizetype offset, bool atEnd)
{
    // A mark is judged within its first bytes, so that a block of marks without their ends costs
    // no more than a few passes over it.
    const QByteArrayView rest = text.sliced(offset, std::min(text.size() - offset, kMaximumMark));
    const bool canWait = !atEnd && text.size() - offset < kMaximumMark;
    switch (kind) {
    case Kind::Gpx: {
        static constexpr std::array<QByteArrayView, 3> kElements {"<wpt", "<trkpt", "<rtept"};
        for (QByteArrayView element : kElements) {
            if (rest.size() <= element.size()) {
                if (element.startsWith(rest) && canWait)
                    return Mark::NeedMore;
                continue;
            }
            if (!rest.startsWith(element))
                continue;
            const char next = rest.at(element.size());
            if (!isXmlSpace(next) && next != '>' && next != '/')
                continue;
            const qsizetype close = rest.indexOf('>');
            if (close < 0)
                return canWait ? Mark::NeedMore : Mark::Point;
            const QByteArrayView tag = rest.first(close);
            return positionMark(attributeNumber(tag, "lat"), attributeNumber(tag, "lon"));
        }
        return Mark::None;
    }
    case Kind::Kml: {
        static constexpr std::array<QByteArrayView, 2> kElements {"<coordinates>", "<gx:coord>"};
        for (QByteArrayView element : kElements) {
            if (rest.size() < element.size()) {
                if (element.startsWith(rest) && canWait)
                    return Mark::NeedMore;
                continue;
            }
            if (!rest.startsWith(element))
                continue;
            const QByteArrayView content = rest.sliced(element.size());
            const qsizetype close = content.indexOf('<');
            if (close < 0 && canWait)
                return Mark::NeedMore;
            return kmlMark(close < 0 ? content : content.first(close), element == "<gx:coord>");
        }
        return Mark::None;
    }
    case Kind::Nmea: // scanNmea
    case Kind::Other:
        return Mark::Point;
    }
    return Mark::None;
}

// A line of an NMEA file (without its line end) is one whole sentence: "$", printable ASCII without
// "$" and "*", then "*" and two hex digits that are the exclusive or of the bytes between.
bool isWholeSentence(QByteArrayView line)
{
    if (line.size() < 4 || line.at(0) != '$')
        return false;
    const qsizetype star = line.size() - 3;
    if (line.at(star) != '*')
        return false;
    unsigned sum = 0;
    for (qsizetype i = 1; i < star; ++i) {
        const auto c = static_cast<unsigned char>(line.at(i));
        if (c < 0x20 || c > 0x7e || c == '$' || c == '*')
            return false;
        sum ^= c;
    }
    bool ok = false;
    const unsigned stated = line.sliced(star + 1).toUInt(&ok, 16);
    return ok && stated == sum && std::isxdigit(static_cast<unsigned char>(line.at(star + 1)))
        && std::isxdigit(static_cast<unsigned char>(line.at(star + 2)));
}

// The first line of an NMEA file that is not a whole sentence: its number (from 1) and, for a
// waypoint sentence, the waypoint's name as far as it can be read.
struct BrokenLine
{
    qint64 number = 0;
    QString waypoint;
};

// The name field of a waypoint sentence's line, or null.
QString waypointName(QByteArrayView line)
{
    if (!line.startsWith("$") || line.size() < 7 || line.sliced(3, 3) != "WPL")
        return {};
    qsizetype at = 0;
    for (int commas = 0; commas < 5; ++commas) {
        at = line.indexOf(',', at);
        if (at < 0)
            return {};
        ++at;
    }
    QByteArrayView name = line.sliced(at);
    if (const qsizetype star = name.lastIndexOf('*'); star >= 0)
        name = name.first(star);
    return QString::fromLatin1(name.first(std::min<qsizetype>(name.size(), 64)));
}

enum class Points {
    None,
    OnGlobe, // at least one point, and none read lies beyond the globe, or one lies on it
    OutOfRange, // points, but every one whose position was read lies beyond the globe
};

// Scans a GPX or KML file from the start in blocks until a point on the globe; a mark split between
// two blocks is carried into the next.
Points scanPoints(Kind kind, QFile &file)
{
    if (kind == Kind::Other)
        return file.size() > 0 ? Points::OnGlobe : Points::None;
    if (!file.seek(0))
        return Points::None;
    const char lead = '<';
    QByteArray text;
    bool positionless = false;
    int outOfRange = 0;
    bool atEnd = false;
    while (!atEnd) {
        const QByteArray block = file.read(kScanBlock);
        atEnd = block.isEmpty();
        text += block;
        qsizetype carryFrom = text.size();
        for (qsizetype i = text.indexOf(lead); i >= 0; i = text.indexOf(lead, i + 1)) {
            const Mark mark = markAt(kind, text, i, atEnd);
            if (mark == Mark::NeedMore) {
                carryFrom = i;
                break;
            }
            if (mark == Mark::Valid)
                return Points::OnGlobe;
            if (mark == Mark::Point)
                positionless = true;
            if (mark == Mark::OutOfRange && ++outOfRange >= kMaximumOutOfRangePoints)
                return Points::OutOfRange;
        }
        text = text.mid(carryFrom);
    }
    if (outOfRange > 0)
        return Points::OutOfRange;
    return positionless ? Points::OnGlobe : Points::None;
}

// An NMEA file's lines, judged as they come: every line must be a whole sentence; the points as
// scanPoints tells them. A line longer than kMaximumMark is judged by its first bytes.
struct NmeaLines
{
    Points points = Points::None;
    bool positionless = false;
    int outOfRange = 0;
    qint64 number = 0;
    qint64 bytes = 0;
    bool endsWithLineEnd = false;
    std::optional<BrokenLine> broken;
    // The start of the line that the last piece left open, at most one byte beyond the longest line.
    QByteArray line;

    NmeaLines() { line.reserve(kMaximumMark + 1); }

    void judge(QByteArrayView text)
    {
        ++number;
        if (text.endsWith('\r'))
            text.chop(1);
        if (text.size() > kMaximumMark || !isWholeSentence(text)) {
            if (!broken)
                broken = BrokenLine {number, waypointName(text)};
            return;
        }
        if (points == Points::OnGlobe)
            return;
        switch (nmeaMark(text)) {
        case Mark::Valid:
            points = Points::OnGlobe;
            break;
        case Mark::Point:
            positionless = true;
            break;
        case Mark::OutOfRange:
            ++outOfRange;
            break;
        default:
            break;
        }
    }

    void add(QByteArrayView piece)
    {
        if (piece.isEmpty())
            return;
        bytes += piece.size();
        endsWithLineEnd = piece.back() == '\n';
        qsizetype start = 0;
        for (qsizetype end = piece.indexOf('\n'); end >= 0; end = piece.indexOf('\n', start)) {
            const QByteArrayView text = piece.sliced(start, end - start);
            if (line.isEmpty()) {
                judge(text);
            } else {
                line.append(text.first(std::min(text.size(), kMaximumMark + 1 - line.size())));
                judge(line);
                // Emptied, its room kept for the next line.
                line.resize(0);
            }
            start = end + 1;
        }
        // The rest starts a line that a later piece ends.
        const QByteArrayView rest = piece.sliced(start);
        if (line.size() <= kMaximumMark)
            line.append(rest.first(std::min(rest.size(), kMaximumMark + 1 - line.size())));
    }

    // The file ended: its last line, if open, and the points.
    Points finish()
    {
        if (!line.isEmpty()) {
            judge(line);
            line.resize(0);
        }
        if (points == Points::OnGlobe)
            return points;
        if (outOfRange > 0)
            return Points::OutOfRange;
        return positionless ? Points::OnGlobe : Points::None;
    }
};

// The whole NMEA file, line by line (NmeaLines).
Points scanNmea(QFile &file, std::optional<BrokenLine> *broken)
{
    NmeaLines lines;
    if (!file.seek(0))
        return Points::None;
    for (;;) {
        const QByteArray block = file.read(kScanBlock);
        if (block.isEmpty())
            break;
        lines.add(block);
        if (lines.broken && lines.points == Points::OnGlobe)
            break;
    }
    const Points points = lines.finish();
    *broken = lines.broken;
    return points;
}

// Why the folder's file system may have refused a write, or null.
QString fileSystemReason(const QString &path)
{
    struct statvfs fs
    {
    };
    // The file's own file system where the file is there: an unnamed file is reached through
    // /proc, whose folders say nothing of the disk.
    if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0
        && ::statvfs(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &fs) != 0)
        return {};
    if (fs.f_flag & ST_RDONLY)
        return FileStaging::errorText(EROFS);
    if (fs.f_bavail == 0 || (fs.f_files > 0 && fs.f_favail == 0))
        return FileStaging::errorText(ENOSPC);
    return {};
}

} // namespace

namespace {

GPSOutputFileCheck::Result checkFile(const QString &path, const QString &outFormat, std::optional<BrokenLine> *broken)
{
    using Result = GPSOutputFileCheck::Result;
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return Result::Incomplete;
    const Kind kind = kindOf(outFormat);
    // An NMEA file without sentences is empty: that is no data, not a cut-off file.
    if (kind == Kind::Nmea && file.size() == 0)
        return Result::NoPoints;
    if (!tailIsComplete(kind, tailOf(file)))
        return Result::Incomplete;
    const Points points = kind == Kind::Nmea ? scanNmea(file, broken) : scanPoints(kind, file);
    if (*broken)
        return Result::BrokenSentence;
    switch (points) {
    case Points::OnGlobe:
        return Result::Complete;
    case Points::OutOfRange:
        return Result::OutOfRange;
    case Points::None:
        break;
    }
    return Result::NoPoints;
}

} // namespace

GPSOutputFileCheck::Result GPSOutputFileCheck::check(const QString &path, const QString &outFormat)
{
    std::optional<BrokenLine> broken;
    return checkFile(path, outFormat, &broken);
}

namespace {

QString messageFor(GPSOutputFileCheck::Result result, const std::optional<BrokenLine> &broken, const QString &path,
    const QString &outFormat, const QString &inputName, const QString &outputPath)
{
    using Result = GPSOutputFileCheck::Result;
    const auto incomplete = [&](const QString &reason) {
        const QString named = outputPath.isEmpty() ? reason : QStringLiteral("“%1”: %2").arg(outputPath, reason);
        return GPSOutputFileCheck::incompleteText() + QLatin1Char(' ') + named + QLatin1Char('.');
    };
    switch (result) {
    case Result::Complete:
        return {};
    case Result::BrokenSentence:
        return GPSOutputFileCheck::brokenSentenceText(broken->number, broken->waypoint);
    case Result::OutOfRange:
        return GPSOutputFileCheck::outOfRangeText(inputName);
    case Result::NoPoints:
        // A full disk leaves an NMEA file empty, as no data does.
        if (kindOf(outFormat) == Kind::Nmea && QFileInfo(path).size() == 0) {
            if (const QString reason = fileSystemReason(path); !reason.isEmpty())
                return incomplete(reason);
        }
        return GPSOutputFileCheck::noPointsText();
    case Result::Incomplete:
        break;
    }
    if (const QString reason = fileSystemReason(path); !reason.isEmpty())
        return incomplete(reason);
    return GPSOutputFileCheck::incompleteText();
}

} // namespace

QString GPSOutputFileCheck::failureMessage(
    const QString &path, const QString &outFormat, const QString &inputName, const QString &outputPath)
{
    std::optional<BrokenLine> broken;
    const Result result = checkFile(path, outFormat, &broken);
    return messageFor(result, broken, path, outFormat, inputName, outputPath);
}

struct GPSOutputFileCheck::NmeaScan::State
{
    NmeaLines lines;
    std::optional<Result> result;
};

GPSOutputFileCheck::NmeaScan::NmeaScan()
    : m_state(new State)
{
}

GPSOutputFileCheck::NmeaScan::~NmeaScan()
{
    delete m_state;
}

void GPSOutputFileCheck::NmeaScan::add(QByteArrayView bytes)
{
    m_state->lines.add(bytes);
}

GPSOutputFileCheck::Result GPSOutputFileCheck::NmeaScan::result()
{
    if (m_state->result)
        return *m_state->result;
    NmeaLines &lines = m_state->lines;
    // In the order check() finds them.
    Result judged = Result::NoPoints;
    if (lines.bytes == 0) {
        judged = Result::NoPoints;
    } else if (!lines.endsWithLineEnd) {
        judged = Result::Incomplete;
    } else {
        const Points points = lines.finish();
        if (lines.broken)
            judged = Result::BrokenSentence;
        else if (points == Points::OnGlobe)
            judged = Result::Complete;
        else if (points == Points::OutOfRange)
            judged = Result::OutOfRange;
    }
    m_state->result = judged;
    return judged;
}

QString GPSOutputFileCheck::NmeaScan::failureMessage(
    const QString &path, const QString &inputName, const QString &outputPath)
{
    const Result r = result();
    return messageFor(r, m_state->lines.broken, path, QStringLiteral("nmea"), inputName, outputPath);
}

bool GPSOutputFileCheck::endsWithRootClose(QByteArrayView tail, QByteArrayView rootName)
{
    qsizetype end = tail.size();
    while (end > 0 && isXmlSpace(tail.at(end - 1)))
        --end;
    const QByteArrayView text = tail.first(end);
    const qsizetype open = text.lastIndexOf("</");
    if (open < 0 || !text.endsWith('>'))
        return false;
    const QByteArrayView name = text.sliced(open + 2, text.size() - open - 3);
    const qsizetype colon = name.indexOf(':');
    return (colon < 0 ? name : name.sliced(colon + 1)) == rootName;
}

QString GPSOutputFileCheck::noPointsText()
{
    return Localization::localizedString(QStringLiteral("No GPS data was found in the input files."));
}

QString GPSOutputFileCheck::leftOutByDataTypesText(bool tracks, bool waypoints)
{
    const QString held = tracks && waypoints ? Localization::localizedString(QStringLiteral("tracks and waypoints"))
        : tracks                             ? Localization::localizedString(QStringLiteral("tracks"))
                                             : Localization::localizedString(QStringLiteral("waypoints"));
    return Localization::localizedString(
        QStringLiteral("The input files hold only %1; the chosen data types leave them out."))
        .arg(held);
}

QString GPSOutputFileCheck::incompleteText()
{
    return Localization::localizedString(QStringLiteral("The output file could not be written completely."));
}

QString GPSOutputFileCheck::outOfRangeText(const QString &inputName)
{
    if (inputName.isEmpty())
        return Localization::localizedString(QStringLiteral("The downloaded log holds no valid positions."));
    return Localization::localizedString(QStringLiteral("The input files hold no valid positions for the format %1."))
        .arg(inputName);
}

QString GPSOutputFileCheck::brokenSentenceText(qint64 line, const QString &waypoint)
{
    if (waypoint.isEmpty())
        return Localization::localizedString(
            QStringLiteral("The NMEA output holds a line that is not a whole sentence (line %1)."))
            .arg(line);
    return Localization::localizedString(
        QStringLiteral("The NMEA output holds a line that is not a whole sentence (line %1, the waypoint “%2”)."))
        .arg(line)
        .arg(waypoint);
}
