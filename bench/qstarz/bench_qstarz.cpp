// Converts Qstarz logs to GPX through the helper on an event loop, as the application does, and the
// same inputs with GPSBabel's own reader. Prints records per second, peak memory, the throughput ratio
// and the longest stall of a 10 ms main-thread heartbeat during our run.
//
//   bench_qstarz                 generated logs of 10k, 100k and 1M records
//   bench_qstarz --sizes 5000,.. other generated sizes
//   bench_qstarz FILE...         converts the files (output next to each, ".gpx" appended), kept

#include "formats/QstarzRecord.h"

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/formats/GPSQstarzHelper.h"
#include "platform/AppBundle.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {

// Delegate that records how a conversion ended; done is set on output and on failure alike, so the
// wait loop in runOurs ends either way, and a failure without a message still leaves a non-empty
// failure.
struct Waiter : GPSConversionHelperDelegate
{
    bool done = false;
    std::optional<QString> failure;
    void gpsConversionHelperProgress(GPSConversionHelper *, double) override { }
    void gpsConversionHelperDidOutput(GPSConversionHelper *, const QString &) override { done = true; }
    void gpsConversionHelperDidFail(GPSConversionHelper *, const std::optional<QString> &message) override
    {
        done = true;
        failure = message.value_or(QStringLiteral("(no message)"));
    }
};

// Returns the number after "field:" in /proc/self/status, e.g. "VmHWM:   20480 kB" gives 20480; -1
// when the file cannot be opened or the field is absent.
long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Writing "5" to clear_refs resets the process's peak resident size (VmHWM) on Linux, so the peak
// read after a run covers that run and not a larger earlier one; nothing happens if the file
// cannot be opened.
void resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// An empty failure means the run succeeded; on failure the numbers stay zero.
struct Result
{
    double seconds = 0;
    double peakMiB = 0;
    double longestStallMs = 0;
    QString failure;
};

// Runs one conversion the way the application does, on this thread's event loop. A 10 ms timer
// measures the gap between its ticks; a gap well above 10 ms means the main thread was blocked
// that long.
Result runOurs(const QStringList &inputs, const QString &output)
{
    Result result;
    resetPeakMemory();
    Waiter waiter;
    GPSQstarzHelper helper;
    helper.setDelegate(&waiter);

    QElapsedTimer beat;
    qint64 longest = 0;
    QTimer heartbeat;
    heartbeat.setInterval(10);
    // Each tick takes the time since the previous tick (or since the start), then starts the next
    // interval.
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        longest = std::max(longest, beat.nsecsElapsed());
        beat.restart();
    });

    QElapsedTimer clock;
    clock.start();
    // The beat clock starts with the run, so a stall before the first tick is counted too.
    beat.start();
    heartbeat.start();
    QString message;
    // A false return means the conversion never started; the result keeps zero seconds and carries
    // the message.
    if (!helper.processFormat(
            QStringLiteral("qstarz-bin"), inputs, std::nullopt, QStringLiteral("gpx"), output, &message)) {
        result.failure = message;
        return result;
    }
    // WaitForMoreEvents blocks until an event arrives instead of spinning; the delegate callbacks
    // that set done are delivered from inside this call.
    while (!waiter.done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    result.seconds = clock.nsecsElapsed() / 1e9;
    heartbeat.stop();
    // Closes the interval after the last tick, so a stall at the end of the run still counts.
    longest = std::max(longest, beat.nsecsElapsed());
    result.longestStallMs = longest / 1e6;
    result.peakMiB = statusKiB("VmHWM") / 1024.0;
    if (waiter.failure)
        result.failure = *waiter.failure;
    return result;
}

