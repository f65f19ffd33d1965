#include "engine/helpers/GPSBabelConversionHelper.h"

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/GPSConverterOutput.h"
#include "engine/GPSToolInputProgress.h"
#include "engine/PQXShellWrapper.h"
#include "engine/formats/GPSInputFileList.h"
#include "engine/formats/GPSOutputFileCheck.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "engine/helpers/GPSBabelHelper.h"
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

// A record is a few dozen characters; anything longer without an end is not one.
constexpr qsizetype kMaxPendingRecord = 256;

bool endsRecord(QChar c)
{
    return c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

// Bytes of one input file read at most to tell what it holds.
constexpr qint64 kMaximumKindScan = 64 * 1024 * 1024;

// The kinds of data (GPSBabelFormatList::Kind bits) GPX files hold, read until all three were met.
unsigned gpxKinds(const QStringList &files)
{
    static constexpr std::array<std::pair<QByteArrayView, unsigned>, 3> kElements {{
        {"<wpt", GPSBabelFormatList::Waypoints},
        {"<trkpt", GPSBabelFormatList::Tracks},
        {"<rtept", GPSBabelFormatList::Routes},
    }};
    constexpr unsigned kAll = GPSBabelFormatList::Waypoints | GPSBabelFormatList::Tracks | GPSBabelFormatList::Routes;
    unsigned kinds = 0;
    for (const QString &path : files) {
        QFile file;
        const int fd = RegularFile::openForReading(path);
        if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        QByteArray carry;
        for (qint64 read = 0; read < kMaximumKindScan && kinds != kAll;) {
            const QByteArray block = file.read(64 * 1024);
            if (block.isEmpty())
                break;
            read += block.size();
            const QByteArray text = carry + block;
            for (const auto &[element, kind] : kElements) {
                if (text.contains(element))
                    kinds |= kind;
            }
            carry = text.right(8);
        }
    }
    return kinds;
}

// The kinds as words: "tracks and waypoints".
QString kindsText(unsigned kinds)
{
    QStringList words;
    if (kinds & GPSBabelFormatList::Tracks)
        words << Localization::localizedString(QStringLiteral("tracks"));
    if (kinds & GPSBabelFormatList::Waypoints)
        words << Localization::localizedString(QStringLiteral("waypoints"));
    if (kinds & GPSBabelFormatList::Routes)
        words << Localization::localizedString(QStringLiteral("routes"));
    if (words.size() <= 1)
        return words.join(QString());
    const QString last = words.takeLast();
    return words.join(QStringLiteral(", ")) + Localization::localizedString(QStringLiteral(" and ")) + last;
}

} // namespace

