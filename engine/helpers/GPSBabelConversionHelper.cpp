#include "engine/helpers/GPSBabelConversionHelper.h"

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/GPSConverterOutput.h"
#include "engine/PQXShellWrapper.h"
#include "engine/helpers/GPSBabelHelper.h"
#include "platform/StringFormat.h"

#include <algorithm>

namespace {

// A record is a few dozen characters; anything longer without an end is not one.
constexpr qsizetype kMaxPendingRecord = 256;

bool endsRecord(QChar c)
{
    return c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

} // namespace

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
    for (const QString &file : files)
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
    m_output = std::move(output);
    m_pendingRecord.clear();
    return true;
}

void GPSBabelConversionHelper::cancel()
{
    stopRun();
}

void GPSBabelConversionHelper::processAppendOutput(PQXShellWrapper * /*wrapper*/, const QString &piece)
{
    if (const auto progress = progressFromOutput(m_pendingRecord, piece)) {
        if (GPSConversionHelperDelegate *d = delegate())
            d->gpsConversionHelperProgress(this, *progress);
    }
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
    const bool succeeded = output ? output->finish(status, m_outFormat, message, &failure) : status == 0;
    GPSConversionHelperDelegate *d = delegate();
    if (!d)
        return;
    if (succeeded)
        d->gpsConversionHelperDidOutput(this, path);
    else
        d->gpsConversionHelperDidFail(this, failure);
}
