#pragma once

#include "engine/formats/MVTGPSPoint.h"

#include <QByteArray>
#include <QString>

// What the records of a Qstarz binary log mean (GPSQstarzRecord gives their fields): one record
// decoded into a point, with the first reason it is bad, and the content test that tells a Qstarz
// log from other files with the extension "bin". The reader (GPSQStarzReaderOperation) decodes
// with it; the conversion helper offers both to the format detection.
class GPSQstarzPointDecoder
{
public:
    // Decodes one record (GPSQstarzRecord::kSize bytes). Always gives a point; its status is -1 and
    // errorMessage (when given) holds the first error when the record is bad, else status 0 and a
    // null message.
    static MVTGPSPoint readPoint(const char *record, QString *errorMessage = nullptr);
    // The same for a byte array; one of any other length is a bad record ("Unexpected end of file").
    static MVTGPSPoint readPoint(const QByteArray &record, QString *errorMessage = nullptr);

    // True when the file opens, its first records (up to 10) all decode, at least one of them is a
    // track point or waypoint, and no partial record ends it within those records.
    static bool isFileSupported(const QString &path);
    // The same test on the first bytes of a file (at most 640 are looked at).
    static bool isDataSupported(const char *data, qint64 length);
};
