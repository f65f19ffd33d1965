// Format detection on arbitrary file contents, under every extension whose rules read the content.
// A "bin" file found to be neither a Qstarz nor an iTrackU log gives nothing.

#include "engine/formats/TrackFileFormat.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString base = QStringLiteral("%1/fuzz_format_detection.%2")
                                    .arg(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                                    .arg(QCoreApplication::applicationPid());
    for (const char *extension : {"bin", "csv", "log", "nmea", "txt"}) {
        const QString path = base + QLatin1Char('.') + QLatin1String(extension);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
        file.close();
        const std::optional<QString> format = TrackFileFormat::formatFromFile(path);
        // Only the text rule of "txt" and the iTrackU content test of "bin" may find nothing; the
        // others always answer.
        if (!format && QLatin1String(extension) != QLatin1String("txt")
            && QLatin1String(extension) != QLatin1String("bin"))
            std::abort();
    }
    return 0;
}
