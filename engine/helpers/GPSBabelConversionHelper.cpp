/*
 * Converts the inputs with one GPSBabel run in m_command: processFormat() has the output made on a
 * worker, and the started callback records the run and starts the read-progress timer. Progress
 * comes from GPSBabel's records and from how far it has read its inputs; the larger wins.
 * GPSBabel's end reaches finishRun() either at once from toolEnded() or later through ended(), and
 * finish() then hands the result to finishedRun(). A run that wrote no point is explained either
 * from a byte scan of GPX inputs or by a second command, m_probe, which shares this helper as
 * delegate, so each report is routed by m_probe.isRunning().
 */
#include "engine/helpers/GPSBabelConversionHelper.h"

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/GPSConverterOutput.h"
#include "engine/GPSToolInputProgress.h"
#include "engine/PQXShellWrapper.h"
#include "engine/formats/GPSInputFileList.h"
#include "engine/formats/GPSOutputFileCheck.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "platform/Localization.h"
#include "platform/RegularFile.h"
#include "platform/StringFormat.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <array>
#include <unistd.h>

namespace {

// Bytes of one input file read at most to tell what it holds.
constexpr qint64 kMaximumKindScan = 64 * 1024 * 1024;

// The kinds of data (GPSBabelFormatList::Kind bits) GPX files hold, read until all three were met.
unsigned gpxKinds(const QStringList &files)
{
    // Start tags searched in the raw bytes, each mapped to the kind it marks.
    static constexpr std::array<std::pair<QByteArrayView, unsigned>, 3> kElements {{
        {"<wpt", GPSBabelFormatList::Waypoints},
        {"<trkpt", GPSBabelFormatList::Tracks},
        {"<rtept", GPSBabelFormatList::Routes},
    }};
    // Once every kind is met, the read loop stops, and each later file is opened but not read.
    constexpr unsigned kAll = GPSBabelFormatList::Waypoints | GPSBabelFormatList::Tracks | GPSBabelFormatList::Routes;
    unsigned kinds = 0;
    for (const QString &path : files) {
        QFile file;
        // A file that cannot be opened adds no kind; if QFile refuses a valid descriptor, it is
        // closed here because QFile never took it.
        const int fd = RegularFile::openForReading(path);
        if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        QByteArray carry;
        // read counts per file, so each file is scanned for at most 64 MiB, which is 1024 blocks
        // of 64 KiB.
        for (qint64 read = 0; read < kMaximumKindScan && kinds != kAll;) {
            const QByteArray block = file.read(64 * 1024);
            if (block.isEmpty())
                break;
            read += block.size();
            // The carried tail lets a tag split across two blocks be found: a block ending "<tr"
            // and the next starting "kpt" join to "<trkpt".
            const QByteArray text = carry + block;
            for (const auto &[element, kind] : kElements) {
                if (text.contains(element))
                    kinds |= kind;
            }
            // Eight bytes cover the longest tag ("<trkpt", "<rtept": six bytes).
            carry = text.right(8);
        }
    }
    return kinds;
}

// Resolved against this process's current directory, before GPSBabel runs in another folder.
QStringList absolutePaths(const QStringList &files)
{
    QStringList paths;
    for (const QString &file : files)
        paths << QFileInfo(file).absoluteFilePath();
    return paths;
}

// The kinds as words: "tracks and waypoints".
QString kindsText(unsigned kinds)
{
    // Always in the order tracks, waypoints, routes: three kinds give "tracks, waypoints and
    // routes".
    QStringList words;
    if (kinds & GPSBabelFormatList::Tracks)
        words << Localization::localizedString(QStringLiteral("tracks"));
    if (kinds & GPSBabelFormatList::Waypoints)
        words << Localization::localizedString(QStringLiteral("waypoints"));
    if (kinds & GPSBabelFormatList::Routes)
        words << Localization::localizedString(QStringLiteral("routes"));
    // No kind gives an empty string; one gives its word alone.
    if (words.size() <= 1)
        return words.join(QString());
    const QString last = words.takeLast();
    return words.join(QStringLiteral(", ")) + Localization::localizedString(QStringLiteral(" and ")) + last;
}

} // namespace

