/*
 * Builds the GPX text in pieces: each piece is reserved in the current sink (the body buffer or
 * the held waypoints), filled with the put/indent/number helpers and committed. The body buffer is
 * flushed to the spooled file once it reaches kBufferSize. Waypoints added inside an open track
 * are held and replayed by closeTrack() after </trk>. finish() writes the closing tag and the
 * header, then commits the spool or hands the staged file over. The first failure is kept in
 * m_failed/m_failure and stops every later write to the spool.
 */
#include "engine/formats/MVTGPXWriter.h"

#include "engine/GPSSpooledOutputFile.h"
#include "engine/GPSStagedOutputFile.h"
#include "engine/formats/GPSOutputFileCheck.h"
#include "engine/formats/MVTNumberFormat.h"
#include "platform/AppBundle.h"
#include "platform/Localization.h"

#include <QDateTime>

#include <cmath>
#include <cstring>

namespace {

// Because of the 64 KiB beyond kBufferSize, a piece of up to kPieceRoom reserved while the buffer
// is under kBufferSize fits without an early flush; commit() flushes once kBufferSize is reached.
constexpr size_t kBufferCapacity = MVTGPXWriter::kBufferSize + (size_t(64) << 10);
// Largest piece written into the buffer in one go: a point without its texts.
constexpr size_t kPieceRoom = 8192;
// indent() copies n of these spaces, so n must stay within the literal. The deepest indent used
// below is 12: a track point at 6, its children at 8 and the accel element at 12.
constexpr char kSpaces[] = "                                ";

template <size_t N> inline char *put(char *p, const char (&literal)[N])
{
    // N - 1 drops the literal's terminating NUL.
    std::memcpy(p, literal, N - 1);
    return p + N - 1;
}

inline char *put(char *p, const char *data, size_t length)
{
    std::memcpy(p, data, length);
    return p + length;
}

inline char *indent(char *p, int n)
{
    std::memcpy(p, kSpaces, static_cast<size_t>(n));
    return p + n;
}

inline bool isNoValue(double value)
{
    return value == MVTGPSPoint::kNoValue;
}

// <name>value</name> with a number; nothing for the sentinel, and nothing for a value that is not a
// finite number (a damaged record's float): "nan" or "inf" is no GPX number, and GPSBabel would carry
// it on into KML coordinates and NMEA sentences.
template <size_t N>
inline char *numberElement(
    char *p, int depth, const char (&open)[N], const char *close, size_t closeLength, double value, int precision)
{
    if (isNoValue(value) || !std::isfinite(value))
        return p;
    p = indent(p, depth);
    p = put(p, open);
    p = mvt_formatFixed(p, value, precision);
    p = put(p, close, closeLength);
    *p++ = '\n';
    return p;
}

// Builds the open and close tags from one name by literal concatenation, and passes the close
// tag's length without its NUL.
#define MVT_ELEMENT(p, depth, name, value, precision)                                                                  \
    numberElement(p, depth, "<" name ">", "</" name ">", sizeof("</" name ">") - 1, value, precision)

template <size_t N> inline char *doubleAttribute(char *p, const char (&nameEquals)[N], double value)
{
    // Unlike numberElement, only the sentinel is skipped here; any other value goes out with 9
    // decimals.
    if (isNoValue(value))
        return p;
    p = put(p, nameEquals);
    p = mvt_formatFixed(p, value, 9);
    *p++ = '"';
    return p;
}

const char *fixText(int32_t fix, size_t &length)
{
    // Maps fix codes 0 to 4 onto GPX fix texts; any other code yields null, and the fix element is
    // then left out.
    switch (fix) {
    case 0:
        length = 4;
        return "none";
    case 1:
        length = 2;
        return "2d";
    case 2:
        length = 2;
        return "3d";
    case 3:
        length = 4;
        return "dgps";
    case 4:
        length = 3;
        return "pps";
    default:
        length = 0;
        return nullptr;
    }
}

bool isAllowedInXml(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

// UTF-8 of text with &, <, > (and " in attributes) escaped and characters XML 1.0 forbids left out.
std::string escapedXml(const QString &text, bool attribute)
{
    std::string out;
    out.reserve(static_cast<size_t>(text.size()) + 16);
    const char16_t *units = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype count = text.size();
    for (qsizetype i = 0; i < count; ++i) {
        char32_t c = units[i];
        // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600, and the low unit is skipped.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            continue; // an unpaired surrogate
        }
        // Characters XML 1.0 forbids, such as most control characters, are dropped rather than
        // escaped.
        if (!isAllowedInXml(c))
            continue;
        switch (c) {
        case '&':
            out += "&amp;";
            continue;
        case '<':
            out += "&lt;";
            continue;
        case '>':
            out += "&gt;";
            continue;
        case '"':
            if (attribute) {
                out += "&quot;";
                continue;
            }
            break;
        default:
            break;
        }
        // Encodes the code point as UTF-8 in one to four bytes, by range.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// "<text> <reason>." for a failure's sentence and its reason.
QString withReason(const QString &text, const QString &reason)
{
    if (reason.isEmpty())
        return text;
    // Text "A." with reason "disk full" gives "A. disk full."; a reason already ending in a period
    // gets none added, and an empty reason returns the text alone.
    return text + QLatin1Char(' ') + reason + (reason.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral("."));
}

} // namespace

// Reads the web page once and uses it both for the creator text and for the link.
MVTGPXWriter::MVTGPXWriter(const QString &outputPath)
    : MVTGPXWriter(outputPath, creatorText(webPage()), webPage())
{
}

MVTGPXWriter::MVTGPXWriter(const QString &outputPath, const QString &creator, const QString &webPageAddress)
    : m_outputPath(outputPath)
    , m_creator(creator)
    , m_webPage(webPageAddress)
    , m_buffer(new char[kBufferCapacity])
{
}

MVTGPXWriter::~MVTGPXWriter()
{
    discardSpool();
}

QString MVTGPXWriter::webPage()
{
    return AppBundle::objectForInfoDictionaryKey(kWebPageInfoKey).toString().trimmed();
}

QString MVTGPXWriter::creatorText(const QString &webPageAddress)
{
    QString name = AppBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleDisplayName")).toString();
    if (name.isEmpty())
        name = webPageAddress.isEmpty() ? QStringLiteral("Trelvane") : QStringLiteral("Trelvane - ") + webPageAddress;
    const QString version
        = AppBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleShortVersionString")).toString();
    return version.isEmpty() ? name : name + QLatin1Char(' ') + version;
}

// ---- buffer ----

char *MVTGPXWriter::reserve(size_t n)
{
    // Held waypoints are reserved in their own store, with no capacity check here.
    if (m_sink == Sink::HeldWaypoints)
        return m_heldWaypoints.reserve(n);
    // Flushing empties the buffer so that the n bytes fit from its start.
    if (m_used + n > kBufferCapacity)
        flushBody();
    return m_buffer.get() + m_used;
}

void MVTGPXWriter::commit(char *end)
{
    if (m_sink == Sink::HeldWaypoints) {
        QString error;
        // A failed spill records the failure; writing continues, but write() then refuses
        // everything.
        if (!m_heldWaypoints.commit(end, &error))
            fail(error);
        return;
    }
    m_used = static_cast<size_t>(end - m_buffer.get());
    if (m_used >= kBufferSize)
        flushBody();
}

bool MVTGPXWriter::write(const char *data, size_t length)
{
    // Nothing is written after the first failure or while no spool is open; the data is dropped
    // and false returned.
    if (m_failed || !m_spool || !m_spool->isOpen())
        return false;
    if (m_spool->append(data, length))
        return true;
    fail(m_spool->error());
    return false;
}

void MVTGPXWriter::fail(const QString &message, bool creating)
{
    // Only the first failure is kept, so its reason is the one reported.
    if (m_failed)
        return;
    m_failed = true;
    m_failure = creating ? creationFailureText(m_temporary, message) : writeFailureText(m_temporary, message);
}

QString MVTGPXWriter::creationFailureText(bool temporary, const QString &reason)
{
    return withReason(temporary
            ? Localization::localizedString(QStringLiteral("The temporary GPX file could not be created."))
            : Localization::localizedString(QStringLiteral("The output file could not be created.")),
        reason);
}

QString MVTGPXWriter::writeFailureText(bool temporary, const QString &reason)
{
    return withReason(temporary
            ? Localization::localizedString(QStringLiteral("The temporary GPX file could not be written completely."))
            : GPSOutputFileCheck::incompleteText(),
        reason);
}

std::unique_ptr<GPSStagedOutputFile> MVTGPXWriter::takeFinishedFile()
{
    return std::move(m_finished);
}

bool MVTGPXWriter::openSpool(size_t reserved)
{
    // Opening again is a no-op once open; after a failure no new spool is tried.
    if (m_spool && m_spool->isOpen())
        return true;
    if (m_failed)
        return false;
    m_spool = std::make_unique<GPSSpooledOutputFile>(m_outputPath);
    if (!m_spool->open(reserved)) {
        fail(m_spool->error(), m_spool->creationFailed());
        return false;
    }
    return true;
}

void MVTGPXWriter::flushBody()
{
    if (m_used == 0)
        return;
    // The first flush opens the spool. A throwaway writer whose bounds are set to -180 yields a
    // header that includes a bounds element. Its size plus 64 bytes is passed as the room to
    // reserve for the real header.
    if (!m_spool && !m_failed) {
        // Room for the header, written by finalize() once the time and bounds are known.
        MVTGPXWriter probe(m_outputPath, m_creator, m_webPage);
        probe.m_minlat = probe.m_minlon = probe.m_maxlat = probe.m_maxlon = -180.0;
        openSpool(probe.header().size() + 64);
    }
    // A write failure is recorded by write(); the buffer is emptied either way.
    write(m_buffer.get(), m_used);
    m_used = 0;
}

void MVTGPXWriter::discardSpool()
{
    m_spool.reset();
    m_heldWaypoints.discard();
}

// ---- document ----

void MVTGPXWriter::appendText(const char *element, size_t elementLength, const QString &text, int depth)
{
    const std::string escaped = escapedXml(text, false);
    const size_t total = escaped.size() + 2 * elementLength + 8 + static_cast<size_t>(depth);
    // The sum counts the text, both tag names, the brackets, slash and newline, and the indent.
    // Long texts in the body bypass the buffer: the opening tag is committed and flushed first, so
    // the text lands after it in the spool. Held waypoints have no such path and take the whole
    // text in one reserve.
    if (total > kPieceRoom && m_sink == Sink::Body) {
        // Too long for the buffer: write the pieces through it one after the other.
        char *p = reserve(kPieceRoom);
        p = indent(p, depth);
        *p++ = '<';
        p = put(p, element, elementLength);
        *p++ = '>';
        commit(p);
        flushBody();
        write(escaped.data(), escaped.size());
    } else {
        char *p = reserve(total);
        p = indent(p, depth);
        *p++ = '<';
        p = put(p, element, elementLength);
        *p++ = '>';
        p = put(p, escaped.data(), escaped.size());
        commit(p);
    }
    char *p = reserve(kPieceRoom);
    *p++ = '<';
    *p++ = '/';
    p = put(p, element, elementLength);
    *p++ = '>';
    *p++ = '\n';
    commit(p);
}

void MVTGPXWriter::updateBounds(const MVTGPSPoint &point)
{
    const double lat = point.latitude();
    const double lon = point.longitude();
    // A coordinate that is not a number would turn the bounds into "nan"; it is left out of them.
    if (!std::isnan(lat)) {
        m_minlat = m_minlat < lat ? m_minlat : lat;
        m_maxlat = m_maxlat > lat ? m_maxlat : lat;
    }
    if (!std::isnan(lon)) {
        m_minlon = m_minlon < lon ? m_minlon : lon;
        m_maxlon = m_maxlon > lon ? m_maxlon : lon;
    }
}

void MVTGPXWriter::appendPoint(
    const char *element, size_t elementLength, const MVTGPSPoint &point, bool isTrackPoint, int depth)
{
    const int inner = depth + 2;
    // First piece: the opening tag with lat and lon (each left out when absent) and the time,
    // which is always written.
    char *p = reserve(kPieceRoom);
    p = indent(p, depth);
    *p++ = '<';
    p = put(p, element, elementLength);
    p = doubleAttribute(p, " lat=\"", point.latitude());
    p = doubleAttribute(p, " lon=\"", point.longitude());
    p = put(p, ">\n");
    p = indent(p, inner);
    p = put(p, "<time>");
    p = m_timeFormatter.format(p, point.time());
    p = put(p, "</time>\n");
    commit(p);

    // Texts go through appendText(), which may flush around long ones, so a point is written as
    // three separate pieces.
    if (point.name())
        appendText("name", 4, *point.name(), inner);
    if (point.cmt())
        appendText("cmt", 3, *point.cmt(), inner);
    if (point.desc())
        appendText("desc", 4, *point.desc(), inner);

    p = reserve(kPieceRoom);
    p = MVT_ELEMENT(p, inner, "ele", point.altitude(), 6);
    p = MVT_ELEMENT(p, inner, "hdop", point.hdop(), 6);
    p = MVT_ELEMENT(p, inner, "vdop", point.vdop(), 6);
    p = MVT_ELEMENT(p, inner, "pdop", point.pdop(), 6);
    p = MVT_ELEMENT(p, inner, "course", point.course(), 6);
    p = MVT_ELEMENT(p, inner, "speed", point.speed(), 6);
    // sat and fix have their own absent markers: kNoIntValue, and a code outside 0 to 4.
    if (point.sat() != MVTGPSPoint::kNoIntValue) {
        p = indent(p, inner);
        p = put(p, "<sat>");
        p = mvt_formatInt(p, point.sat());
        p = put(p, "</sat>\n");
    }
    size_t fixLength;
    if (const char *fix = fixText(point.fix(), fixLength)) {
        p = indent(p, inner);
        p = put(p, "<fix>");
        p = put(p, fix, fixLength);
        p = put(p, "</fix>\n");
    }
    // Only track points get the acceleration extension, and only when the content asks for it; its
    // values are written without a sentinel or finiteness check.
    if (isTrackPoint && m_content.acceleration) {
        p = indent(p, inner);
        p = put(p, "<extensions>\n");
        p = indent(p, inner + 2);
        p = put(
            p, "<acc:AccelerationExtension xmlns:acc=\"http://www.garmin.com/xmlschemas/AccelerationExtension/v1\">\n");
        p = indent(p, inner + 4);
        p = put(p, "<acc:accel x=\"");
        p = mvt_formatFixed(p, static_cast<double>(point.accelerationX()), 9);
        p = put(p, "\" y=\"");
        p = mvt_formatFixed(p, static_cast<double>(point.accelerationY()), 9);
        p = put(p, "\" z=\"");
        p = mvt_formatFixed(p, static_cast<double>(point.accelerationZ()), 9);
        p = put(p, "\"/>\n");
        p = indent(p, inner + 2);
        p = put(p, "</acc:AccelerationExtension>\n");
        p = indent(p, inner);
        p = put(p, "</extensions>\n");
    }
    p = indent(p, depth);
    *p++ = '<';
    *p++ = '/';
    p = put(p, element, elementLength);
    p = put(p, ">\n");
    commit(p);
    // Bounds and the count are updated for waypoints as well as track points; finish() uses the
    // count for requiresPoint.
    updateBounds(point);
    ++m_pointCount;
}

void MVTGPXWriter::closeSegment()
{
    if (!m_segmentOpen)
        return;
    char *p = reserve(kPieceRoom);
    p = put(p, "    </trkseg>\n");
    commit(p);
    m_segmentOpen = false;
}

void MVTGPXWriter::closeTrack()
{
    if (!m_trackOpen)
        return;
    closeSegment();
    char *p = reserve(kPieceRoom);
    p = put(p, "  </trk>\n");
    commit(p);
    m_trackOpen = false;

    // The waypoints that arrived while the track was open follow it.
    m_heldWaypoints.drain(
        kPieceRoom,
        [this](const char *data, size_t length) {
            // The lambda runs in the body sink, and drain() hands it at most kPieceRoom bytes at a
            // time, so each reserve fits; a spill-file error reaches fail().
            char *q = reserve(length);
            commit(put(q, data, length));
        },
        [this](const QString &reason) { fail(reason); });
}

void MVTGPXWriter::addTrackLog(const std::optional<QString> &name)
{
    // After finalize() (m_result set), or when track points are left out, tracks are ignored. A
    // previous track is closed first, which also emits its held waypoints.
    if (m_result || !m_content.trackPoints)
        return;
    closeTrack();
    char *p = reserve(kPieceRoom);
    p = put(p, "  <trk>\n");
    commit(p);
    m_trackOpen = true;
    if (name)
        appendText("name", 4, *name, 4);
}

void MVTGPXWriter::addTrackSegment()
{
    if (m_result || !m_content.trackPoints)
        return;
    if (!m_trackOpen)
        addTrackLog(std::nullopt);
    closeSegment();
    char *p = reserve(kPieceRoom);
    p = put(p, "    <trkseg>\n");
    commit(p);
    m_segmentOpen = true;
}

void MVTGPXWriter::addTrackPoint(const MVTGPSPoint &point)
{
    // The left-out flag is set even though no point is written, so that finish() can say why the
    // file is empty.
    if (!m_content.trackPoints)
        m_leftOutTrackPoints = true;
    if (m_result || !m_content.trackPoints)
        return;
    if (!m_segmentOpen)
        addTrackSegment();
    appendPoint("trkpt", 5, point, true, 6);
}

void MVTGPXWriter::addWayPoint(const MVTGPSPoint &point)
{
    if (!m_content.waypoints)
        m_leftOutWaypoints = true;
    if (m_result || !m_content.waypoints)
        return;
    // Inside an open track the waypoint goes to the held store and comes out after </trk>; the
    // sink is restored to the body afterwards.
    m_sink = m_trackOpen ? Sink::HeldWaypoints : Sink::Body;
    appendPoint("wpt", 3, point, false, 2);
    m_sink = Sink::Body;
}

std::string MVTGPXWriter::header() const
{
    std::string out;
    out.reserve(1024);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx xmlns=\"";
    out += kGPXNamespace.toStdString();
    out += "\" version=\"1.0\" creator=\"";
    out += escapedXml(m_creator, true);
    out += "\">\n  <metadata>\n";
    if (!m_webPage.isEmpty()) {
        out += "    <link href=\"";
        out += escapedXml(m_webPage, true);
        out += "\">\n      <text>Trelvane</text>\n    </link>\n";
    }
    out += "    <time>";
    MVTGPXTimeFormatter formatter;
    char buffer[4 * kMVTMaxNumberLength + 64];
    // The metadata time is the time of finalizing in whole seconds, so it carries no fraction.
    char *end = formatter.format(buffer, static_cast<double>(QDateTime::currentSecsSinceEpoch()));
    out.append(buffer, static_cast<size_t>(end - buffer));
    out += "</time>\n";
    // Bounds appear only when every extreme has left its initial value, that is, when at least one
    // non-NaN latitude and one non-NaN longitude were seen.
    if (m_minlat != 1.7976931348623157e308 && m_minlon != 1.7976931348623157e308 && m_maxlat != -1.7976931348623157e308
        && m_maxlon != -1.7976931348623157e308) {
        char *p = put(buffer, "    <bounds");
        p = doubleAttribute(p, " minlat=\"", m_minlat);
        p = doubleAttribute(p, " minlon=\"", m_minlon);
        p = doubleAttribute(p, " maxlat=\"", m_maxlat);
        p = doubleAttribute(p, " maxlon=\"", m_maxlon);
        p = put(p, "/>\n");
        out.append(buffer, static_cast<size_t>(p - buffer));
    }
    out += "  </metadata>\n";
    return out;
}

bool MVTGPXWriter::finish(QString *message)
{
    // A required point that never came becomes the failure; the text names the left-out data types
    // when the content dropped points.
    if (m_content.requiresPoint && m_pointCount == 0 && !m_failed) {
        m_failed = true;
        m_failure = m_leftOutTrackPoints || m_leftOutWaypoints
            ? GPSOutputFileCheck::leftOutByDataTypesText(m_leftOutTrackPoints, m_leftOutWaypoints)
            : GPSOutputFileCheck::noPointsText();
    }
    if (m_failed) {
        discardSpool();
        if (message)
            *message = m_failure;
        return false;
    }
    // Closing the track here drains any held waypoints before </gpx>.
    closeTrack();
    char *p = reserve(kPieceRoom);
    commit(put(p, "</gpx>\n"));

    const std::string head = header();
    // No spool means the whole body still sits in the buffer, so the file is opened with no
    // reserved room and the header is written ahead of the body.
    if (!m_spool) {
        // Everything is still in memory: one file, header and body.
        if (openSpool(0) && write(head.data(), head.size()))
            write(m_buffer.get(), m_used);
        m_used = 0;
    } else {
        flushBody();
        // With a spool, the remaining body is flushed and the header is handed to the spool's
        // finish().
        if (!m_failed && !m_spool->finish(head.data(), head.size()))
            fail(m_spool->error());
    }
    if (!m_failed && m_leavesCommit) {
        // With the commit left to the caller, the staged file is taken out before the spool is
        // dropped.
        m_finished = m_spool->take();
        discardSpool();
        return true;
    }
    if (!m_failed && !m_spool->commit()) {
        // When the spool reports that the target changed, its error text is used alone with a
        // period, not wrapped as a write failure.
        if (m_spool->targetChanged()) {
            m_failed = true;
            m_failure = m_spool->error() + QLatin1Char('.');
        } else {
            fail(m_spool->error());
        }
    }
    if (m_failed) {
        discardSpool();
        if (message)
            *message = m_failure;
        return false;
    }
    discardSpool();
    return true;
}

bool MVTGPXWriter::finalize(QString *errorMessage)
{
    if (!m_result) {
        QString message;
        m_result = finish(&message);
        if (!*m_result)
            m_resultMessage = message;
        // After the first call the writer adds nothing more, since every add checks m_result, so
        // the large buffer is swapped for one byte.
        m_buffer.reset(new char[1]);
    }
    if (errorMessage)
        *errorMessage = m_resultMessage.value_or(QString());
    return *m_result;
}
