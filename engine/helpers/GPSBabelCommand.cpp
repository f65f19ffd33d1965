/*
 * Builds GPSBabel command lines and runs one conversion at a time, following its progress, its end
 * and its output. start() launches the arguments through GPSToolLauncher, first moving a list that
 * is too long into options files in a temporary folder. startWithOutput() first creates a
 * GPSConverterOutput and starts once it is ready. toolEnded() records the exit status, and a run
 * counts as ended only once any output has also been copied; finish() then turns all of this into
 * a Result. stop(), which start() and the destructor also call, discards this state.
 */
#include "engine/helpers/GPSBabelCommand.h"

#include "engine/GPSConverterOutput.h"
#include "engine/GPSToolLauncher.h"
#include "engine/PQXShellWrapper.h"
#include "platform/AppBundle.h"
#include "platform/FileStaging.h"
#include "platform/LeadingInteger.h"
#include "platform/Localization.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"
#include "utilities/QMRTemporary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

const QString kToolName = QStringLiteral("GPSBabel");
// No preferences file: a user's own GPSBabel preferences change no run.
const QStringList kNoPreferences {QStringLiteral("-p"), QStringLiteral("/dev/null")};

// A progress record is a few dozen characters; anything longer without an end is not one.
constexpr qsizetype kMaxPendingRecord = 256;

bool endsRecord(QChar c)
{
    return c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

// Takes the format name before any comma of its options, trimmed and lowered: " KML,lines=0" gives
// "kml".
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
    // A path the bundle reports wins; otherwise the converter is expected under the bundle's
    // libexec folder, whether or not it is there.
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
    QStringList options = kNoPreferences;
    options << QStringLiteral("-vs");
    if (formatName(outFormat) == QLatin1String("kml"))
        options << QStringLiteral("-s");
    return options;
}

QStringList GPSBabelCommand::arguments(const Request &request)
{
    // Progress options come only with a request that asks for progress. Every run gets the
    // no-preferences pair first, which start() keeps in front of any options file.
    QStringList arguments = request.progress ? leadingOptions(request.outFormat) : kNoPreferences;
    arguments << dataTypeOptions(request.letters) << QStringLiteral("-i") << request.inputFormat;
    for (const QString &input : request.inputs)
        arguments << QStringLiteral("-f") << input;
    // A given droppedKinds list replaces the filter built from the letters: an empty list drops
    // nothing and adds no -x, while an absent one falls back to dataTypeFilter().
    if (request.droppedKinds) {
        if (!request.droppedKinds->isEmpty())
            arguments << QStringLiteral("-x")
                      << QStringLiteral("nuketypes,") + request.droppedKinds->join(QLatin1Char(','));
    } else {
        arguments << dataTypeFilter(request.letters);
    }
    if (!request.outFormat.isEmpty())
        arguments << QStringLiteral("-o") << request.outFormat << QStringLiteral("-F") << request.outPath;
    return arguments;
}

QStringList GPSBabelCommand::formatListArguments()
{
    return kNoPreferences + QStringList {QStringLiteral("-^3")};
}

std::optional<double> GPSBabelCommand::progressFromOutput(QString &pending, const QString &piece)
{
    // Example: pending "" and piece "12\r34\r5" keep "5" as pending and return 0.34 from the
    // record "34"; a record of 150 gives 1.0 after clamping.
    const QString text = pending + piece;
    qsizetype end = text.size();
    while (end > 0 && !endsRecord(text.at(end - 1)))
        --end;
    // What follows the last record's end is carried to the next piece.
    pending = text.mid(end);
    // Dropping it keeps the carried text bounded from piece to piece.
    if (pending.size() > kMaxPendingRecord)
        pending.clear();

    // Walk the complete records from the last one back to the first that starts with a number.
    while (end > 0) {
        qsizetype recordEnd = end - 1;
        // Skips the run of CR and LF before end, so a "\r\n" pair or a blank record yields no
        // empty record.
        while (recordEnd > 0 && endsRecord(text.at(recordEnd - 1)))
            --recordEnd;
        qsizetype recordStart = recordEnd;
        while (recordStart > 0 && !endsRecord(text.at(recordStart - 1)))
            --recordStart;
        // Records are taken as percentages, so the last complete record that starts with an
        // integer wins, and earlier ones are never looked at.
        if (const auto value = LeadingInteger::value(QStringView(text).mid(recordStart, recordEnd - recordStart)))
            return std::clamp(static_cast<double>(*value) / 100.0, 0.0, 1.0);
        end = recordStart;
    }
    return std::nullopt;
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
    // Example: letters {"w"} keep waypoints and give -x nuketypes,tracks, {"r"} give
    // nuketypes,waypoints,tracks, and empty letters give no options.
    if (leavesOutWaypoints(letters))
        kinds << QStringLiteral("waypoints");
    if (leavesOutTracks(letters))
        kinds << QStringLiteral("tracks");
    if (kinds.isEmpty())
        return {};
    return {QStringLiteral("-x"), QStringLiteral("nuketypes,") + kinds.join(QLatin1Char(','))};
}

