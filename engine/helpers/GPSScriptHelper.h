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
// Scripts quote every value they embed as one single-quoted shell word. Every tool line starts with
// "setpriv --pdeathsig KILL --", so a tool dies with the shell that runs it (the shell itself dies
// with the application). A line that downloads or converts ends in "|| exit", and every line that
// clears the logger starts with "gpx_is_complete <gpx>", a function defined at the script's top: the
// GPX file ends with its closing root element and holds a wpt, trkpt or rtept. So a logger is cleared
// only after its whole log was saved; otherwise the script says why and ends with status 1.
//
// A failed run on a serial port that this user may not open says so first, naming the port's group
// (GPSPortAccess), before the tools' own text.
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

    std::optional<QString> missingTool() const override;

    // The whole script text for a run, with its temporary paths, or absent with the reason.
    std::optional<QString> buildScript(
        const QString &protocol, const QVariantMap &settings, ScriptFiles *files, QString *errorMessage) const;

    // The running script's GPX path (empty when idle), and the error text collected so far.
    const QString &outPath() const { return m_outPath; }
    std::optional<QString> errorMessage() const { return m_errorText.text(); }
    PQXShellWrapper *shellWrapper() const { return m_shellWrapper.get(); }

    // One shell word that stands for text literally: 'text', each ' written as '\''.
    static QString shellQuote(const QString &text);
    // The serial device of a port name: "usb:" stays, any other name N is "/dev/N".
    static QString deviceValue(const QString &portName);
    // The integer at the start of a text: leading white space, an optional sign, decimal digits;
    // 0 when the text does not start with a number.
    static int leadingInt(const QString &text);
    // The definition of the shell function gpx_is_complete, one line ending in a line feed; scripts
    // that clear a logger carry it after "#!/bin/bash".
    static QString gpxCheckDefinition();

    // PQXShellWrapperDelegate
    void processStarted(PQXShellWrapper *wrapper) override;
    void processAppendOutput(PQXShellWrapper *wrapper, const QString &piece) override;
    void processAppendError(PQXShellWrapper *wrapper, const QString &piece) override;
    void processFinishedWithTerminationStatus(PQXShellWrapper *wrapper, int status) override;

protected:
    explicit GPSScriptHelper(QObject *parent = nullptr);

    // The lines after "#!/bin/bash", each ending in a line feed, for the port name of the chosen
    // port kind; absent (with the reason) when the run is refused. Takes its temporary paths.
    virtual std::optional<QString> scriptLines(const QString &protocol, const QString &portName, bool erase,
        ScriptFiles *files, QString *errorMessage) const = 0;
    // The tools a run needs, each with where it is expected in the bundle.
    struct BundledTool
    {
        QString name;
        QString path;
        bool executable = false; // run as a program, not read by an interpreter
    };
    virtual QList<BundledTool> bundledTools() const = 0;
    // The serial device node a run on the port opens; empty where the tool finds its device itself.
    virtual QString serialDevicePath(const QString &portName) const;
    // A piece of error text that is not collected.
    virtual bool ignoresErrorPiece(const QString &piece) const;
    // Whether a run that ended with status 0 produced its log.
    virtual bool downloadSucceeded(const QString &gpxPath) const;
    void reportProgress(double progress);

    // A fresh temporary path with the extension.
    static QString temporaryPath(const QString &extension);
    // The guard in front of every line that clears the logger.
    static QString eraseGuard(const QString &gpxPath);
    // The start of every line that runs a tool: the tool gets SIGKILL when the shell dies.
    static QString runTool();

private:
    void clearRun();
    // Removes the run's script and raw dump, and its GPX too unless keepGpx (a download handed on).
    void removeRunFiles(bool keepGpx);

    std::shared_ptr<PQXShellWrapper> m_shellWrapper;
    QString m_outPath;
    GPSToolErrorText m_errorText;
    ScriptFiles m_runFiles;
    QString m_scriptPath;
    QString m_devicePath;
};
