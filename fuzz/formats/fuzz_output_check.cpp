// The output check on arbitrary file contents, as GPX, KML and NMEA: it always answers, and a file
// it finds complete keeps that answer when more copies of its own content follow (a point on the
// globe stays one, whatever comes after).
//
// Longest input: 8192 bytes (a few points, and marks split by their length).

#include "engine/formats/GPSOutputFileCheck.h"
#include "fuzz/support/FuzzSupport.h"

#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = fuzz::scratchFolder("fuzz_output_check") + QStringLiteral("/out");
    const QByteArray contents = fuzz::bytes(data, size);
    for (const char *format : {"gpx", "kml,units=m", "nmea"}) {
        for (int copies = 1; copies <= 2; ++copies) {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return 0;
            file.write(contents.repeated(copies));
            file.close();
            const auto result = GPSOutputFileCheck::check(path, QString::fromLatin1(format));
            fuzz::check(result == GPSOutputFileCheck::Result::Complete || result == GPSOutputFileCheck::Result::NoPoints
                    || result == GPSOutputFileCheck::Result::Incomplete
                    || result == GPSOutputFileCheck::Result::OutOfRange
                    || result == GPSOutputFileCheck::Result::BrokenSentence,
                "the check answers one of its results");
            static GPSOutputFileCheck::Result first;
            if (copies == 1)
                first = result;
            else if (first == GPSOutputFileCheck::Result::Complete)
                fuzz::check(result == GPSOutputFileCheck::Result::Complete, "a complete file stays complete");
        }
    }
    return 0;
}
