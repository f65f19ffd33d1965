// The window during a conversion of a large Qstarz log, as a person sees it: the convert page runs in
// a real window (run it under Xvfb: xvfb-run -a -s "-screen 0 1280x1024x24" bench_saving), and
//
// - the longest main-thread stall: how late a repeating 20 ms timer of the main thread came, over
//   the whole run and over its end (from the page showing that it saves, or from the bar's last
//   determinate report when it shows none, to the outcome);
// - the longest still bar: the bar's pixels read back from the display server every 50 ms; the
//   longest time they did not change while the run went on.
//
//   bench_saving                     1,000,000 records to GPX, KML and NMEA, ordinary disk and slow disk
//   bench_saving --records 200000    another size
//   bench_saving --case gpx          one output format only (gpx, kml, nmea)
//   bench_saving --slow-only / --ordinary-only
//
// The slow disk is the SlowSync preload library (tests/support/SlowSync.cpp) holding every sync to
// what a disk writing 20 MB/s takes for the bytes written since the file's last sync; each slow case
// runs in a fresh process of this program with the library preloaded. (A cgroup write limit does
// not hold buffered writes back on this kernel's cgroup v1 block controller.)

#include "formats/QstarzRecord.h"
#include "support/SheetRunHarness.h"

#include "app/sheets/TRVConvertSheetViewController.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSOutputFinisher.h"
#include "engine/GPSStagedFileRecord.h"
#include "engine/helpers/GPSBabelCommand.h"
#include "platform/AppBundle.h"
#include "platform/Workspace.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

constexpr qint64 kSlowBytesPerSecond = 20LL * 1000 * 1000;

struct Figures
{
    bool succeeded = false;
    double seconds = 0;
    qint64 longestStallMs = 0;
    qint64 endStallMs = 0;
    qint64 longestStillMs = 0;
    double stillAt = 0; // seconds into the run where the longest still bar began
    QString stillState; // the page's bar and subtitle then, and at its end
};

QString stateOf(TRVConvertSheetViewController *page)
{
    return QStringLiteral("%1 %2/%3 \"%4\"")
        .arg(page->isProgressIndeterminate() ? QStringLiteral("busy") : QStringLiteral("bar"))
        .arg(page->progressValue(), 0, 'f', 4)
        .arg(page->progressMaximum())
        .arg(page->subTitleField() ? page->subTitleField()->text() : QString());
}

QImage barPixels(QProgressBar *bar)
{
    QWidget *window = bar->window();
    QScreen *screen = window->screen();
    if (!screen || !window->windowHandle())
        return {};
    const QPoint at = bar->mapTo(window, QPoint(0, 0));
    return screen->grabWindow(window->winId(), at.x(), at.y(), bar->width(), bar->height()).toImage();
}

Figures run(const QString &log, const QString &outFormat, const QString &out)
{
    Figures figures;
    auto *master = makeShownMasterWindow();
    SheetOutcome outcome;
    Workspace::setRevealer([](const QString &, const QString &) {});
    auto pageOwner = std::make_unique<TRVConvertSheetViewController>();
    pageOwner->setInputFormat(QStringLiteral("qstarz-bin"));
    pageOwner->setInputFilePaths({log});
    pageOwner->setOutputFormat(outFormat);
    pageOwner->setOutputFilePath(out);
    // Alive until the sheet has ended, which the outcome tells first.
    TRVConvertSheetViewController *page = beginRecordedSheet(master, std::move(pageOwner), &outcome);

    QElapsedTimer clock;
    clock.start();
    QElapsedTimer tick;
    tick.start();
    qint64 endFrom = -1; // ms on clock where the end began
    QTimer stall;
    stall.setTimerType(Qt::PreciseTimer);
    stall.setInterval(20);
    QObject::connect(&stall, &QTimer::timeout, [&] {
        const qint64 late = tick.restart() - 20;
        figures.longestStallMs = std::max(figures.longestStallMs, late);
        if (endFrom >= 0)
            figures.endStallMs = std::max(figures.endStallMs, late);
        if (endFrom < 0 && outcome.code < 0 && page->isSaving())
            endFrom = clock.elapsed();
    });
    stall.start();

    QImage last;
    qint64 stillSince = -1;
    QString stateSince;
    QTimer sampler;
    sampler.setTimerType(Qt::PreciseTimer);
    sampler.setInterval(50);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        QProgressBar *bar = outcome.code < 0 ? page->progressBar() : nullptr;
        if (!bar || !bar->isVisible())
            return;
        const QImage now = barPixels(bar);
        const qint64 at = clock.elapsed();
        if (now.isNull())
            return;
        if (last.isNull() || now != last) {
            last = now;
            stillSince = at;
            stateSince = stateOf(page);
            return;
        }
        if (at - stillSince > figures.longestStillMs) {
            figures.longestStillMs = at - stillSince;
            figures.stillAt = stillSince / 1000.0;
            figures.stillState = stateSince + QStringLiteral(" .. ") + stateOf(page);
            if (const QString dump = qEnvironmentVariable("TRELVANE_BENCH_DUMP"); !dump.isEmpty()) {
                QWidget *window = bar->window();
                window->screen()->grabWindow(window->winId()).save(dump + QStringLiteral("/still-window.png"));
            }
        }
    });
    sampler.start();

    while (outcome.code < 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    figures.seconds = clock.nsecsElapsed() / 1e9;
    // A failure ends the sheet with 1 too, and shows its alert after: the file tells.
    figures.succeeded = outcome.code == 1 && QFileInfo(out).size() > 4;
    if (!figures.succeeded) {
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(top))
                std::printf("  failed: %s %s\n", qPrintable(box->text()), qPrintable(box->informativeText()));
        }
    }
    sampler.stop();
    stall.stop();
    delete master;
    QCoreApplication::processEvents();
    return figures;
}