std::optional<QString> GPSBabelConversionHelper::leftOutText(
    unsigned heldKinds, const QStringList &letters, unsigned writtenKinds, const QString &outName, InputSource source)
{
    // byDataTypes holds the held kinds that the letters leave out, for example Tracks for letters
    // ["w"] when the input held tracks.
    unsigned byDataTypes = 0;
    if (GPSBabelCommand::leavesOutTracks(letters))
        byDataTypes |= GPSBabelFormatList::Tracks;
    if (GPSBabelCommand::leavesOutWaypoints(letters))
        byDataTypes |= GPSBabelFormatList::Waypoints;
    byDataTypes &= heldKinds;
    // The held kinds the format does not write, apart from those the data types already dropped; 0
    // when the format's kinds are unknown, so an unknown format is never blamed.
    const unsigned byFormat = writtenKinds == 0 ? 0 : heldKinds & ~writtenKinds & ~byDataTypes;
    // Example: held Tracks|Routes, letters ["w"], NMEA writing Tracks|Waypoints gives byDataTypes
    // Tracks and byFormat Routes; nothing is left over, so the two-cause message below is chosen.
    if (heldKinds == 0 || (heldKinds & ~byDataTypes & ~byFormat) != 0)
        return std::nullopt;
    const bool log = source == InputSource::LoggerLog;
    const QString format = outName.toUpper();
    // Here the format alone dropped every held kind, so byFormat equals heldKinds.
    if (byDataTypes == 0) {
        return Localization::localizedString(log
                ? QStringLiteral("%1 output holds %2 only; the logger's log holds only %3.")
                : QStringLiteral("%1 output holds %2 only; the input files hold only %3."))
            .arg(format, kindsText(writtenKinds), kindsText(heldKinds));
    }
    // Only the data types dropped data; for files the wording comes from GPSOutputFileCheck.
    if (byFormat == 0) {
        if (!log) {
            return GPSOutputFileCheck::leftOutByDataTypesText(
                byDataTypes & GPSBabelFormatList::Tracks, byDataTypes & GPSBabelFormatList::Waypoints);
        }
        return Localization::localizedString(
            QStringLiteral("The logger's log holds only %1; the chosen data types leave them out."))
            .arg(kindsText(heldKinds));
    }
    return Localization::localizedString(log ? QStringLiteral("The logger's log holds only %1; the chosen data "
                                                              "types leave out the %2, and %3 output holds no %4.")
                                             : QStringLiteral("The input files hold only %1; the chosen data types "
                                                              "leave out the %2, and %3 output holds no %4."))
        .arg(kindsText(heldKinds), kindsText(byDataTypes), format, kindsText(byFormat));
}

// Only a failure that begins with the no-points text is rewritten. The format name is taken before
// the first comma, so "kml,points=0" looks up "kml". m_leftOutAll is set only when an explanation
// was found.
std::optional<QString> GPSBabelConversionHelper::withLeftOutText(
    const std::optional<QString> &failure, unsigned heldKinds)
{
    if (!failure || !failure->startsWith(GPSOutputFileCheck::noPointsText()))
        return failure;
    const QString outName = m_outFormat.section(QLatin1Char(','), 0, 0).trimmed();
    const std::optional<QString> leftOut = leftOutText(
        heldKinds, m_letters, GPSBabelFormatList::installed().writtenKinds(outName), outName, m_inputSource);
    if (!leftOut)
        return failure;
    m_leftOutAll = true;
    // GPSBabel's own words, if any, stay after it.
    return *leftOut + failure->mid(GPSOutputFileCheck::noPointsText().size());
}

QStringList GPSBabelConversionHelper::probeArguments(
    const QString &format, const QStringList &files, const QStringList &letters)
{
    // Each kind goes to kept or leftOut. Letters ["t"] give kept ["t"] and leftOut ["w"], so the
    // probe reads with -w, drops routes and tracks, and any "<wpt" in its output shows the input
    // held waypoints.
    QStringList kept;
    QStringList leftOut;
    (GPSBabelCommand::leavesOutTracks(letters) ? leftOut : kept) << QStringLiteral("t");
    (GPSBabelCommand::leavesOutWaypoints(letters) ? leftOut : kept) << QStringLiteral("w");
    // Letters that leave nothing out need no probe.
    if (leftOut.isEmpty())
        return {};
    // Only the kinds left out are read (a reader that takes -t or -w reads its records as that kind)
    // and kept; GPX puts waypoints before tracks, so either one shows at the start.
    QStringList nuked {QStringLiteral("routes")};
    if (kept.contains(QStringLiteral("t")))
        nuked << QStringLiteral("tracks");
    if (kept.contains(QStringLiteral("w")))
        nuked << QStringLiteral("waypoints");
    GPSBabelCommand::Request request;
    request.letters = leftOut;
    request.inputFormat = format;
    request.inputs = absolutePaths(files);
    request.droppedKinds = nuked;
    request.outFormat = QStringLiteral("gpx");
    // "-" sends the GPX to standard output, where processAppendOutput() passes it to
    // probeOutput(); without -vs, no progress records mix with it.
    request.outPath = QStringLiteral("-");
    request.progress = false;
    return GPSBabelCommand::arguments(request);
}

