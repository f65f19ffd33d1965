#include "engine/GPSConverterOutput.h"

#include "engine/GPSOutputPipe.h"
#include "engine/GPSStagedOutputFile.h"
#include "engine/formats/GPSNMEASentenceRepair.h"
#include "engine/formats/GPSOutputFileCheck.h"
#include "platform/FileStaging.h"
#include "platform/Localization.h"
#include "platform/SystemLog.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "<text> “<file>”: <reason>."
QString sentence(const QString &text, const QString &file, int error)
{
    return text + QLatin1Char(' ') + FileStaging::fileErrorText(file, error) + QLatin1Char('.');
}

QString cannotCreateText()
{
    return Localization::localizedString(QStringLiteral("The output file could not be created."));
}

} // namespace

GPSConverterOutput::GPSConverterOutput()
    : m_pipe(new GPSOutputPipe(this))
{
    connect(m_pipe, &GPSOutputPipe::finished, this, &GPSConverterOutput::copied);
    connect(m_pipe, &GPSOutputPipe::writeFailed, this, &GPSConverterOutput::writeFailed);
}

GPSConverterOutput::~GPSConverterOutput() = default;

std::unique_ptr<GPSConverterOutput> GPSConverterOutput::make(
    const QString &outPath, unsigned mode, QString *errorMessage)
{
    std::unique_ptr<GPSConverterOutput> output(new GPSConverterOutput());
    output->m_staged = std::make_unique<GPSStagedOutputFile>(outPath, mode);
    QString reason;
    const QString cannotCreate = cannotCreateText();
    if (!output->m_staged->create(&reason)) {
        if (errorMessage)
            *errorMessage = cannotCreate + QLatin1Char(' ') + reason + QLatin1Char('.');
        return nullptr;
    }
    const int destination = output->m_staged->writeDescriptor();
    if (destination < 0 || !output->m_pipe->open(destination)) {
        if (errorMessage)
            *errorMessage = sentence(cannotCreate, output->m_staged->targetPath(), errno);
        output->m_staged->discard();
        return nullptr;
    }
    return output;
}

std::optional<QString> GPSConverterOutput::refusal(const QString &outPath)
{
    const std::optional<QString> reason = GPSStagedOutputFile::refusal(outPath);
    if (!reason)
        return std::nullopt;
    return cannotCreateText() + QLatin1Char(' ') + *reason + QLatin1Char('.');
}

QString GPSConverterOutput::toolPath() const
{
    return m_pipe->toolPath();
}

int GPSConverterOutput::inheritedDescriptor() const
{
    return m_pipe->inheritedDescriptor();
}

void GPSConverterOutput::toolStarted()
{
    m_pipe->closeWriteEnd();
}

void GPSConverterOutput::toolEnded()
{
    m_pipe->writerEnded();
}

bool GPSConverterOutput::isCopied() const
{
    return m_pipe->isFinished();
}

bool GPSConverterOutput::namesUnknownOption(const std::optional<QString> &toolText)
{
    // GPSBabel's words for an option its format does not take ("'erase' is an unknown option to
    // garmin."); it says so and goes on without the option.
    return toolText && toolText->contains(QStringLiteral("' is an unknown option to "));
}

std::optional<QString> GPSConverterOutput::unknownOptionFailure(const std::optional<QString> &toolText)
{
    if (!namesUnknownOption(toolText))
        return std::nullopt;
    return Localization::localizedString(QStringLiteral("The installed GPSBabel does not take an option of this run."))
        + QLatin1Char('\n') + *toolText;
}

bool GPSConverterOutput::finish(int status, const QString &outFormat, const std::optional<QString> &toolText,
    std::optional<QString> *failure, const QString &inputName)
{
    *failure = toolText;
    m_pipe->close();
    QString message;
    if (const std::optional<int> error = m_pipe->writeError()) {
        message = sentence(GPSOutputFileCheck::incompleteText(), m_staged->targetPath(), *error);
    } else if (status != 0) {
        m_staged->discard();
        return false;
    } else if (!holdsEveryByte()) {
        message = GPSOutputFileCheck::incompleteText();
    } else if (const std::optional<QString> unknownOption = unknownOptionFailure(toolText)) {
        m_staged->discard();
        *failure = unknownOption;
        return false;
    } else if (const std::optional<int> mendError = mendSentences(outFormat)) {
        message = sentence(GPSOutputFileCheck::incompleteText(), m_staged->targetPath(), *mendError);
    } else {
        message
            = GPSOutputFileCheck::failureMessage(m_staged->stagedPath(), outFormat, inputName, m_staged->targetPath());
        if (message.isEmpty()) {
            QString reason;
            if (m_staged->commit(&reason)) {
                failure->reset();
                return true;
            }
            // A target changed during the run: the output was whole, and the reason says it all.
            message = (m_staged->targetChanged() ? reason
                                                 : GPSOutputFileCheck::incompleteText() + QLatin1Char(' ') + reason)
                + QLatin1Char('.');
        }
    }
    m_staged->discard();
    if (toolText && !toolText->trimmed().isEmpty())
        message += QLatin1Char('\n') + *toolText;
    *failure = message;
    return false;
}

std::optional<int> GPSConverterOutput::mendSentences(const QString &outFormat)
{
    if (outFormat.section(QLatin1Char(','), 0, 0).trimmed().compare(QLatin1String("nmea"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const int readFd = ::open(QFile::encodeName(m_staged->stagedPath()).constData(), O_RDONLY | O_CLOEXEC);
    if (readFd < 0)
        return errno;
    const std::optional<qint64> mended = GPSNMEASentenceRepair::repairFile(readFd, m_staged->writeDescriptor());
    const int error = errno;
    ::close(readFd);
    if (!mended)
        return error;
    if (*mended > 0)
        SystemLog::log(
            QStringLiteral("GPSBabel wrote %1 NMEA sentences broken; they were written right.").arg(*mended));
    return std::nullopt;
}

bool GPSConverterOutput::holdsEveryByte()
{
    struct stat st
    {
    };
    const int fd = m_staged->writeDescriptor();
    return fd >= 0 && ::fstat(fd, &st) == 0 && qint64(st.st_size) == m_pipe->bytesCopied();
}

void GPSConverterOutput::discard()
{
    m_pipe->close();
    m_staged->discard();
}
