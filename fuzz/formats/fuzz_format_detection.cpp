// Format detection on arbitrary file contents, under every extension whose rules read the content.
// A "bin" file found to be neither a Qstarz nor an iTrackU log gives nothing, and so does a "log" or
// "nmea" file whose first lines hold no NMEA sentence.
//
// Longest input: 4096 bytes.

#include "engine/formats/TrackFileFormat.h"
#include "fuzz/support/FuzzSupport.h"

#include <QFile>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString base = fuzz::scratchFolder("fuzz_format_detection") + QStringLiteral("/input");
    for (const char *extension : {"bin", "csv", "log", "nmea", "txt"}) {
        const QString path = base + QLatin1Char('.') + QLatin1String(extension);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(fuzz::bytes(data, size));
        file.close();
        const std::optional<QString> format = TrackFileFormat::formatFromFile(path);
        // Only "csv" always answers (unicsv at the least).
        const QLatin1String kind(extension);
        fuzz::check(format || kind != QLatin1String("csv"), "the csv rule gave no format");
    }
    return 0;
}