GPSBabelConversionHelper::GPSBabelConversionHelper(QObject *parent)
    : GPSConversionHelper(parent)
{
    // Queued end after the copy; finishRun() ignores it unless the run is over.
    connect(&m_command, &GPSBabelCommand::ended, this, &GPSBabelConversionHelper::finishRun);
}

GPSBabelConversionHelper::~GPSBabelConversionHelper()
{
    // No tool outlives the helper that started it.
    stopRun();
}

// stop() on a command means no end follows, so a stopped run reports nothing; the kept failure is
// dropped so it cannot reach a later probe.
void GPSBabelConversionHelper::stopRun()
{
    if (m_readProgressTimer)
        m_readProgressTimer->stop();
    m_inputProgress.reset();
    m_command.stop();
    m_probe.stop();
    m_failure.reset();
}

const GPSHelperClass &GPSBabelConversionHelper::classDescriptor()
{
    // Built once, on first use.
    static const GPSHelperClass descriptor = [] {
        GPSHelperClass c;
        c.className = QStringLiteral("GPSBabelConversionHelper");
        c.contract = GPSHelperContract::Conversion;
        c.makeConversionHelper = [] { return std::make_unique<GPSBabelConversionHelper>(); };
        return c;
    }();
    return descriptor;
}

bool GPSBabelConversionHelper::processFormat(const QString &format, const QStringList &files,
    const std::optional<QStringList> &dataTypes, const QString &outFormat, const QString &outPath,
    QString *errorMessage)
{
    if (format.isEmpty() || files.isEmpty() || outFormat.isEmpty() || outPath.isEmpty()) {
        if (errorMessage)
            *errorMessage = QStringLiteral("Invalid arguments");
        return false;
    }
    // Absent data types mean both tracks and waypoints.
    const QStringList letters = dataTypes.value_or(QStringList {QStringLiteral("t"), QStringLiteral("w")});
    // A second run of the same helper starts afresh.
    stopRun();
    GPSBabelCommand::Request request;
    request.letters = letters;
    request.inputFormat = format;
    // GPSBabel runs in the output's folder: a relative input path would name a file there.
    request.inputs = absolutePaths(files);
    request.outFormat = outFormat;
    const QStringList inputFiles = request.inputs;

    // The output is made on a worker; GPSBabel starts once it is there.
    m_command.startWithOutput(
        outPath, 0666, true,
        [request](const QString &toolPath) mutable {
            request.outPath = toolPath;
            return GPSBabelCommand::arguments(request);
        },
        QFileInfo(outPath).path(), this,
        [this, outPath, outFormat, format, files, letters, inputFiles](const std::optional<QString> &failure) {
            if (failure) {
                report(false, QString(), failure);
                return;
            }
            m_outPath = outPath;
            m_outFormat = outFormat;
            m_inputFormat = format;
            m_inputFiles = files;
            m_letters = letters;
            m_leftOutAll = false;
            // -1 lets even a first progress of 0 through reportProgress(), which passes only
            // larger values.
            m_reportedProgress = -1;
            m_inputProgress = std::make_unique<GPSToolInputProgress>(inputFiles);
            // The timer is made once and reused by later runs.
            if (!m_readProgressTimer) {
                m_readProgressTimer = new QTimer(this);
                m_readProgressTimer->setInterval(kReadProgressIntervalMs);
                connect(m_readProgressTimer, &QTimer::timeout, this, [this] { readProgressTick(); });
            }
            m_readProgressTimer->start();
        });
    return true;
}

void GPSBabelConversionHelper::cancel()
{
    stopRun();
}

void GPSBabelConversionHelper::processAppendOutput(PQXShellWrapper * /*wrapper*/, const QString &piece)
{
    // Both commands report here; while the probe runs, its standard output is GPX text, not
    // progress.
    if (m_probe.isRunning()) {
        probeOutput(piece);
        return;
    }
    if (const auto progress = m_command.outputProgress(piece))
        reportProgress(*progress);
}

void GPSBabelConversionHelper::reportProgress(double progress)
{
    // Example: a read fraction giving 0.4 is reported; a later record of 0.3 is dropped.
    if (progress <= m_reportedProgress)
        return;
    m_reportedProgress = progress;
    if (GPSConversionHelperDelegate *d = delegate())
        d->gpsConversionHelperProgress(this, progress);
}

void GPSBabelConversionHelper::readProgressTick()
{
    if (!m_command.isRunning() || !m_inputProgress)
        return;
    // Fully read inputs count as kReadShare, 0.5 of the run.
    if (const std::optional<double> read = m_inputProgress->fractionRead(m_command.processId()))
        reportProgress(*read * kReadShare);
}

