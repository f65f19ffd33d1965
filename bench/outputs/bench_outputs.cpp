// What making an output durable costs, and what the output pipe costs beside GPSBabel writing the
// file itself.
//
//   bench_outputs                 both parts, 1,000,000 points for the sync, 100,000 and 1,000,000
//                                 points through the pipe
//   bench_outputs --runs 5        best of 5 runs (3 without)
//   bench_outputs --points 200000 the pipe's comparison at another size only
//
// The sync: a conversion of a million points, the Qstarz reader's GPX (our writer) and GPSBabel's GPX
// and NMEA (through the pipe), each onto an existing file; the time from the staged file's sync to the
// report of the finished run (sync, rename and the folder's sync) beside the whole run's time.
//
// The pipe: GPSBabel converting a GPX into NMEA and KML, once run by the conversion helper (through
// the output pipe into a staged file, checked and synced), once by itself writing the file; the
// helper's time less its sync, and the ratio of the two.

#include "bench/support/BenchSupport.h"
#include "formats/QstarzRecord.h"

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/formats/GPSQstarzHelper.h"
#include "engine/helpers/GPSBabelCommand.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "engine/helpers/GPSBabelHelper.h"
#include "platform/AppBundle.h"
#include "platform/FileStaging.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

struct Waiter : GPSConversionHelperDelegate
{
    bool done = false;
    QString failure;
    void gpsConversionHelperProgress(GPSConversionHelper *, double) override { }
    void gpsConversionHelperDidOutput(GPSConversionHelper *, const QString &) override { done = true; }
    void gpsConversionHelperDidFail(GPSConversionHelper *, const std::optional<QString> &message) override
    {
        done = true;
        failure = message.value_or(QStringLiteral("(no message)"));
    }
};

QElapsedTimer g_clock;
qint64 g_syncStarted = -1; // nanoseconds on g_clock of the last sync's start

struct Timing
{
    double total = 0; // seconds
    double sync = 0; // from the sync to the report
};

// One helper run to its end; absent on failure (printed).
std::optional<Timing> run(GPSConversionHelper &helper, const QString &format, const QString &input,
    const QString &outFormat, const QString &output)
{
    Waiter waiter;
    helper.setDelegate(&waiter);
    QString failure;
    g_syncStarted = -1;
    const qint64 start = g_clock.nsecsElapsed();
    if (!helper.processFormat(format, {input}, std::nullopt, outFormat, output, &failure)) {
        std::printf("not started: %s\n", qPrintable(failure));
        return std::nullopt;
    }
    while (!waiter.done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 end = g_clock.nsecsElapsed();
    if (!waiter.failure.isEmpty()) {
        std::printf("failed: %s\n", qPrintable(waiter.failure));
        return std::nullopt;
    }
    return Timing {(end - start) / 1e9, g_syncStarted < 0 ? 0.0 : (end - g_syncStarted) / 1e9};
}

std::optional<Timing> best(int runs, const std::function<std::optional<Timing>()> &step)
{
    std::optional<Timing> fastest;
    for (int i = 0; i < runs; ++i) {
        const std::optional<Timing> t = step();
        if (!t)
            return std::nullopt;
        if (!fastest || t->total < fastest->total)
            fastest = t;
    }
    return fastest;
}

bool writeGpx(const QString &path, int points)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("<?xml version=\"1.0\"?>\n<gpx version=\"1.0\" creator=\"bench\"><trk><trkseg>\n");
    QByteArray block;
    for (int i = 0; i < points; ++i) {
        block += QStringLiteral("<trkpt lat=\"%1\" lon=\"%2\"><ele>%3</ele><time>2020-01-01T10:%4:%5Z</time></trkpt>\n")
                     .arg(47 + (i % 100000) * 1e-5, 0, 'f', 6)
                     .arg(8 + (i % 100000) * 1e-5, 0, 'f', 6)
                     .arg(400 + i % 100)
                     .arg((i / 60) % 60, 2, 10, QLatin1Char('0'))
                     .arg(i % 60, 2, 10, QLatin1Char('0'))
                     .toLatin1();
        if (block.size() > (1 << 20)) {
            file.write(block);
            block.clear();
        }
    }
    file.write(block);
    file.write("</trkseg></trk></gpx>\n");
    return file.error() == QFileDevice::NoError;
}

bool writeExisting(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("the user's file\n") > 0;
}

