#include "engine/helpers/GPSScriptHelper.h"

#include "engine/GPSHelperDelegate.h"
#include "engine/GPSPortAccess.h"
#include "engine/GPSRunSettings.h"
#include "engine/GPSToolLauncher.h"
#include "engine/PQXShellWrapper.h"
#include "platform/FileStaging.h"
#include "platform/RegularFile.h"
#include "platform/StringFormat.h"
#include "utilities/QMRTemporary.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A script goes under a fresh name in the private temporary folder and is removed after its run:
// it replaces nothing and need not outlast a power cut, so it is written in place, unsynced, with
// every write and the close checked: a script cut short by a full disk never reaches the shell.
bool writeScript(const QString &path, const QByteArray &script)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool written = FileStaging::writeAll(fd, script);
    if (!FileStaging::closeChecked(fd) || !written) {
        ::unlink(name.constData());
        return false;
    }
    return true;
}

} // namespace

GPSScriptHelper::GPSScriptHelper(QObject *parent)
    : GPSHelper(parent)
{
}

GPSScriptHelper::~GPSScriptHelper()
{
    // Nobody is left to hear the end of a run that is still going: stop it.
    if (m_shellWrapper) {
        m_shellWrapper->setDelegate(nullptr);
        m_shellWrapper->stopProcess();
        removeRunFiles(false);
    }
}