// Standard error goes into the run's error text only while no probe runs.
void GPSBabelConversionHelper::processAppendError(PQXShellWrapper * /*wrapper*/, const QString &piece)
{
    // The probe's own complaints are not the run's.
    if (!m_probe.isRunning())
        m_command.appendError(piece);
}

void GPSBabelConversionHelper::processStarted(PQXShellWrapper * /*wrapper*/)
{
}

// A probe's end reports the run's failure with whatever kinds the probe saw; none leaves the
// message unchanged.
void GPSBabelConversionHelper::processFinishedWithTerminationStatus(PQXShellWrapper * /*wrapper*/, int status)
{
    if (m_probe.isRunning()) {
        m_probe.toolEnded(status);
        finishProbe();
        return;
    }
    if (m_readProgressTimer)
        m_readProgressTimer->stop();
    m_inputProgress.reset();
    // False means the copy is still going; ended() then calls finishRun().
    if (m_command.toolEnded(status))
        finishRun();
}

void GPSBabelConversionHelper::finishRun()
{
    // Both end paths reach here; a call before the run is over does nothing.
    if (!m_command.hasEnded())
        return;
    // Cleared before the report: the delegate may let go of this helper inside it.
    const QString path = std::exchange(m_outPath, QString());
    // The delegate hears of saving only when a user's file is being replaced.
    if (m_command.writesDurableOutput()) {
        if (GPSConversionHelperDelegate *d = delegate())
            d->gpsConversionHelperIsSaving(this, path);
    }
    m_command.finish(m_outFormat, GPSInputFileList::formatName(m_inputFormat),
        [this, path](const GPSBabelCommand::Result &result) { finishedRun(path, result); });
}

void GPSBabelConversionHelper::finishedRun(const QString &path, GPSBabelCommand::Result result)
{
    // Where nothing came out of input that holds data, the output or the data types left it out.
    const bool noPoints = !result.succeeded && result.status == 0 && result.failure
        && result.failure->startsWith(GPSOutputFileCheck::noPointsText());
    // GPX input is scanned here in-process; any other format needs the probe, and m_failure holds
    // the failure until the probe ends.
    if (noPoints && m_inputFormat.compare(QLatin1String("gpx"), Qt::CaseInsensitive) == 0) {
        result.failure = withLeftOutText(result.failure, gpxKinds(m_inputFiles));
    } else if (noPoints) {
        m_failure = result.failure;
        if (startProbe())
            return;
        // No probe could start: the failure is reported as it was.
        m_failure.reset();
    }
    report(result.succeeded, path, result.failure);
}

bool GPSBabelConversionHelper::startProbe()
{
    // The inputs are absolute, so the probe's folder (the first input's) only sets where it runs.
    const QStringList arguments = probeArguments(m_inputFormat, m_inputFiles, m_letters);
    if (arguments.isEmpty())
        return false;
    // Cleared for this probe, so nothing seen by an earlier probe counts.
    m_probeKinds = 0;
    m_probeCarry.clear();
    // A probe that cannot start is not reported; finishedRun() then reports the failure unchanged.
    QString ignored;
    return m_probe.start(arguments, QFileInfo(m_inputFiles.value(0)).absolutePath(), nullptr, this, &ignored);
}

void GPSBabelConversionHelper::probeOutput(const QString &piece)
{
    // Routes are not searched: the probe's filter drops them.
    static constexpr std::array<std::pair<QStringView, unsigned>, 2> kElements {{
        {u"<wpt", GPSBabelFormatList::Waypoints},
        {u"<trkpt", GPSBabelFormatList::Tracks},
    }};
    const QString text = m_probeCarry + piece;
    for (const auto &[element, kind] : kElements) {
        if (text.contains(element))
            m_probeKinds |= kind;
    }
    m_probeCarry = text.right(8);
    // Nothing seen yet: wait for more output or the probe's end.
    if (m_probeKinds == 0)
        return;
    // One point tells: the rest is not needed.
    m_probe.stop();
    finishProbe();
}

void GPSBabelConversionHelper::finishProbe()
{
    m_probe.stop();
    // Taken out so the kept failure does not outlive this report.
    const std::optional<QString> failure = withLeftOutText(std::exchange(m_failure, std::nullopt), m_probeKinds);
    report(false, QString(), failure);
}

// Without a delegate nothing is reported; the path counts only on success.
void GPSBabelConversionHelper::report(bool succeeded, const QString &path, const std::optional<QString> &failure)
{
    GPSConversionHelperDelegate *d = delegate();
    if (!d)
        return;
    if (succeeded)
        d->gpsConversionHelperDidOutput(this, path);
    else
        d->gpsConversionHelperDidFail(this, failure);
}