void syncPart(const QTemporaryDir &dir, int runs)
{
    constexpr int kPoints = 1000000;
    std::printf("\nThe sync before the rename, %d points onto an existing file (best of %d):\n", kPoints, runs);
    std::printf("%-24s %10s %10s %12s %8s\n", "output", "run s", "sync s", "output MB", "share");
    const QString log = dir.filePath(QStringLiteral("million.BIN"));
    QFile file(log);
    if (!file.open(QIODevice::WriteOnly))
        return;
    for (int done = 0; done < kPoints; done += 10000)
        file.write(generatedQstarzLog(10000, done + 1));
    file.close();
    const QString gpx = dir.filePath(QStringLiteral("million.gpx"));
    if (!writeGpx(gpx, kPoints))
        return;
    struct Road
    {
        const char *name;
        QString format;
        QString input;
        QString outFormat;
    };
    const Road roads[] = {{"Qstarz reader, GPX", GPSQstarzHelper::kInputFormat, log, QStringLiteral("gpx")},
        {"GPSBabel, GPX", QStringLiteral("gpx"), gpx, QStringLiteral("gpx")},
        {"GPSBabel, NMEA", QStringLiteral("gpx"), gpx, QStringLiteral("nmea")}};
    for (const Road &road : roads) {
        const QString out = dir.filePath(QStringLiteral("out.") + road.outFormat);
        const std::optional<Timing> t = best(runs, [&]() -> std::optional<Timing> {
            if (!writeExisting(out))
                return std::nullopt;
            if (road.format == GPSQstarzHelper::kInputFormat) {
                GPSQstarzHelper reader;
                reader.setFinalOutputFormat(road.outFormat);
                return run(reader, road.format, road.input, road.outFormat, out);
            }
            GPSBabelConversionHelper babel;
            return run(babel, road.format, road.input, road.outFormat, out);
        });
        if (!t)
            continue;
        std::printf("%-24s %10.3f %10.3f %12.1f %7.1f%%\n", road.name, t->total, t->sync, QFile(out).size() / 1e6,
            100.0 * t->sync / t->total);
    }
}

// GPSBabel writing the file itself; seconds, or a negative number on failure.
double babelAlone(const QString &input, const QString &outFormat, const QString &output)
{
    QElapsedTimer timer;
    timer.start();
    QProcess babel;
    // The helper's command line, but for the output.
    babel.start(GPSBabelHelper::converterPath(),
        GPSBabelCommand::leadingOptions(outFormat)
            + QStringList {"-t", "-w", "-i", "gpx", "-f", input, "-o", outFormat, "-F", output});
    if (!babel.waitForFinished(-1) || babel.exitCode() != 0)
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

void pipePart(const QTemporaryDir &dir, const QList<int> &sizes, int runs)
{
    std::printf("\nThe output pipe beside GPSBabel writing the file itself (best of %d):\n", runs);
    std::printf("%9s %-6s %10s %10s %10s %10s %7s\n", "points", "format", "alone s", "helper s", "sync s", "less sync",
        "ratio");
    for (const int points : sizes) {
        const QString input = dir.filePath(QStringLiteral("pipe%1.gpx").arg(points));
        if (!writeGpx(input, points))
            return;
        for (const QString &outFormat : {QStringLiteral("nmea"), QStringLiteral("kml")}) {
            const QString out = dir.filePath(QStringLiteral("pipe.") + outFormat);
            double alone = std::numeric_limits<double>::max();
            for (int i = 0; i < runs; ++i) {
                QFile::remove(out);
                const double t = babelAlone(input, outFormat, out);
                if (t < 0)
                    return;
                alone = std::min(alone, t);
            }
            double lessSync = std::numeric_limits<double>::max();
            Timing chosen;
            for (int i = 0; i < runs; ++i) {
                QFile::remove(out);
                GPSBabelConversionHelper helper;
                const std::optional<Timing> t = run(helper, QStringLiteral("gpx"), input, outFormat, out);
                if (!t)
                    return;
                if (t->total - t->sync < lessSync) {
                    lessSync = t->total - t->sync;
                    chosen = *t;
                }
            }
            std::printf("%9d %-6s %10.3f %10.3f %10.3f %10.3f %6.2fx\n", points, qPrintable(outFormat), alone,
                chosen.total, chosen.sync, lessSync, lessSync / alone);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!AppBundle::pathForAuxiliaryExecutable(GPSBabelHelper::kConverterExecutable))
        AppBundle::setBundlePath(QStringLiteral(TRELVANE_STAGED_BUNDLE));
    const QStringList args = app.arguments().mid(1);
    const int runs = bench::option(args, QStringLiteral("--runs"), 3);
    const int points = bench::option(args, QStringLiteral("--points"), 0);
    g_clock.start();
    // The first sync of a run is its output's (the list of staged files may be saved after it).
    FileStaging::setSyncObserver([](int) {
        if (g_syncStarted < 0)
            g_syncStarted = g_clock.nsecsElapsed();
    });
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    std::printf("Folder: %s\n", qPrintable(dir.path()));
    if (points == 0)
        syncPart(dir, runs);
    pipePart(dir, points > 0 ? QList<int> {points} : QList<int> {100000, 1000000}, runs);
    return 0;
}