QString GPSScriptHelper::shellQuote(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString GPSScriptHelper::temporaryPath(const QString &extension)
{
    return qmr_uniqueTemporaryFile() + QLatin1Char('.') + extension;
}

QString GPSScriptHelper::serialDevicePath(const QString &portName) const
{
    if (portName.isEmpty() || portName == GPSRunSettingsDirectUSBPortName)
        return QString();
    return GPSRunSettings::portPath(portName);
}

QString GPSScriptHelper::runTool(const QString &name)
{
    return QStringLiteral("run_tool ") + shellQuote(name) + QLatin1Char(' ');
}

QString GPSScriptHelper::scriptStart()
{
    // The tool's error stream is the script's, carried on fd 3 past the group's own, where the shell
    // reports a job that a signal ended ("<script>: line N: <pid> Segmentation fault <command>"):
    // that goes nowhere. The line's own redirections apply to the call of run_tool, outside it.
    return QStringLiteral("#!/bin/bash\n"
                          "status_file=$1\n"
                          "run_tool() {\n"
                          "    local name=$1 status\n"
                          "    shift\n"
                          "    { 2>&3 3>&- setpriv --pdeathsig KILL -- \"$@\"; } 3>&2 2>/dev/null\n"
                          "    status=$?\n"
                          "    if [ \"$status\" -gt 128 ] && [ -n \"$status_file\" ]; then\n"
                          "        printf '%s %s\\n' \"$status\" \"$name\" > \"$status_file\"\n"
                          "    fi\n"
                          "    return \"$status\"\n"
                          "}\n");
}

std::optional<GPSScriptHelper::SignalledTool> GPSScriptHelper::signalledTool(const QByteArray &statusFileText)
{
    // "<status> <name>\n", written by run_tool; a shell gives a tool that signal N ended the status
    // 128 + N.
    const qsizetype space = statusFileText.indexOf(' ');
    if (space <= 0)
        return std::nullopt;
    bool ok = false;
    const int status = statusFileText.left(space).toInt(&ok);
    const int signal = status - 128;
    if (!ok || signal < 1 || signal > SIGRTMAX)
        return std::nullopt;
    QByteArray name = statusFileText.mid(space + 1);
    const qsizetype end = name.indexOf('\n');
    if (end >= 0)
        name.truncate(end);
    if (name.isEmpty())
        return std::nullopt;
    return SignalledTool {QString::fromUtf8(name), signal};
}

std::optional<QString> GPSScriptHelper::buildScript(
    const QString &protocol, const QVariantMap &settings, ScriptFiles *files, QString *errorMessage) const
{
    // The logger tools reach USB and serial ports only.
    const auto portName = GPSRunSettings::wiredPortName(settings, errorMessage);
    if (!portName)
        return std::nullopt;
    return withScriptStart(scriptLines(protocol, *portName, files, errorMessage));
}

std::optional<QString> GPSScriptHelper::buildClearScript(
    const QString &protocol, const QVariantMap &settings, QString *errorMessage) const
{
    const auto portName = GPSRunSettings::wiredPortName(settings, errorMessage);
    if (!portName)
        return std::nullopt;
    return withScriptStart(clearLines(protocol, *portName, errorMessage));
}

std::optional<QString> GPSScriptHelper::withScriptStart(const std::optional<QString> &lines)
{
    if (!lines)
        return std::nullopt;
    return scriptStart() + *lines;
}

std::optional<QString> GPSScriptHelper::missingTool() const
{
    for (const BundledTool &tool : bundledTools()) {
        if (auto missing = GPSToolLauncher::missingTool(tool.name, tool.path, tool.executable))
            return missing;
    }
    return std::nullopt;
}

bool GPSScriptHelper::processProtocol(const QString &protocol, const std::optional<QString> & /*addlArguments*/,
    const QVariantMap &settings, QString *errorMessage)
{
    // Asked for, the clearing waits for the owner, also when this run cannot even start: then
    // clearLogger() refuses, and the owner can say that the logger was not cleared.
    m_clearLater = settings.value(GPSRunSettingsEraseKey).toBool();
    m_clearing = false;
    m_protocol = protocol;
    m_portName.clear();
    const auto portName = GPSRunSettings::wiredPortName(settings, errorMessage);
    if (!portName)
        return false;
    m_portName = *portName;
    ScriptFiles files;
    const auto script = withScriptStart(scriptLines(protocol, *portName, &files, errorMessage));
    if (!script)
        return false;
    if (const auto missing = missingTool()) {
        if (errorMessage)
            *errorMessage = *missing;
        return false;
    }

    if (!startScript(*script, errorMessage))
        return false;
    m_runFiles = files;
    m_devicePath = serialDevicePath(*portName);
    m_outPath = files.gpxPath;
    return true;
}

bool GPSScriptHelper::clearLogger(QString *errorMessage)
{
    // Only after a download that succeeded and has ended.
    if (!m_clearLater || m_shellWrapper || !m_downloaded) {
        if (errorMessage)
            *errorMessage = QStringLiteral("Invalid arguments");
        return false;
    }
    const auto script = withScriptStart(clearLines(m_protocol, m_portName, errorMessage));
    if (!script || !startScript(*script, errorMessage))
        return false;
    m_devicePath = serialDevicePath(m_portName);
    m_clearLater = false;
    m_downloaded = false;
    m_clearing = true;
    return true;
}

bool GPSScriptHelper::startScript(const QString &script, QString *errorMessage)
{
    const QString scriptPath = temporaryPath(QStringLiteral("sh"));
    if (!writeScript(scriptPath, script.toUtf8())) {
        if (errorMessage)
            *errorMessage = stringWithFormat(QStringLiteral("Failed to write script: %@"), {scriptPath});
        return false;
    }

    // Fresh and not yet there: the script makes it only when a signal ends one of its tools.
    const QString statusPath = temporaryPath(QStringLiteral("status"));
    auto wrapper = GPSToolLauncher::start(
        QStringLiteral("."), {QStringLiteral("/bin/bash"), scriptPath, statusPath}, this, errorMessage);
    if (!wrapper) {
        QFile::remove(scriptPath);
        return false;
    }
    m_shellWrapper = std::move(wrapper);
    m_scriptPath = scriptPath;
    m_statusPath = statusPath;
    m_errorText.clear();
    return true;
}

void GPSScriptHelper::cancel()
{
    if (!m_shellWrapper)
        return;
    m_shellWrapper->setDelegate(nullptr);
    m_shellWrapper->stopProcess();
    removeRunFiles(m_clearing);
    m_runFiles = {};
    m_scriptPath.clear();
    m_statusPath.clear();
    m_devicePath.clear();
    m_downloaded = false;
    m_clearing = false;
}

void GPSScriptHelper::processStarted(PQXShellWrapper * /*wrapper*/)
{
}

void GPSScriptHelper::processAppendOutput(PQXShellWrapper * /*wrapper*/, const QString & /*piece*/)
{
}

bool GPSScriptHelper::ignoresErrorPiece(const QString & /*piece*/) const
{
    return false;
}

void GPSScriptHelper::processAppendError(PQXShellWrapper * /*wrapper*/, const QString &piece)
{
    if (ignoresErrorPiece(piece))
        return;
    m_errorText.append(piece);
}

bool GPSScriptHelper::downloadSucceeded(const QString & /*gpxPath*/) const
{
    return true;
}

void GPSScriptHelper::reportProgress(double progress)
{
    if (GPSHelperDelegate *d = delegate())
        d->gpsHelperProgress(this, progress);
}

void GPSScriptHelper::clearRun()
{
    m_shellWrapper.reset();
    m_outPath.clear();
    m_errorText.clear();
    m_runFiles = {};
    m_scriptPath.clear();
    m_statusPath.clear();
    m_devicePath.clear();
}

void GPSScriptHelper::removeRunFiles(bool keepGpx)
{
    // Every path here was made fresh in the shared temporary folder for this run.
    for (const QString &path :
        {m_scriptPath, m_statusPath, m_runFiles.rawDumpPath, keepGpx ? QString() : m_runFiles.gpxPath}) {
        if (!path.isEmpty())
            QFile::remove(path);
    }
}

std::optional<QString> GPSScriptHelper::toolText(const std::optional<QString> &text, const QString &scriptPath)
{
    if (!text || scriptPath.isEmpty())
        return text;
    // The shell starts its own messages with the script's path and line: "<script>: line 2: ".
    static const QString kLine = QStringLiteral(": line [0-9]+: ");
    QString cleaned = *text;
    cleaned.remove(QRegularExpression(
        QRegularExpression::escape(scriptPath) + QStringLiteral("(") + kLine + QStringLiteral("|: )")));
    return cleaned;
}

std::optional<GPSScriptHelper::SignalledTool> GPSScriptHelper::readSignalledTool() const
{
    if (m_statusPath.isEmpty())
        return std::nullopt;
    // One short line; anything longer was not written by run_tool.
    const std::optional<QByteArray> text = RegularFile::readAll(m_statusPath, 256);
    if (!text)
        return std::nullopt;
    return signalledTool(*text);
}

std::optional<QString> GPSScriptHelper::runText(int status) const
{
    std::optional<QString> text = toolText(m_errorText.text(), m_scriptPath);
    if (status != 0) {
        if (const std::optional<SignalledTool> tool = readSignalledTool())
            return GPSToolErrorText::withStoppedBySignal(tool->name, tool->signal, text);
    }
    if (m_shellWrapper) {
        if (const std::optional<int> signal = m_shellWrapper->unaskedSignal()) {
            const QList<BundledTool> tools = bundledTools();
            const QString name = tools.isEmpty() ? QStringLiteral("The logger tool") : tools.first().name;
            text = GPSToolErrorText::withStoppedBySignal(name, *signal, text);
        }
    }
    return text;
}

void GPSScriptHelper::processFinishedWithTerminationStatus(PQXShellWrapper * /*wrapper*/, int status)
{
    if (m_clearing) {
        m_clearing = false;
        std::optional<QString> message = runText(status);
        if (status != 0)
            message = GPSPortAccess::withDeniedReason(m_devicePath, message);
        removeRunFiles(true);
        clearRun();
        if (GPSHelperDelegate *d = delegate()) {
            if (status == 0)
                d->gpsHelperDidClearLogger(this);
            else
                d->gpsHelperDidFailToClearLogger(this, message);
        }
        return;
    }
    const QString outPath = m_outPath;
    std::optional<QString> message = runText(status);
    const bool succeeded = status == 0 && downloadSucceeded(outPath);
    if (!succeeded)
        message = GPSPortAccess::withDeniedReason(m_devicePath, message);
    m_downloaded = succeeded;
    removeRunFiles(succeeded);
    // The run is over before the delegate hears of it: it may start another or let this helper go.
    clearRun();
    GPSHelperDelegate *d = delegate();
    if (!d)
        return;
    if (succeeded)
        d->gpsHelperDidDownload(this, outPath);
    else
        d->gpsHelperDidFail(this, message);
}
