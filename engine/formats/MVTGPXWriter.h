#pragma once

#include "engine/formats/MVTGPSLogWriter.h"
#include "engine/formats/MVTGPXHeldWaypoints.h"
#include "engine/formats/MVTGPXTimeFormatter.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>

// Writes GPS records as a GPX 1.0 document:
//
//   <gpx xmlns=GPX 1.0 version="1.0" creator="<display name> <version>">
//     <metadata> <link href=<web page>><text>Trelvane</text></link> <time/> <bounds/> </metadata>
//
// The link is left out when there is no web page address.
//     <trk> <name/> <trkseg> <trkpt lat lon> time name cmt desc ele hdop vdop pdop course speed sat fix
//                                            extensions(acc:AccelerationExtension/acc:accel x y z)
//     <wpt lat lon> (the same children, without extensions)
//
// The root's children follow the order of the calls: a waypoint added while a track is open comes
// after that track. Each track holds at most one segment unless addTrackSegment() starts more.
//
// The document is streamed, so memory stays flat whatever the size of the log: track content goes
// through a buffer into a spooled file (GPSSpooledOutputFile: staged next to the output path, with
// room kept for the header at its start); waypoints that arrive inside an open track are held
// (MVTGPXHeldWaypoints: spilled to a private temporary file when many) until the track closes; the
// header with the metadata time and bounds is written by finalize(), which then puts the file at
// the output path, replacing an existing file atomically and keeping its permission bits; or, when
// told to leave that step to its caller, hands the finished staged file over (takeFinishedFile()),
// so that a caller on another thread decides there whether the file still takes the path (a run
// cancelled meanwhile). A writer that is never finalized, or whose finalize() fails, leaves nothing
// behind and an existing output file as it was.
//
// A writer may be told to leave out track points, waypoints or the acceleration extension (a GPX
// that a converter turns into a format without them), and to fail, writing nothing, when no point
// was written (a GPX that is the user's file).
//
// Numbers are written without the locale; an element whose value is not a finite number is left out,
// as an absent one is. Characters that XML 1.0 forbids are left out of texts.
// Used by one thread at a time.
class GPSSpooledOutputFile;
class GPSStagedOutputFile;

class MVTGPXWriter : public MVTGPSLogWriter
{
public:
    static inline const QString kGPXNamespace = QStringLiteral("http://www.topografix.com/GPX/1/0");
    static inline const QString kAccelerationNamespace
        = QStringLiteral("http://www.garmin.com/xmlschemas/AccelerationExtension/v1");
    // The bundle's information entry of the project's web address (set by the build, from the same
    // setting as the desktop metainfo's homepage); empty or missing: no address.
    static inline const QString kWebPageInfoKey = QStringLiteral("TRVWebsiteURL");

    // Reads the creator text and the web page address at once (call it on the main thread).
    explicit MVTGPXWriter(const QString &outputPath);
    // The same with the creator and web page given (tests, tools without a bundle).
    MVTGPXWriter(const QString &outputPath, const QString &creator, const QString &webPage);
    ~MVTGPXWriter() override;

    // What the document holds; set before the first call that adds content.
    struct Content
    {
        bool trackPoints = true;
        bool waypoints = true;
        bool acceleration = true;
        // finalize() fails when no point was written: with GPSOutputFileCheck::noPointsText(), or,
        // when points came that the content left out, with leftOutByDataTypesText().
        bool requiresPoint = false;
    };
    void setContent(const Content &content) { m_content = content; }
    // finalize() leaves the finished file staged for takeFinishedFile(); set before finalize().
    void setLeavesCommitToCaller(bool leaves) { m_leavesCommit = leaves; }
    std::unique_ptr<GPSStagedOutputFile> takeFinishedFile() override;
    // The file is a temporary one the user never sees (an intermediate GPX); its failures begin by
    // saying so instead of "The output file".
    void setTemporary(bool temporary) { m_temporary = temporary; }
    // The text of every failed write: "The output file could not be written completely. <reason>."
    // (the reason naming the file: "“<file>”: No space left on device")
    // ("The temporary GPX file ..." for a temporary one), as for a converter's output.
    static QString writeFailureText(bool temporary, const QString &reason);
    // "The output file could not be created. <reason>." (or the temporary GPX file): the file could
    // not be made at all.
    static QString creationFailureText(bool temporary, const QString &reason);
    const Content &content() const { return m_content; }

    MVTGPXWriter(const MVTGPXWriter &) = delete;
    MVTGPXWriter &operator=(const MVTGPXWriter &) = delete;

    void addTrackLog(const std::optional<QString> &name) override;
    void addTrackPoint(const MVTGPSPoint &point) override;
    void addWayPoint(const MVTGPSPoint &point) override;
    // The first call writes the file; later calls return the first result (and its message) and
    // write nothing more.
    bool finalize(QString *errorMessage = nullptr) override;
    QString outputPath() const override { return m_outputPath; }

    // Starts a new segment in the current track (a track without a name when there is none).
    void addTrackSegment();

    double minlat() const { return m_minlat; }
    double minlon() const { return m_minlon; }
    double maxlat() const { return m_maxlat; }
    double maxlon() const { return m_maxlon; }

    // "<display name> <short version>" from the bundle's information entries; the display name is
    // "Trelvane - <web page>" when the bundle has none ("Trelvane" without a web page), and the
    // version is left out when missing.
    static QString creatorText(const QString &webPage);
    // The project's web address from the bundle (kWebPageInfoKey); empty when the build set none.
    static QString webPage();

    // Bytes gathered before they go to the file.
    static constexpr size_t kBufferSize = size_t(1) << 20;

private:
    enum class Sink { Body, HeldWaypoints };

    void appendPoint(
        const char *element, size_t elementLength, const MVTGPSPoint &point, bool isTrackPoint, int indent);
    void appendText(const char *element, size_t elementLength, const QString &text, int indent);
    void closeSegment();
    void closeTrack();
    void updateBounds(const MVTGPSPoint &point);
    // Room for n more bytes at the end of the current sink's buffer.
    char *reserve(size_t n);
    void commit(char *end);
    void flushBody();
    // Appends to the spool; false once anything failed.
    bool write(const char *data, size_t length);
    bool openSpool(size_t reserved);
    void fail(const QString &message, bool creating = false);
    std::string header() const;
    bool finish(QString *message);
    void discardSpool();

    QString m_outputPath;
    QString m_creator;
    QString m_webPage;

    std::unique_ptr<char[]> m_buffer;
    size_t m_used = 0;
    MVTGPXHeldWaypoints m_heldWaypoints; // waypoints inside the open track
    Sink m_sink = Sink::Body;
    Content m_content;
    quint64 m_pointCount = 0;
    bool m_leftOutTrackPoints = false; // points that came and the content left out
    bool m_leftOutWaypoints = false;

    bool m_trackOpen = false;
    bool m_segmentOpen = false;

    double m_minlat = 1.7976931348623157e308;
    double m_minlon = 1.7976931348623157e308;
    double m_maxlat = -1.7976931348623157e308;
    double m_maxlon = -1.7976931348623157e308;

    std::unique_ptr<GPSSpooledOutputFile> m_spool;
    bool m_failed = false;
    bool m_leavesCommit = false;
    bool m_temporary = false;
    std::unique_ptr<GPSStagedOutputFile> m_finished;
    QString m_failure;

    std::optional<bool> m_result;
    std::optional<QString> m_resultMessage;

    MVTGPXTimeFormatter m_timeFormatter;
};
