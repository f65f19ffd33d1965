// A whole Qstarz log read through the GPX writer. The input is the log file; the run must end with
// exactly one report, a written document must be well-formed GPX holding every track point and
// waypoint of the log and only finite numbers, and a failed run must leave no file behind.
//
// Longest input: 4096 bytes (64 records, enough for every record kind in one log).

#include "engine/formats/GPSQStarzReaderDelegate.h"
#include "engine/formats/GPSQStarzReaderOperation.h"
#include "engine/formats/GPSQstarzPointDecoder.h"
#include "engine/formats/GPSQstarzRecord.h"
#include "engine/formats/MVTGPXWriter.h"
#include "fuzz/support/FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QXmlStreamReader>

#include <cmath>

namespace {

// Records what the reader operation reports. The outputs and failures counts let the run be
// checked for exactly one final report, and progressInRange checks that progress never falls and
// never passes 1.
struct Recorder : GPSQStarzReaderDelegate
{
    int outputs = 0;
    int failures = 0;
    QString path;
    double lastProgress = 0;
    bool progressInRange = true;

    void readerOperationProgress(GPSQStarzReaderOperation *, double progress) override
    {
        // Once a progress value is below the one before it or above 1, this stays false for the
        // rest of the run. For example, 0.5 followed by 0.4 sets it false, and a later 0.6 cannot
        // restore it.
        progressInRange = progressInRange && progress >= lastProgress && progress <= 1.0;
        lastProgress = progress;
    }
    void readerOperationDidOutput(GPSQStarzReaderOperation *, const QString &outputPath) override
    {
        ++outputs;
        path = outputPath;
    }
    void readerOperationDidFail(GPSQStarzReaderOperation *, const std::optional<QString> &) override { ++failures; }
};

// What the log should produce, worked out from its records alone, without the writer.
struct Expected
{
    bool readable = true;
    int trackPoints = 0;
    int wayPoints = 0;
};

Expected expectedFor(const QByteArray &log)
{
    Expected expected;
    // A trailing partial record makes the log unreadable, but the whole records before it are
    // still decoded and counted below.
    if (log.size() % GPSQstarzRecord::kSize != 0)
        expected.readable = false;
    for (qsizetype at = 0; at + GPSQstarzRecord::kSize <= log.size(); at += GPSQstarzRecord::kSize) {
        const MVTGPSPoint point = GPSQstarzPointDecoder::readPoint(log.constData() + at);
        // The first record with a nonzero status marks the whole log unreadable and stops the
        // counting there.
        if (point.status() != 0) {
            expected.readable = false;
            break;
        }
        // Types T, S and D count as track points and B counts as a waypoint. Any other type counts
        // as neither.
        if (point.type() == 'T' || point.type() == 'S' || point.type() == 'D')
            ++expected.trackPoints;
        else if (point.type() == 'B')
            ++expected.wayPoints;
    }
    return expected;
}

bool isNumberElement(QStringView name)
{
    // Elements whose text must parse as a finite number.
    for (const char *number : {"ele", "hdop", "vdop", "pdop", "course", "speed", "sat"}) {
        if (name == QLatin1String(number))
            return true;
    }
    return false;
}

void checkDocument(const QString &path, const Expected &expected)
{
    QFile file(path);
    fuzz::check(file.open(QIODevice::ReadOnly), "the document is there");
    QXmlStreamReader xml(&file);
    int trackPoints = 0;
    int wayPoints = 0;
    int tracks = 0;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("trk"))
            ++tracks;
        if (isNumberElement(xml.name())) {
            bool ok = false;
            // readElementText moves past the element's end tag, and the continue skips the point
            // counting, so a number element is never counted as a point.
            const double value = xml.readElementText().toDouble(&ok);
            fuzz::check(ok && std::isfinite(value), "every number element holds a finite number");
            continue;
        }
        const bool track = xml.name() == QLatin1String("trkpt");
        if (!track && xml.name() != QLatin1String("wpt"))
            continue;
        // The point is counted before its coordinates are checked, so a point off the globe fails
        // the globe check instead of going missing from the count.
        ++(track ? trackPoints : wayPoints);
        bool latOk = false;
        bool lonOk = false;
        const double lat = xml.attributes().value(QLatin1String("lat")).toDouble(&latOk);
        const double lon = xml.attributes().value(QLatin1String("lon")).toDouble(&lonOk);
        fuzz::check(latOk && lonOk && std::fabs(lat) <= 90 && std::fabs(lon) <= 180, "every point is on the globe");
    }
    fuzz::check(!xml.hasError(), "the document is well-formed");
    // Exactly one trk element must appear, even when the log has no track points.
    fuzz::check(tracks == 1, "one track per log");
    fuzz::check(trackPoints == expected.trackPoints, "every track point is written");
    fuzz::check(wayPoints == expected.wayPoints, "every waypoint is written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString &folder = fuzz::scratchFolder("fuzz_qstarz_gpx");
    const QString logPath = folder + QStringLiteral("/log.bin");
    const QString gpxPath = folder + QStringLiteral("/log.gpx");
    const QByteArray log = fuzz::bytes(data, size);
    {
        QFile file(logPath);
        // A short write ends the run untested, because the expectation below is computed from
        // every byte of the log.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(log) != log.size())
            return 0;
    }

    Recorder recorder;
    auto operation = std::make_shared<GPSQStarzReaderOperation>(QStringList {logPath},
        std::make_unique<MVTGPXWriter>(gpxPath, QStringLiteral("Trelvane"), QStringLiteral("https://trelvane.org/")));
    operation->setDelegate(&recorder);
    operation->main();
    // The operation and the writer it owns are destroyed before any report or file is checked.
    operation.reset();

    const Expected expected = expectedFor(log);
    fuzz::check(recorder.outputs + recorder.failures == 1, "one report per run");
    fuzz::check(recorder.progressInRange, "progress grows up to 1");
    // A readable log must be written to gpxPath. An unreadable one must fail, and the one-report
    // check above already rules out an output as well.
    if (expected.readable) {
        fuzz::check(recorder.outputs == 1 && recorder.path == gpxPath, "a sound log is written");
        checkDocument(gpxPath, expected);
        // The document is removed so that the listing below finds only the log.
        QFile::remove(gpxPath);
    } else {
        fuzz::check(recorder.failures == 1, "a damaged log fails");
    }
    // Hidden and system files are listed too, so any leftover temporary file fails the check.
    const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    fuzz::check(left == QStringList {QStringLiteral("log.bin")}, "the run leaves no other file behind");
    return 0;
}