std::optional<QList<QByteArray>> GPSBabelCommand::optionsFileTexts(const QStringList &arguments, QString *refused)
{
    // Starts with one text and writes each argument as one double-quoted line. A new text begins
    // when the current one has reached kOptionsFileLines and the next argument is -f, so a -f and
    // its file name never straddle two texts, and a text may run past the limit until the next -f.
    QList<QByteArray> texts {QByteArray()};
    qsizetype lines = 0;
    for (const QString &argument : arguments) {
        // GPSBabel splits the file's lines at spaces, keeps what stands between double quotes as one
        // word, and has no way to put a double quote inside one; a line break ends the line.
        if (argument.contains(QLatin1Char('"')) || argument.contains(QLatin1Char('\n'))
            || argument.contains(QLatin1Char('\r'))) {
            // refused names the first argument that cannot be written, for the caller's message.
            if (refused)
                *refused = argument;
            return std::nullopt;
        }
        // An option and its value stay in one file; "-f" only ever stands in an option's place.
        if (lines >= kOptionsFileLines && argument == QLatin1String("-f")) {
            texts.append(QByteArray());
            lines = 0;
        }
        texts.last() += '"' + argument.toUtf8() + "\"\n";
        ++lines;
    }
    return texts;
}

bool GPSBabelCommand::needsOptionsFile(const QStringList &arguments)
{
    qsizetype size = 0;
    for (const QString &argument : arguments)
        size += argument.toUtf8().size() + 1 + qsizetype(sizeof(char *));
    return size > kMaximumCommandLine;
}

namespace {

// An options file, new in the run's own folder: GPSBabel reads it once and it goes when GPSBabel
// ends, so it is written without the syncs of a file that replaces another.
bool writeOptionsFile(const QString &path, const QByteArray &text, QString *reason)
{
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL fails on any existing file and O_NOFOLLOW on a symbolic link, so only a file this
    // call creates is written, and 0600 keeps it to the owner.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *reason = FileStaging::errorText(errno);
        return false;
    }
    int error = 0;
    const bool written = FileStaging::writeAll(fd, text, &error);
    const bool closed = FileStaging::closeChecked(fd);
    if (written && closed)
        return true;
    *reason = FileStaging::errorText(written ? errno : error);
    ::unlink(name.constData());
    return false;
}

} // namespace

bool GPSBabelCommand::start(const QStringList &arguments, const QString &workFolder,
    std::unique_ptr<GPSConverterOutput> output, PQXShellWrapperDelegate *delegate, QString *errorMessage)
{
    // Any earlier run, its options folder and its output go first.
    stop();
    QStringList toolArguments = arguments;
    if (needsOptionsFile(arguments)) {
        // The preferences file is chosen before GPSBabel reads the options file: it stays in front.
        const qsizetype kept = arguments.value(0) == QLatin1String("-p") && arguments.size() > 1 ? 2 : 0;
        QString refused;
        const auto texts = optionsFileTexts(arguments.mid(kept), &refused);
        if (!texts) {
            if (errorMessage) {
                *errorMessage = Localization::localizedString(
                    QStringLiteral("GPSBabel cannot be handed \"%1\" in a list this long: the name holds a "
                                   "double quote or a line break."))
                                    .arg(refused);
            }
            if (output)
                output->discard();
            return false;
        }
        // A folder of the instance's own: the top file names the parts, each read with -b in turn.
        const QString top = qmr_uniqueTemporaryFile(QStringLiteral("options.gpsbabel"));
        m_optionsFolder = QFileInfo(top).path();
        QByteArray topText;
        QString reason;
        bool written = QFileInfo(m_optionsFolder).isDir();
        // Stops at the first part that fails, with reason set by writeOptionsFile; the top file is
        // written only after every part.
        for (qsizetype i = 0; written && i < texts->size(); ++i) {
            const QString part = m_optionsFolder + QStringLiteral("/part-%1.gpsbabel").arg(i);
            written = writeOptionsFile(part, texts->at(i), &reason);
            topText += "\"-b\"\n\"" + part.toUtf8() + "\"\n";
        }
        if (!written || !writeOptionsFile(top, topText, &reason)) {
            SystemLog::log(
                QStringLiteral("GPSBabel's options file in %1 could not be written: %2").arg(m_optionsFolder, reason));
            removeOptionsFile();
            if (errorMessage) {
                *errorMessage = Localization::localizedString(
                    QStringLiteral("The list of files could not be handed to GPSBabel: %1"))
                                    .arg(reason);
            }
            if (output)
                output->discard();
            return false;
        }
        // The command line shrinks to the kept preferences pair, -b and the top file's path.
        toolArguments = arguments.mid(0, kept) + QStringList {QStringLiteral("-b"), top};
    }
    auto wrapper = GPSToolLauncher::start(workFolder, QStringList {converterPath()} + toolArguments, delegate,
        errorMessage, output ? output->inheritedDescriptor() : -1);
    if (!wrapper)
        removeOptionsFile();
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
                // When the copy finishes before the tool ends, hasEnded() is still false here, and
                // toolEnded()'s return value reports the end instead.
                if (hasEnded())
                    emit ended();
            },
            Qt::QueuedConnection);
    }
    // State is reset only after a successful launch; a failed start leaves the members as stop()
    // left them.
    m_shellWrapper = std::move(wrapper);
    m_output = std::move(output);
    m_errorText.clear();
    m_pendingRecord.clear();
    m_endStatus.reset();
    m_signal.reset();
    return true;
}