std::optional<QString> GPSBabelConversionHelper::leftOutMessage(
    const QString &format, const QStringList &files, const QString &outFormat)
{
    if (format.compare(QLatin1String("gpx"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const unsigned held = gpxKinds(files);
    if (held == 0)
        return std::nullopt;
    const QString outName = outFormat.section(QLatin1Char(','), 0, 0).trimmed();
    const unsigned written = GPSBabelFormatList::installed().writtenKinds(outName);
    if (written == 0 || (held & written) != 0)
        return std::nullopt;
    return Localization::localizedString(QStringLiteral("%1 output holds %2 only; the input files hold only %3."))
        .arg(outName.toUpper(), kindsText(written), kindsText(held));
}

GPSBabelConversionHelper::GPSBabelConversionHelper(QObject *parent)
    : GPSConversionHelper(parent)
{
}

GPSBabelConversionHelper::~GPSBabelConversionHelper()
{
    // No tool outlives the helper that started it.
    stopRun();
}

void GPSBabelConversionHelper::stopRun()
{
    if (m_readProgressTimer)
        m_readProgressTimer->stop();
    m_inputProgress.reset();
    if (m_shellWrapper) {
        m_shellWrapper->setDelegate(nullptr);
        m_shellWrapper->stopProcess();
    }
    if (m_output)
        m_output->discard();
    m_output.reset();
    m_endStatus.reset();
    m_endText.reset();
}

const GPSHelperClass &GPSBabelConversionHelper::classDescriptor()
{
    static const GPSHelperClass descriptor = [] {
        GPSHelperClass c;
        c.className = QStringLiteral("GPSBabelConversionHelper");
        c.contract = GPSHelperContract::Conversion;
        c.makeConversionHelper = [] { return std::make_unique<GPSBabelConversionHelper>(); };
        return c;
    }();
    return descriptor;
}

std::optional<double> GPSBabelConversionHelper::progressFromOutput(QString &pending, const QString &piece)
{
    const QString text = pending + piece;
    qsizetype end = text.size();
    while (end > 0 && !endsRecord(text.at(end - 1)))
        --end;
    // What follows the last record's end is carried to the next piece.
    pending = text.mid(end);
    if (pending.size() > kMaxPendingRecord)
        pending.clear();

    // Walk the complete records from the last one back to the first that starts with a number.
    while (end > 0) {
        qsizetype recordEnd = end - 1;
        while (recordEnd > 0 && endsRecord(text.at(recordEnd - 1)))
            --recordEnd;
        qsizetype recordStart = recordEnd;
        while (recordStart > 0 && !endsRecord(text.at(recordStart - 1)))
            --recordStart;
        if (const auto value
            = GPSBabelHelper::leadingInteger(QStringView(text).mid(recordStart, recordEnd - recordStart)))
            return std::clamp(static_cast<double>(*value) / 100.0, 0.0, 1.0);
        end = recordStart;
    }
    return std::nullopt;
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
    const QStringList letters = dataTypes.value_or(QStringList {QStringLiteral("t"), QStringLiteral("w")});
    // A second run of the same helper starts afresh.
    stopRun();
    auto output = GPSConverterOutput::make(outPath, 0666, errorMessage);
    if (!output)
        return false;

    QStringList arguments = GPSBabelHelper::leadingOptions(outFormat);
    for (const QString &letter : letters)
        arguments << stringWithFormat(QStringLiteral("-%@"), {letter});
    arguments << QStringLiteral("-i") << format;
    // GPSBabel runs in the output's folder: a relative input path would name a file there.
    QStringList inputFiles;
    for (const QString &file : files)
        inputFiles << QFileInfo(file).absoluteFilePath();
    for (const QString &file : std::as_const(inputFiles))
        arguments << QStringLiteral("-f") << file;
    arguments << QStringLiteral("-o") << outFormat << QStringLiteral("-F") << output->toolPath();

    auto wrapper = GPSBabelHelper::startConverter(arguments, outPath, *output, this, errorMessage);
    if (!wrapper)
        return false;
    // Queued: the report may let go of this helper, which must not happen inside the copy.
    // A lost write fails the run: GPSBabel need not go on.
    connect(output.get(), &GPSConverterOutput::writeFailed, this, [this] {
        if (m_shellWrapper)
            m_shellWrapper->stopProcess();
    });
    connect(
        output.get(), &GPSConverterOutput::copied, this, &GPSBabelConversionHelper::finishRun, Qt::QueuedConnection);
    m_shellWrapper = std::move(wrapper);
    m_outPath = outPath;
    m_outFormat = outFormat;
    m_inputFormat = format;
    m_inputFiles = files;
    m_output = std::move(output);
    m_pendingRecord.clear();
    m_reportedProgress = -1;
    m_inputProgress = std::make_unique<GPSToolInputProgress>(inputFiles);
    if (!m_readProgressTimer) {
        m_readProgressTimer = new QTimer(this);
        m_readProgressTimer->setInterval(kReadProgressIntervalMs);
        connect(m_readProgressTimer, &QTimer::timeout, this, [this] { readProgressTick(); });
    }
    m_readProgressTimer->start();
    return true;
}

void GPSBabelConversionHelper::cancel()
{
    stopRun();
}

void GPSBabelConversionHelper::processAppendOutput(PQXShellWrapper * /*wrapper*/, const QString &piece)
{
    if (const auto progress = progressFromOutput(m_pendingRecord, piece))
        reportProgress(*progress);
}

void GPSBabelConversionHelper::reportProgress(double progress)
{
    if (progress <= m_reportedProgress)
        return;
    m_reportedProgress = progress;
    if (GPSConversionHelperDelegate *d = delegate())
        d->gpsConversionHelperProgress(this, progress);
}

void GPSBabelConversionHelper::readProgressTick()
{
    if (!m_shellWrapper || !m_inputProgress)
        return;
    if (const std::optional<double> read = m_inputProgress->fractionRead(m_shellWrapper->processId()))
        reportProgress(*read * kReadShare);
}

void GPSBabelConversionHelper::processAppendError(PQXShellWrapper * /*wrapper*/, const QString &piece)
{
    m_errorText.append(piece);
}

void GPSBabelConversionHelper::processStarted(PQXShellWrapper * /*wrapper*/)
{
}

void GPSBabelConversionHelper::processFinishedWithTerminationStatus(PQXShellWrapper * /*wrapper*/, int status)
{
    m_endStatus = status;
    m_endText = std::exchange(m_errorText, {}).text();
    m_pendingRecord.clear();
    if (m_readProgressTimer)
        m_readProgressTimer->stop();
    m_inputProgress.reset();
    // The last of the output is still in the pipe.
    if (m_output)
        m_output->toolEnded();
    if (m_output && !m_output->isCopied())
        return;
    finishRun();
}

void GPSBabelConversionHelper::finishRun()
{
    if (!m_endStatus)
        return;
    // Cleared before the report: the delegate may let go of this helper inside it.
    const int status = *std::exchange(m_endStatus, std::nullopt);
    const std::optional<QString> message = std::exchange(m_endText, std::nullopt);
    const QString path = std::exchange(m_outPath, QString());
    const auto wrapper = std::exchange(m_shellWrapper, nullptr);
    const std::unique_ptr<GPSConverterOutput> output = std::move(m_output);
    std::optional<QString> failure = message;
    const bool succeeded = output
        ? output->finish(status, m_outFormat, message, &failure, GPSInputFileList::formatName(m_inputFormat))
        : status == 0;
    // Where nothing came out of input that holds data, the output or the data types left it out.
    if (!succeeded && status == 0 && failure && failure->startsWith(GPSOutputFileCheck::noPointsText())) {
        if (const auto leftOut = leftOutMessage(m_inputFormat, m_inputFiles, m_outFormat))
            failure = *leftOut + failure->mid(GPSOutputFileCheck::noPointsText().size());
    }
    GPSConversionHelperDelegate *d = delegate();
    if (!d)
        return;
    if (succeeded)
        d->gpsConversionHelperDidOutput(this, path);
    else
        d->gpsConversionHelperDidFail(this, failure);
}
