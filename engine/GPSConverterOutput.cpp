/*
 * Carries one GPSBabel run's output from an empty staged file to its place at the output path.
 * create() makes the staged file on a worker, and created() opens the pipe onto it on the main
 * thread. toolStarted() and toolEnded() follow GPSBabel's life, and finish() checks, mends and
 * commits the file on a worker again. The worker stages share state with the main thread only
 * through the Creation block under its mutex and through shared_ptr copies of the staged file.
 * m_finisher carries both stages in turn, and discard() cancels whichever one runs and removes any
 * staged file.
 */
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
#include <mutex>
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

// The pipe is a child of this object, and its two signals are relayed as this object's copied()
// and writeFailed(), so callers never connect to the pipe.
GPSConverterOutput::GPSConverterOutput()
    : m_pipe(new GPSOutputPipe(this))
{
    connect(m_pipe, &GPSOutputPipe::finished, this, &GPSConverterOutput::copied);
    connect(m_pipe, &GPSOutputPipe::writeFailed, this, &GPSConverterOutput::writeFailed);
}

// Shared between the worker lambda and this object so that either may outlive the other; the mutex
// decides which side takes the file.
struct GPSConverterOutput::Creation
{
    std::mutex mutex;
    std::unique_ptr<GPSStagedOutputFile> staged;
};

GPSConverterOutput::~GPSConverterOutput()
{
    // A file made for a creation that nobody waits for any more goes on the worker.
    discard();
}

std::unique_ptr<GPSConverterOutput> GPSConverterOutput::create(
    const QString &outPath, unsigned mode, bool durable, QObject *context, Made made)
{
    // The constructor is private, so create() is the only way to get one; setting m_creation makes
    // isCreating() true until created() or discard() resets it.
    std::unique_ptr<GPSConverterOutput> output(new GPSConverterOutput());
    output->m_durable = durable;
    auto creation = std::make_shared<Creation>();
    output->m_creation = creation;
    GPSConverterOutput *const self = output.get();
    // Computed here and captured by value, so the worker only joins strings to it.
    const QString cannotCreate = cannotCreateText();
    // Reports only while the output lives: its destructor cancels the finisher.
    output->m_finisher.start(
        context,
        [creation, outPath, mode, cannotCreate](const GPSOutputFinisher::StillWanted &stillWanted) {
            // The links are followed here too: that reads the disk.
            auto staged = std::make_unique<GPSStagedOutputFile>(outPath, mode);
            QString reason;
            // A failed create returns without the lock: nothing was stored, so discard() has
            // nothing to find.
            if (!staged->create(&reason))
                return GPSOutputFinisher::Outcome {false, cannotCreate + QLatin1Char(' ') + reason + QLatin1Char('.')};
            // Against discard(): either it finds the file here, or this sees that it came.
            const std::lock_guard<std::mutex> lock(creation->mutex);
            if (!stillWanted())
                return GPSOutputFinisher::Outcome {}; // the file goes with staged, here
            creation->staged = std::move(staged);
            return GPSOutputFinisher::Outcome {true, std::nullopt};
        },
        [self, made = std::move(made)](const GPSOutputFinisher::Outcome &outcome) { self->created(outcome, made); });
    return output;
}

void GPSConverterOutput::created(const GPSOutputFinisher::Outcome &outcome, const Made &made)
{
    // The file is taken under the lock because the worker may have stored it just now. m_creation
    // is reset before made runs, so isCreating() is already false then.
    std::unique_ptr<GPSStagedOutputFile> staged;
    {
        const std::lock_guard<std::mutex> lock(m_creation->mutex);
        staged = std::move(m_creation->staged);
    }
    m_creation.reset();
    // made may let go of this output: nothing here touches it after that call.
    if (!outcome.succeeded || !staged) {
        // This also covers a success whose file was not found in the block. The worker's own
        // message is used when it gave one, else the generic text.
        made(outcome.failure.value_or(cannotCreateText()));
        return;
    }
    staged->setDurable(m_durable);
    // The descriptor is open already: nothing of this reaches the disk.
    const int destination = staged->writeDescriptor();
    // errno is read right after the failing call, before building the message can change it. The
    // file then goes to the worker for removal.
    if (destination < 0 || !m_pipe->open(destination)) {
        const int error = errno;
        const QString message = sentence(cannotCreateText(), staged->targetPath(), error);
        discardOnWorker(std::move(staged));
        made(message);
        return;
    }
    // Only now is the output ready: m_staged holds the file for finish() and discard().
    m_staged = std::move(staged);
    made(std::nullopt);
}