void GPSBabelCommand::startWithOutput(const QString &outPath, unsigned mode, bool durable, Arguments arguments,
    const QString &workFolder, PQXShellWrapperDelegate *delegate, Started started)
{
    stop();
    m_output = GPSConverterOutput::create(outPath, mode, durable, this,
        [this, arguments = std::move(arguments), workFolder, delegate, started = std::move(started)](
            const std::optional<QString> &failure) {
            // Taken out of m_output first: start() begins with stop(), which would discard an
            // output still held there.
            std::unique_ptr<GPSConverterOutput> output = std::move(m_output);
            if (failure) {
                output.reset();
                started(failure);
                return;
            }
            // The argument list is built only now, from the path the output gives the tool.
            const QStringList toolArguments = arguments(output->toolPath());
            QString message;
            if (!start(toolArguments, workFolder, std::move(output), delegate, &message)) {
                started(message.isEmpty() ? std::nullopt : std::optional<QString>(message));
                return;
            }
            started(std::nullopt);
        });
}

void GPSBabelCommand::stop()
{
    if (m_shellWrapper) {
        m_shellWrapper->setDelegate(nullptr);
        m_shellWrapper->stopProcess();
    }
    m_shellWrapper.reset();
    removeOptionsFile();
    if (m_output)
        m_output->discard();
    m_output.reset();
    m_errorText.clear();
    m_pendingRecord.clear();
    m_endStatus.reset();
    m_signal.reset();
}

qint64 GPSBabelCommand::processId() const
{
    return m_shellWrapper ? m_shellWrapper->processId() : 0;
}

void GPSBabelCommand::removeOptionsFile()
{
    if (!m_optionsFolder.isEmpty())
        QDir(std::exchange(m_optionsFolder, {})).removeRecursively();
}

bool GPSBabelCommand::toolEnded(int status)
{
    // The folder goes as soon as the tool ends, before finish() runs.
    removeOptionsFile();
    m_pendingRecord.clear();
    m_endStatus = status;
    // Read now, while the wrapper is still held; finish() adds it to the tool text.
    m_signal = m_shellWrapper ? m_shellWrapper->unaskedSignal() : std::nullopt;
    // The last of the output is still in the pipe.
    if (m_output)
        m_output->toolEnded();
    // False while the output is still copying; its copied signal then emits ended().
    return hasEnded();
}

bool GPSBabelCommand::hasEnded() const
{
    // Needs both the exit status and, for a run with an output, a finished copy.
    return m_endStatus.has_value() && (!m_output || m_output->isCopied());
}

void GPSBabelCommand::finish(
    const QString &outFormat, const QString &inputName, std::function<void(const Result &)> done)
{
    Result result;
    result.status = m_endStatus.value_or(-1);
    result.toolText = std::exchange(m_errorText, {}).text();
    if (m_signal)
        result.toolText = GPSToolErrorText::withStoppedBySignal(kToolName, *m_signal, result.toolText);
    m_endStatus.reset();
    m_signal.reset();
    const auto wrapper = std::exchange(m_shellWrapper, nullptr);
    result.failure = result.toolText;
    if (m_output) {
        // The output stays here until it reports, so that stop() reaches it.
        m_output->finish(result.status, outFormat, result.toolText, inputName, this,
            [this, result, done = std::move(done)](bool succeeded, const std::optional<QString> &failure) mutable {
                // Let go of later: this call comes from within the output's report.
                if (m_output)
                    m_output.release()->deleteLater();
                // result was copied into the callback, so its status and tool text survive, and
                // the output's verdict replaces succeeded and failure.
                result.succeeded = succeeded;
                result.failure = failure;
                done(result);
            });
        return;
    }
    // GPSBabel goes on without an option its format does not take.
    result.succeeded = result.status == 0;
    if (result.succeeded) {
        // Example: status 0 with an unknown-option report in the tool text ends unsucceeded, with
        // that report's failure text instead of the whole tool text.
        if (std::optional<QString> unknownOption = GPSConverterOutput::unknownOptionFailure(result.toolText)) {
            result.succeeded = false;
            result.failure = std::move(unknownOption);
        }
    }
    if (result.succeeded)
        result.failure.reset();
    done(result);
}
