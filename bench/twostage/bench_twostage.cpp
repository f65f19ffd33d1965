// The whole road of a Qstarz conversion as the convert page runs it: our reader and GPX writer, then,
// for KML and NMEA, GPSBabel from that GPX (without the acceleration extension, which those formats
// cannot carry) to the user's format; GPX output is written by our writer alone. Beside it the road
// with the extension kept and a GPSBabel stage for every format ("full"), and GPSBabel reading the
// same log by itself ("-i qstarz_bl-1000"). Prints the time of each, peak memory (our process, and
// the largest GPSBabel run, from getrusage of the children) and the ratios against GPSBabel alone.
//
//   bench_twostage                  generated logs of 10k, 100k and 300k records, to GPX, KML and NMEA
//   bench_twostage --sizes 5000,..  other generated sizes
//   bench_twostage --no-full        leaves out the road with the extension (slow at a million records)
//
// Each measurement runs in a fresh process of this program, so that peak figures are its own.

#include "formats/QstarzRecord.h"

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/formats/GPSQstarzHelper.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "engine/helpers/GPSBabelHelper.h"
#include "platform/AppBundle.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

namespace {

// Waits for a helper's end and keeps the longest time without a progress report (from the start,
// between reports, and from the last one to the end): how long a progress bar would stand still.
struct Waiter : GPSConversionHelperDelegate
{
    bool done = false;
    QString failure;
    QElapsedTimer sinceReport;
    double longestSilence = 0;
    Waiter() { sinceReport.start(); }
    void heard()
    {
        longestSilence = std::max(longestSilence, sinceReport.nsecsElapsed() / 1e9);
        sinceReport.restart();
    }
    void gpsConversionHelperProgress(GPSConversionHelper *, double) override { heard(); }
    void gpsConversionHelperDidOutput(GPSConversionHelper *, const QString &) override
    {
        heard();
        done = true;
    }
    void gpsConversionHelperDidFail(GPSConversionHelper *, const std::optional<QString> &message) override
    {
        heard();
        done = true;
        failure = message.value_or(QStringLiteral("(no message)"));
    }
};

double longestSilence = 0;

double ownPeakMiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

double childPeakMiB()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss / 1024.0;
}

