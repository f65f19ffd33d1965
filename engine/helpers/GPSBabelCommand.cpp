#include "engine/helpers/GPSBabelCommand.h"

#include "engine/GPSConverterOutput.h"
#include "engine/GPSToolLauncher.h"
#include "engine/PQXShellWrapper.h"
#include "platform/AppBundle.h"
#include "platform/StringFormat.h"

#include <QFileInfo>

#include <utility>

namespace {

const QString kToolName = QStringLiteral("GPSBabel");

QString formatName(const QString &outFormat)
{
    return outFormat.section(QLatin1Char(','), 0, 0).trimmed().toLower();
}

} // namespace

GPSBabelCommand::GPSBabelCommand(QObject *parent)
    : QObject(parent)
{
}

GPSBabelCommand::~GPSBabelCommand()
{
    stop();
}

QString GPSBabelCommand::converterPath()
{
    if (const auto path = AppBundle::pathForAuxiliaryExecutable(kConverterExecutable))
        return *path;
    return AppBundle::bundlePath() + QStringLiteral("/libexec/") + kConverterExecutable;
}

std::optional<QString> GPSBabelCommand::missingConverter()
{
    const QString path = converterPath();
    const QFileInfo info(path);
    if (!info.isFile())
        return stringWithFormat(QStringLiteral("GPSBabel is missing: it is expected at %@."), {path});
    if (!info.isExecutable())
        return stringWithFormat(QStringLiteral("GPSBabel at %@ cannot be run: it is not executable."), {path});
    return std::nullopt;
}

QStringList GPSBabelCommand::leadingOptions(const QString &outFormat)
{
    QStringList options {QStringLiteral("-p"), QStringLiteral("/dev/null"), QStringLiteral("-vs")};
    if (formatName(outFormat) == QLatin1String("kml"))
        options << QStringLiteral("-s");
    return options;
}

QStringList GPSBabelCommand::dataTypeOptions(const QStringList &letters)
{
    QStringList options;
    for (const QString &letter : letters)
        options << stringWithFormat(QStringLiteral("-%@"), {letter});
    return options;
}

bool GPSBabelCommand::leavesOutTracks(const QStringList &letters)
{
    return !letters.isEmpty() && !letters.contains(QStringLiteral("t"));
}

bool GPSBabelCommand::leavesOutWaypoints(const QStringList &letters)
{
    return !letters.isEmpty() && !letters.contains(QStringLiteral("w"));
}

QStringList GPSBabelCommand::dataTypeFilter(const QStringList &letters)
{
    QStringList kinds;
    if (leavesOutWaypoints(letters))
        kinds << QStringLiteral("waypoints");
    if (leavesOutTracks(letters))
        kinds << QStringLiteral("tracks");
    if (kinds.isEmpty())
        return {};
    return {QStringLiteral("-x"), QStringLiteral("nuketypes,") + kinds.join(QLatin1Char(','))};
}

bool GPSBabelCommand::start(const QStringList &arguments, const QString &workFolder,
    std::unique_ptr<GPSConverterOutput> output, PQXShellWrapperDelegate *delegate, QString *errorMessage)
{
    stop();
    auto wrapper = GPSToolLauncher::start(workFolder, QStringList {converterPath()} + arguments, delegate, errorMessage,
        output ? output->inheritedDescriptor() : -1);
    if (output)
        output->toolStarted();
    if (!wrapper) {
        if (output)
            output->discard();
        return false;
    }
    if (output) {
        // A lost write fails the run: GPSBabel need not go on.
        connect(output.get(), &GPSConverterOutput::writeFailed, this, [this] {
            if (m_shellWrapper)
                m_shellWrapper->stopProcess();
        });
        // Queued: the end's report may let go of the helper, which must not happen inside the copy.
        connect(
            output.get(), &GPSConverterOutput::copied, this,
            [this] {
                if (hasEnded())
                    emit ended();
            },
            Qt::QueuedConnection);
    }
    m_shellWrapper = std::move(wrapper);
    m_output = std::move(output);
    m_errorText.clear();
    m_endStatus.reset();
    m_signal.reset();
    return true;
}

void GPSBabelCommand::stop()
{
    if (m_shellWrapper) {
        m_shellWrapper->setDelegate(nullptr);
        m_shellWrapper->stopProcess();
    }
    m_shellWrapper.reset();
    if (m_output)
        m_output->discard();
    m_output.reset();
    m_errorText.clear();
    m_endStatus.reset();
    m_signal.reset();
}

qint64 GPSBabelCommand::processId() const
{
    return m_shellWrapper ? m_shellWrapper->processId() : 0;
}

bool GPSBabelCommand::toolEnded(int status)
{
    m_endStatus = status;
    m_signal = m_shellWrapper ? m_shellWrapper->unaskedSignal() : std::nullopt;
    // The last of the output is still in the pipe.
    if (m_output)
        m_output->toolEnded();
    return hasEnded();
}

bool GPSBabelCommand::hasEnded() const
{
    return m_endStatus.has_value() && (!m_output || m_output->isCopied());
}

GPSBabelCommand::Result GPSBabelCommand::finish(const QString &outFormat, const QString &inputName)
{
    Result result;
    result.status = m_endStatus.value_or(-1);
    result.toolText = std::exchange(m_errorText, {}).text();
    if (m_signal)
        result.toolText = GPSToolErrorText::withStoppedBySignal(kToolName, *m_signal, result.toolText);
    m_endStatus.reset();
    m_signal.reset();
    const auto wrapper = std::exchange(m_shellWrapper, nullptr);
    const std::unique_ptr<GPSConverterOutput> output = std::move(m_output);
    result.failure = result.toolText;
    if (output) {
        result.succeeded = output->finish(result.status, outFormat, result.toolText, &result.failure, inputName);
        return result;
    }
    // GPSBabel goes on without an option its format does not take.
    result.succeeded = result.status == 0;
    if (result.succeeded) {
        if (std::optional<QString> unknownOption = GPSConverterOutput::unknownOptionFailure(result.toolText)) {
            result.succeeded = false;
            result.failure = std::move(unknownOption);
        }
    }
    if (result.succeeded)
        result.failure.reset();
    return result;
}