QString suffixOf(const QString &outFormat)
{
    const QString name = outFormat.section(QLatin1Char(','), 0, 0);
    return name == QLatin1String("nmea") ? QStringLiteral("nmea") : name;
}

int runOne(const QString &log, const QString &outFormat, bool slow)
{
    QTemporaryDir dir(QFileInfo(log).absolutePath() + QStringLiteral("/out-XXXXXX"));
    const QString out = dir.filePath(QStringLiteral("track.") + suffixOf(outFormat));
    // Onto an existing file, as a second run of the same conversion.
    QFile old(out);
    if (!old.open(QIODevice::WriteOnly) || old.write("old\n") != 4)
        return 2;
    old.close();
    const Figures f = run(log, outFormat, out);
    std::printf(
        "  %-12s %-9s %s %6.0f MB %7.1f s   longest stall %6lld ms (at the end %6lld ms)   longest still bar %6lld ms "
        "(from %.1f s: %s)\n",
        qPrintable(outFormat), slow ? "20 MB/s" : "ordinary", f.succeeded ? "ok    " : "FAILED",
        QFileInfo(out).size() / 1e6, f.seconds, static_cast<long long>(f.longestStallMs),
        static_cast<long long>(f.endStallMs), static_cast<long long>(f.longestStillMs), f.stillAt,
        qPrintable(f.stillState));
    std::fflush(stdout);
    return f.succeeded ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    registerGPSHelpers();
    if (!AppBundle::pathForAuxiliaryExecutable(GPSBabelCommand::kConverterExecutable))
        AppBundle::setBundlePath(QStringLiteral(TRELVANE_STAGED_BUNDLE));
    const QStringList arguments = QCoreApplication::arguments();
    const QString dataFolder = qEnvironmentVariable("TRELVANE_BENCH_DATA");
    QTemporaryDir ownData;
    GPSStagedFileRecord::setListPath(
        (dataFolder.isEmpty() ? ownData.path() : dataFolder) + QStringLiteral("/Staged Files"));

    // A single case, in this process (a slow one with the library preloaded by the caller).
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--one")); at >= 0 && at + 2 < arguments.size())
        return runOne(
            arguments.at(at + 1), arguments.at(at + 2), !qEnvironmentVariable("TRELVANE_SLOW_SYNC_BPS").isEmpty());

    int records = 1000000;
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--records")); at >= 0 && at + 1 < arguments.size())
        records = arguments.at(at + 1).toInt();
    QStringList formats {QStringLiteral("gpx"), QStringLiteral("kml,units=m"), QStringLiteral("nmea")};
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--case")); at >= 0 && at + 1 < arguments.size())
        formats = formats.filter(arguments.at(at + 1));
    const bool ordinary = !arguments.contains(QStringLiteral("--slow-only"));
    const bool slow = !arguments.contains(QStringLiteral("--ordinary-only"));

    QTemporaryDir work(QDir::currentPath() + QStringLiteral("/bench_saving-XXXXXX"));
    const QString log = work.filePath(QStringLiteral("log.BIN"));
    if (!writeBytes(log, generatedQstarzLog(records)))
        return 2;
    std::printf("Convert page, %d Qstarz records, onto an existing file in %s\n", records, qPrintable(work.path()));
    const QString shim = QStringLiteral(TRELVANE_SLOWSYNC_LIBRARY);
    int failures = 0;
    for (const QString &format : std::as_const(formats)) {
        for (const bool slowDisk : {false, true}) {
            if ((slowDisk && !slow) || (!slowDisk && !ordinary))
                continue;
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("TMPDIR"), work.path());
            environment.insert(QStringLiteral("TRELVANE_BENCH_DATA"), work.path());
            if (slowDisk) {
                environment.insert(QStringLiteral("LD_PRELOAD"), shim);
                environment.insert(QStringLiteral("TRELVANE_SLOW_SYNC_BPS"), QString::number(kSlowBytesPerSecond));
            }
            child.setProcessEnvironment(environment);
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--one"), log, format});
            child.waitForFinished(-1);
            if (child.exitCode() != 0)
                ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