// Runs GPSBabel's own Qstarz reader as a separate process; the bundled binary is preferred,
// /usr/bin/gpsbabel otherwise.
Result runGpsbabel(const QString &input, const QString &output)
{
    Result result;
    const QString gpsbabel = AppBundle::pathForAuxiliaryExecutable(QStringLiteral("gpsbabel/bin/gpsbabel"))
                                 .value_or(QStringLiteral("/usr/bin/gpsbabel"));
    QElapsedTimer clock;
    clock.start();
    QProcess babel;
    babel.start(gpsbabel, {"-i", "qstarz_bl-1000", "-f", input, "-o", "gpx", "-F", output});
    if (!babel.waitForFinished(-1) || babel.exitCode() != 0) {
        result.failure = QString::fromUtf8(babel.readAllStandardError());
        return result;
    }
    result.seconds = clock.nsecsElapsed() / 1e9;
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage); // the largest child so far: the runs grow
    result.peakMiB = usage.ru_maxrss / 1024.0;
    return result;
}

// Writes the log in chunks of up to 10000 records, each numbered on from the last: 25000 records
// give chunks of 10000 from 1, 10000 from 10001 and 5000 from 20001. Zero records leave an empty
// file and return true.
bool generate(const QString &path, int records)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (int done = 0; done < records; done += 10000) {
        const QByteArray chunk = generatedQstarzLog(std::min(10000, records - done), done + 1);
        if (file.write(chunk) != chunk.size())
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QList<int> sizes = {10000, 100000, 1000000};
    // --sizes is only recognized as the sole option with one value; an entry that is not a number
    // becomes 0.
    if (args.size() == 2 && args[0] == QLatin1String("--sizes")) {
        sizes.clear();
        for (const QString &s : args[1].split(','))
            sizes << s.toInt();
        args.clear();
    }

    // Each named file is converted on its own and its output kept; the record count comes from the
    // file size, so a trailing partial record shows as a fraction.
    if (!args.isEmpty()) {
        for (const QString &input : args) {
            const QString output = input + QStringLiteral(".gpx");
            const Result ours = runOurs({input}, output);
            const double records = QFileInfo(input).size() / double(GPSQstarzRecord::kSize);
            if (!ours.failure.isEmpty()) {
                std::printf("%s: failed: %s\n", qPrintable(input), qPrintable(ours.failure));
                continue;
            }
            std::printf("%s: %.0f records in %.3f s (%.0f records/s), peak %.1f MiB, longest stall %.1f ms -> %s\n",
                qPrintable(input), records, ours.seconds, records / ours.seconds, ours.peakMiB, ours.longestStallMs,
                qPrintable(output));
        }
        return 0;
    }

    QTemporaryDir dir;
    std::printf("%9s | %8s %12s %9s %9s | %8s %12s %9s | %6s\n", "records", "ours s", "records/s", "peak MiB",
        "stall ms", "babel s", "records/s", "peak MiB", "ratio");
    for (int records : sizes) {
        const QString input = dir.filePath(QStringLiteral("log%1.BIN").arg(records));
        if (!generate(input, records)) {
            std::printf("cannot write %s\n", qPrintable(input));
            return 1;
        }
        const Result ours = runOurs({input}, dir.filePath(QStringLiteral("ours%1.gpx").arg(records)));
        const Result babel = runGpsbabel(input, dir.filePath(QStringLiteral("babel%1.gpx").arg(records)));
        if (!ours.failure.isEmpty() || !babel.failure.isEmpty()) {
            std::printf("%9d failed: %s %s\n", records, qPrintable(ours.failure), qPrintable(babel.failure));
            return 1;
        }
        // The ratio is GPSBabel's time over ours: 2.0 s against 1.0 s prints 2.0, so above 1 means
        // our reader was faster.
        std::printf("%9d | %8.3f %12.0f %9.1f %9.1f | %8.3f %12.0f %9.1f | %6.1f\n", records, ours.seconds,
            records / ours.seconds, ours.peakMiB, ours.longestStallMs, babel.seconds, records / babel.seconds,
            babel.peakMiB, babel.seconds / ours.seconds);
        // Each size's files are removed before the next size is generated, so the large logs do
        // not pile up in the folder.
        QFile::remove(dir.filePath(QStringLiteral("ours%1.gpx").arg(records)));
        QFile::remove(dir.filePath(QStringLiteral("babel%1.gpx").arg(records)));
        QFile::remove(input);
    }
    return 0;
}