// Runs one helper to its end on the event loop; false with the message on failure.
bool run(GPSConversionHelper &helper, const QString &format, const QString &input, const QString &outFormat,
    const QString &output, QString *failure)
{
    Waiter waiter;
    helper.setDelegate(&waiter);
    const QStringList dataTypes {QStringLiteral("t"), QStringLiteral("w")};
    if (!helper.processFormat(format, {input}, dataTypes, outFormat, output, failure))
        return false;
    while (!waiter.done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    *failure = waiter.failure;
    longestSilence = std::max(longestSilence, waiter.longestSilence);
    return waiter.failure.isEmpty();
}

// One measurement, in this process: "<seconds> <first stage s> <own MiB> <GPSBabel MiB> <silence s>".
int measure(const QString &road, const QString &outFormat, const QString &givenInput, const QString &givenOutput)
{
    const QString input = QFileInfo(givenInput).absoluteFilePath();
    const QString output = QFileInfo(givenOutput).absoluteFilePath();
    QElapsedTimer clock;
    clock.start();
    double firstStage = 0;
    QString failure;
    if (road == QLatin1String("ours") || road == QLatin1String("full")) {
        GPSQstarzHelper reader;
        // As the convert page runs it; "full" as it ran before: every point's acceleration in the
        // GPX and GPSBabel copying it for every format.
        if (road == QLatin1String("ours"))
            reader.setFinalOutputFormat(outFormat);
        const bool direct = road == QLatin1String("ours") && reader.writesFinalOutput(outFormat);
        const QString gpx = direct ? output : output + QStringLiteral(".stage.gpx");
        if (!run(reader, QStringLiteral("qstarz-bin"), input, QStringLiteral("gpx"), gpx, &failure)) {
            std::printf("failed %s\n", qPrintable(failure));
            return 1;
        }
        firstStage = clock.nsecsElapsed() / 1e9;
        if (!direct) {
            GPSBabelConversionHelper babel;
            const bool ok = run(babel, QStringLiteral("gpx"), gpx, outFormat, output, &failure);
            QFile::remove(gpx);
            if (!ok) {
                std::printf("failed %s\n", qPrintable(failure));
                return 1;
            }
        }
    } else {
        QProcess babel;
        babel.start(GPSBabelHelper::converterPath(),
            {"-p", "/dev/null", "-i", "qstarz_bl-1000", "-f", input, "-o", outFormat, "-F", output});
        if (!babel.waitForFinished(-1) || babel.exitCode() != 0) {
            std::printf("failed %s\n", babel.readAllStandardError().constData());
            return 1;
        }
    }
    std::printf("%.3f %.3f %.1f %.1f %.3f\n", clock.nsecsElapsed() / 1e9, firstStage, ownPeakMiB(), childPeakMiB(),
        longestSilence);
    return 0;
}

struct Figures
{
    double seconds = 0;
    double firstStage = 0;
    double ownMiB = 0;
    double babelMiB = 0;
    double silence = 0;
};

std::optional<Figures> measureApart(
    const QString &road, const QString &outFormat, const QString &input, const QString &output)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {"--measure", road, outFormat, input, output});
    if (!child.waitForFinished(-1))
        return std::nullopt;
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    QFile::remove(output);
    if (child.exitCode() != 0 || fields.size() != 5) {
        std::printf("%s %s failed: %s\n", qPrintable(road), qPrintable(outFormat), fields.join(' ').constData());
        return std::nullopt;
    }
    return Figures {
        fields[0].toDouble(), fields[1].toDouble(), fields[2].toDouble(), fields[3].toDouble(), fields[4].toDouble()};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!AppBundle::pathForAuxiliaryExecutable(GPSBabelHelper::kConverterExecutable))
        AppBundle::setBundlePath(QStringLiteral(TRELVANE_STAGED_BUNDLE));
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 5 && args[0] == QLatin1String("--measure"))
        return measure(args[1], args[2], args[3], args[4]);

    QList<int> sizes = {10000, 100000, 300000};
    const qsizetype sizesAt = args.indexOf(QStringLiteral("--sizes"));
    if (sizesAt >= 0 && sizesAt + 1 < args.size()) {
        sizes.clear();
        for (const QString &s : args[sizesAt + 1].split(','))
            sizes << s.toInt();
    }
    QStringList roads = {QStringLiteral("ours"), QStringLiteral("full")};
    if (args.contains(QStringLiteral("--no-full")))
        roads.removeLast();

    QTemporaryDir dir;
    std::printf("%8s %-12s %-4s | %8s %8s %8s %9s %7s | %8s %9s | %6s %6s\n", "records", "format", "road", "total s",
        "reader", "babel", "peak MiB", "still s", "alone s", "peak MiB", "time", "peak");
    for (int records : sizes) {
        const QString input = dir.filePath(QStringLiteral("log%1.BIN").arg(records));
        QFile file(input);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        for (int done = 0; done < records; done += 10000) {
            const QByteArray chunk = generatedQstarzLog(std::min(10000, records - done), done + 1);
            file.write(chunk);
        }
        file.close();
        for (const QString &outFormat :
            {QStringLiteral("gpx"), QStringLiteral("kml,units=m"), QStringLiteral("nmea")}) {
            const QString output = dir.filePath(QStringLiteral("out.") + outFormat.section(QLatin1Char(','), 0, 0));
            const auto alone = measureApart(QStringLiteral("alone"), outFormat, input, output);
            if (!alone)
                return 1;
            for (const QString &road : roads) {
                const auto ours = measureApart(road, outFormat, input, output);
                if (!ours)
                    return 1;
                // The peak ratio compares the GPSBabel stage with GPSBabel alone, or, on a road
                // without a GPSBabel stage, our process.
                const double peak = ours->babelMiB > 0 ? ours->babelMiB : ours->ownMiB;
                std::printf("%8d %-12s %-4s | %8.3f %8.3f %8.3f %4.0f/%-4.0f %7.2f | %8.3f %9.0f | %6.2f %6.2f\n",
                    records, qPrintable(outFormat), qPrintable(road), ours->seconds, ours->firstStage,
                    ours->seconds - ours->firstStage, ours->ownMiB, ours->babelMiB, ours->silence, alone->seconds,
                    alone->babelMiB, ours->seconds / alone->seconds, peak / alone->babelMiB);
                std::fflush(stdout);
            }
        }
        QFile::remove(input);
    }
    std::printf("peak MiB of a road: this process / the GPSBabel stage (0: none); still: the longest time without "
                "a progress report; time and peak: the road / GPSBabel alone (peak: the GPSBabel stage, or this "
                "process without one)\n");
    return 0;
}
