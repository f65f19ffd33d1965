#pragma once

#include <QByteArrayView>
#include <QString>

// Whether a track file that a converter says it wrote is really there: the file exists, it is
// complete (GPX and KML end with their closing root element, NMEA with a line end) and it holds at
// least one point (GPX: a wpt, trkpt or rtept; KML: coordinates; NMEA: a sentence).
//
// GPSBabel exits with status 0 when it found nothing to read and when the disk filled up under it, so
// its status alone says neither. The check reads the file's last few kilobytes and scans it from the
// start in small blocks until it meets the first point; it never holds the file in memory.
class GPSOutputFileCheck
{
public:
    enum class Result {
        Complete,
        NoPoints, // complete, but nothing in it
        Incomplete, // missing, unreadable or cut off
    };

    // outFormat is the converter's output format ("gpx", "kml,units=m", "nmea"); the part before the
    // first comma names the format. A format the check does not know passes when the file exists
    // and is not empty.
    static Result check(const QString &path, const QString &outFormat);

    // check() as a message a person understands, null when the file is complete. A file that could
    // not be written completely carries the file system's reason when there is one (a full disk,
    // a read-only file system).
    static QString failureMessage(const QString &path, const QString &outFormat);

    // Whether the last bytes of an XML document end with the closing tag of its root element
    // rootName ("</gpx>", also with a namespace prefix as in "</g:gpx>"), white space after it allowed.
    static bool endsWithRootClose(QByteArrayView tail, QByteArrayView rootName);

    static QString noPointsText();
    static QString incompleteText();
};
