#pragma once

#include <QByteArrayView>
#include <QString>

// Whether a track file that a converter says it wrote is really there: the file exists, it is
// complete (GPX and KML end with their closing root element, NMEA with a line end) and it holds at
// least one point (GPX: a wpt, trkpt or rtept; KML: coordinates; NMEA: a sentence) at a position on
// the globe: a file whose points all lie beyond ±90° latitude or ±180° longitude was read in a format
// its input is not in. Every line of an NMEA file must be one whole sentence: "$", printable ASCII
// without "$" and "*", "*" and the two hex digits of its checksum, at most 512 bytes; a reader skips
// any other line, and a waypoint sentence split over two lines loses the waypoint.
//
// GPSBabel exits with status 0 when it found nothing to read and when the disk filled up under it, so
// its status alone says neither. The check reads the file's last few kilobytes and scans it from the
// start in small blocks until it meets the first point on the globe (or a thousand beyond it), an
// NMEA file to its end; it never holds the file in memory. A point whose position it does not read (an NMEA sentence
// without one) counts as on the globe unless others lie beyond it.
class GPSOutputFileCheck
{
public:
    enum class Result {
        Complete,
        NoPoints, // complete, but nothing in it
        Incomplete, // missing, unreadable or cut off
        OutOfRange, // complete, but no point lies on the globe
        BrokenSentence, // NMEA: a line that is not one whole sentence with a right checksum
    };

    // outFormat is the converter's output format ("gpx", "kml,units=m", "nmea"); the part before the
    // first comma names the format. A format the check does not know passes when the file exists
    // and is not empty.
    static Result check(const QString &path, const QString &outFormat);

    // check() as a message a person understands, null when the file is complete. A file that could
    // not be written completely carries the file system's reason when there is one (a full disk,
    // a read-only file system). inputName names what was read, for a file without valid positions
    // ("the format …"); without it, the message speaks of the downloaded log. outputPath, when given,
    // is the file the reason names ("“<outputPath>”: No space left on device"): the file path stands
    // for, where path is a staged file.
    static QString failureMessage(
        const QString &path, const QString &outFormat, const QString &inputName = {}, const QString &outputPath = {});

    // Whether the last bytes of an XML document end with the closing tag of its root element
    // rootName ("</gpx>", also with a namespace prefix as in "</g:gpx>"), white space after it allowed.
    static bool endsWithRootClose(QByteArrayView tail, QByteArrayView rootName);

    static QString noPointsText();
    // For a run whose data types left out all the input held: "The input files hold only tracks;
    // the chosen data types leave them out." (tracks, waypoints, or both named).
    static QString leftOutByDataTypesText(bool tracks, bool waypoints);
    static QString incompleteText();
    static QString outOfRangeText(const QString &inputName);
    // line counts from 1; waypoint, when not empty, names the waypoint of a broken waypoint sentence.
    static QString brokenSentenceText(qint64 line, const QString &waypoint);

    // The NMEA check fed with the file's bytes as they come, in pieces of any length: the same
    // judgement as check() in the same pass that writes or mends the file
    // (GPSNMEASentenceRepair::repairFile). Holds at most the longest line judged; takes no memory
    // per line.
    class NmeaScan
    {
    public:
        NmeaScan();
        ~NmeaScan();
        NmeaScan(const NmeaScan &) = delete;
        NmeaScan &operator=(const NmeaScan &) = delete;
        void add(QByteArrayView bytes);
        // After the last byte: the result for the whole file.
        Result result();
        // failureMessage() for the file at path that was fed here whole.
        QString failureMessage(const QString &path, const QString &inputName = {}, const QString &outputPath = {});

    private:
        struct State;
        State *m_state;
    };
};