void GPSConverterOutput::discardOnWorker(std::unique_ptr<GPSStagedOutputFile> staged)
{
    if (!staged)
        return;
    // Turned into a shared_ptr so that the capturing lambda can be copied; the file's discard()
    // then runs off the main thread.
    std::shared_ptr<GPSStagedOutputFile> held(std::move(staged));
    GPSOutputFinisher::runDetached([held] { held->discard(); });
}

std::optional<QString> GPSConverterOutput::refusal(const QString &outPath)
{
    const std::optional<QString> reason = GPSStagedOutputFile::refusal(outPath);
    if (!reason)
        return std::nullopt;
    // Worded like a creation failure: the creation text, a space, the staged file's reason, then a
    // period.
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
    // Once this end is closed, GPSBabel holds the only write end, so the copy sees the pipe end
    // when GPSBabel exits.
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

void GPSConverterOutput::finish(int status, const QString &outFormat, const std::optional<QString> &toolText,
    const QString &inputName, QObject *context, Finished done)
{
    m_pipe->close();
    // Adds the tool's text on a new line only when it holds more than whitespace. The result is
    // never absent.
    const auto withToolText = [toolText](QString message) {
        if (toolText && !toolText->trimmed().isEmpty())
            message += QLatin1Char('\n') + *toolText;
        return std::optional<QString>(message);
    };
    // What is known without the disk fails at once; the report still comes queued, as it would
    // from the worker.
    std::optional<GPSOutputFinisher::Outcome> early;
    // A failed write wins over a non-zero status, and that wins over an ignored-option text. A
    // non-zero status passes the tool text as it is, which may be absent. Status 0 with none of
    // these goes on to the disk checks.
    if (const std::optional<int> error = m_pipe->writeError())
        early = GPSOutputFinisher::Outcome {
            false, withToolText(sentence(GPSOutputFileCheck::incompleteText(), m_staged->targetPath(), *error))};
    else if (status != 0)
        early = GPSOutputFinisher::Outcome {false, toolText};
    else if (std::optional<QString> unknownOption = unknownOptionFailure(toolText))
        early = GPSOutputFinisher::Outcome {false, std::move(unknownOption)};
    // m_staged is moved out, so discard() no longer removes this file itself. The worker's copy
    // owns it and removes it on every path that does not commit.
    std::shared_ptr<GPSStagedOutputFile> staged = std::move(m_staged);
    const qint64 copied = m_pipe->bytesCopied();
    m_finisher.start(
        context,
        [staged, copied, outFormat, inputName, early, withToolText](const GPSOutputFinisher::StillWanted &stillWanted) {
            if (early) {
                staged->discard();
                return *early;
            }
            const QString message = finishStaged(*staged, copied, outFormat, inputName, stillWanted);
            if (message.isEmpty())
                return GPSOutputFinisher::Outcome {true, std::nullopt};
            return GPSOutputFinisher::Outcome {false, withToolText(message)};
        },
        [done = std::move(done)](
            const GPSOutputFinisher::Outcome &outcome) { done(outcome.succeeded, outcome.failure); });
}

QString GPSConverterOutput::finishStaged(GPSStagedOutputFile &staged, qint64 bytesCopied, const QString &outFormat,
    const QString &inputName, const std::function<bool()> &stillWanted)
{
    struct stat st
    {
    };
    const int fd = staged.writeDescriptor();
    QString message;
    // NMEA is mended and checked in one pass over the file.
    GPSOutputFileCheck::NmeaScan scan;
    const bool nmea = isNmea(outFormat);
    // The staged file's size, read through its open descriptor, must equal the bytes the pipe
    // copied. A missing descriptor or any other size means the copy is incomplete.
    if (fd < 0 || ::fstat(fd, &st) != 0 || qint64(st.st_size) != bytesCopied) {
        message = GPSOutputFileCheck::incompleteText();
    } else if (const std::optional<int> mendError = nmea ? mendSentences(staged, &scan) : std::nullopt) {
        message = sentence(GPSOutputFileCheck::incompleteText(), staged.targetPath(), *mendError);
    } else if (!stillWanted()) {
        // Cancelled: nobody hears of it.
        message = GPSOutputFileCheck::incompleteText();
    } else {
        // For NMEA, the scan gathered while mending is used rather than reading the file again;
        // other formats are checked from the staged path.
        message = nmea
            ? scan.failureMessage(staged.stagedPath(), inputName, staged.targetPath())
            : GPSOutputFileCheck::failureMessage(staged.stagedPath(), outFormat, inputName, staged.targetPath());
        if (message.isEmpty()) {
            QString reason;
            // commit() gets stillWanted too; true means the file now stands at the target path.
            if (staged.commit(&reason, stillWanted))
                return {};
            // A target changed during the run: the output was whole, and the reason says it all.
            message
                = (staged.targetChanged() ? reason : GPSOutputFileCheck::incompleteText() + QLatin1Char(' ') + reason)
                + QLatin1Char('.');
        }
    }
    // Every path that does not return after a commit ends here, so a failed or cancelled run
    // leaves no staged file.
    staged.discard();
    return message;
}

bool GPSConverterOutput::isNmea(const QString &outFormat)
{
    // Only the part before the first comma is compared, trimmed and in any case, so
    // "nmea,snlen=10" and " NMEA" both count.
    return outFormat.section(QLatin1Char(','), 0, 0).trimmed().compare(QLatin1String("nmea"), Qt::CaseInsensitive) == 0;
}

std::optional<int> GPSConverterOutput::mendSentences(GPSStagedOutputFile &staged, GPSOutputFileCheck::NmeaScan *scan)
{
    // A second, read-only descriptor on the staged path lets repairFile read the copy while it
    // writes through the write descriptor; O_CLOEXEC keeps it out of child processes.
    const int readFd = ::open(QFile::encodeName(staged.stagedPath()).constData(), O_RDONLY | O_CLOEXEC);
    if (readFd < 0)
        return errno;
    const std::optional<qint64> mended = GPSNMEASentenceRepair::repairFile(
        readFd, staged.writeDescriptor(), [scan](QByteArrayView bytes) { scan->add(bytes); });
    // errno is saved before close() can change it; it is returned only when repairFile gave no
    // count.
    const int error = errno;
    ::close(readFd);
    if (!mended)
        return error;
    // A count of 0 means nothing was broken, and nothing is logged.
    if (*mended > 0)
        SystemLog::log(
            QStringLiteral("GPSBabel wrote %1 NMEA sentences broken; they were written right.").arg(*mended));
    return std::nullopt;
}

void GPSConverterOutput::setDurable(bool durable)
{
    // Kept in m_durable too, so a setting made while create() runs still reaches the staged file
    // in created().
    m_durable = durable;
    if (m_staged)
        m_staged->setDurable(durable);
}

bool GPSConverterOutput::isDurable() const
{
    // False without a staged file, whatever m_durable holds.
    return m_staged && m_staged->isDurable();
}

void GPSConverterOutput::discard()
{
    m_pipe->close();
    // The cancel comes before the block is taken. The worker's stillWanted() check and this take
    // run under the same mutex, so exactly one side removes a file made meanwhile.
    m_finisher.cancel();
    if (m_creation) {
        // The worker has made the file and its report is on its way, or it sees the cancel and
        // removes the file itself.
        std::unique_ptr<GPSStagedOutputFile> made;
        {
            const std::lock_guard<std::mutex> lock(m_creation->mutex);
            made = std::move(m_creation->staged);
        }
        m_creation.reset();
        discardOnWorker(std::move(made));
    }
    // A file still held here was never handed to finish(), and it is discarded on this thread,
    // unlike one from the creation.
    if (m_staged)
        m_staged->discard();
}
