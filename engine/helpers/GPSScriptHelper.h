#pragma once

#include "engine/GPSHelper.h"
#include "engine/GPSToolErrorText.h"
#include "engine/PQXShellWrapperDelegate.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class PQXShellWrapper;

// What the logger-tool helpers (iGotU, iTrackU, Royaltek) share: a download runs as a bash script of
// a few tool lines, written to a fresh temporary file and run as "/bin/bash <script>"; the script's
// error text is collected (its start and end only, when it is long: GPSToolErrorText), and at the end the temporary GPX
// file or the error text is reported.
//
// Before a script is written, the helper's tools must be in the bundle; a missing one is named with
// the path it is expected at.
//
// Scripts quote every value they embed as one single-quoted shell word. Every tool line runs its tool
// through the script's function run_tool (scriptStart()), under "setpriv --pdeathsig KILL --", so a
// tool dies with the shell that runs it (the shell itself dies with the application). A line that
// downloads or converts ends in "|| exit".
//
// A tool that a signal ends (a crash, a kill from elsewhere) ends inside the script, and the shell
// itself exits normally: run_tool keeps the shell's own report of it (a job line naming the script's
// temporary paths) out of the error text and writes the tool's name and status to the run's status
// file, a fresh temporary path that the script gets as its only argument. A failed run whose status
// file names a tool says so first: "rgm3800.py stopped unexpectedly: signal SIGSEGV (Segmentation
// fault)."
//
// A run that asks for the logger to be cleared downloads first and clears nothing: the lines that
// clear the logger are a second, short script that clearLogger() runs, which the run's owner calls
// only once the final output file (converted from the downloaded GPX) has passed its check and is in
// place. A download, conversion or output that fails leaves the log on the logger.
//
// A failed run on a serial port that this user may not open says so first, naming the port's group
// (GPSPortAccess), before the tools' own text. That text never shows the temporary script's path: the
// shell's "<script>: line N: " before its messages is taken out; a shell that a signal ended unasked
// says so first, naming the first tool ("<tool> stopped unexpectedly: signal SIGKILL (Killed).").
class GPSScriptHelper : public GPSHelper, public PQXShellWrapperDelegate
{
    Q_OBJECT
public:
    // The temporary files of one script.
    struct ScriptFiles
    {
        QString gpxPath;
        QString rawDumpPath; // only where the tool writes a raw dump first
    };

    ~GPSScriptHelper() override;

    bool processProtocol(const QString &protocol, const std::optional<QString> &addlArguments,
        const QVariantMap &settings, QString *errorMessage = nullptr) override;
    void cancel() override;
    bool clearsLoggerLater() const override { return m_clearLater; }
    bool clearLogger(QString *errorMessage = nullptr) override;

    std::optional<QString> missingTool() const override;

    // The whole download script text for a run, with its temporary paths, or absent with the reason.
    std::optional<QString> buildScript(
        const QString &protocol, const QVariantMap &settings, ScriptFiles *files, QString *errorMessage) const;
    // The script that clears the logger of the run's settings, or absent with the reason.
    std::optional<QString> buildClearScript(
        const QString &protocol, const QVariantMap &settings, QString *errorMessage) const;

    // The running script's GPX path (empty when idle), and the error text collected so far.
    const QString &outPath() const { return m_outPath; }
    std::optional<QString> errorMessage() const { return m_errorText.text(); }
    PQXShellWrapper *shellWrapper() const { return m_shellWrapper.get(); }

    // A tool's error text as the script's shell passed it on, without the script's path and line
    // that the shell puts before its own messages ("<script>: line 2: /dev/ttyS0: Input/output
    // error" gives "/dev/ttyS0: Input/output error").
    static std::optional<QString> toolText(const std::optional<QString> &text, const QString &scriptPath);

    // One shell word that stands for text literally: 'text', each ' written as '\''.
    static QString shellQuote(const QString &text);
    // The start of every script: "#!/bin/bash", then the function run_tool that every tool line
    // calls.
    static QString scriptStart();
    // The tool that a signal ended, as the status file a script wrote gives it: its name and the
    // signal's number. Absent for anything else (no status, or a status that is not a signal's).
    struct SignalledTool
    {
        QString name;
        int signal = 0;
    };
    static std::optional<SignalledTool> signalledTool(const QByteArray &statusFileText);

    // PQXShellWrapperDelegate
    void processStarted(PQXShellWrapper *wrapper) override;
    void processAppendOutput(PQXShellWrapper *wrapper, const QString &piece) override;
    void processAppendError(PQXShellWrapper *wrapper, const QString &piece) override;
    void processFinishedWithTerminationStatus(PQXShellWrapper *wrapper, int status) override;

protected:
    explicit GPSScriptHelper(QObject *parent = nullptr);

    // The download lines after "#!/bin/bash", each ending in a line feed, for the port name of the
    // chosen port kind; absent (with the reason) when the run is refused. Takes its temporary paths.
    virtual std::optional<QString> scriptLines(
        const QString &protocol, const QString &portName, ScriptFiles *files, QString *errorMessage) const = 0;
    // The lines that clear the logger, likewise.
    virtual std::optional<QString> clearLines(
        const QString &protocol, const QString &portName, QString *errorMessage) const = 0;
    // The tools a run needs, each with where it is expected in the bundle.
    struct BundledTool
    {
        QString name;
        QString path;
        bool executable = false; // run as a program, not read by an interpreter
    };
    virtual QList<BundledTool> bundledTools() const = 0;
    // "#!/bin/bash" and run_tool before the lines; absent with them.
    static std::optional<QString> withScriptStart(const std::optional<QString> &lines);
    // The serial device node a run on the port opens; empty where the tool finds its device itself.
    virtual QString serialDevicePath(const QString &portName) const;
    // A piece of error text that is not collected.
    virtual bool ignoresErrorPiece(const QString &piece) const;
    // Whether a run that ended with status 0 produced its log.
    virtual bool downloadSucceeded(const QString &gpxPath) const;
    void reportProgress(double progress);

    // A fresh temporary path with the extension.
    static QString temporaryPath(const QString &extension);
    // The start of every line that runs a tool: "run_tool '<name>' ", then the command. The tool gets
    // SIGKILL when the shell dies; name is the tool's name in the message of a signal that ends it.
    static QString runTool(const QString &name);

private:
    void clearRun();
    // Removes the run's script and raw dump, and its GPX too unless keepGpx (a download handed on).
    void removeRunFiles(bool keepGpx);
    // The failure text of the run that ended with status: the tools' text (toolText()), after the
    // line that names the signal when one ended a tool or the script unasked.
    std::optional<QString> runText(int status) const;
    // Writes script to a fresh temporary file and starts it; false with the reason.
    bool startScript(const QString &script, QString *errorMessage);
    // The tool a signal ended, from the run's status file.
    std::optional<SignalledTool> readSignalledTool() const;

    std::shared_ptr<PQXShellWrapper> m_shellWrapper;
    QString m_outPath;
    GPSToolErrorText m_errorText;
    ScriptFiles m_runFiles;
    QString m_scriptPath;
    QString m_statusPath; // written by the script only when a signal ended one of its tools
    QString m_devicePath;
    // What clearLogger() needs of the run: its protocol and settings.
    bool m_clearLater = false; // asked for and not yet started
    bool m_downloaded = false; // the last download succeeded
    bool m_clearing = false;
    QString m_protocol;
    QString m_portName; // the run's port, for clearLogger()
};
