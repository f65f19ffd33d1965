#pragma once

#include "engine/GPSToolErrorText.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include "engine/GPSConverterOutput.h"

#include <functional>
#include <memory>
#include <optional>

class PQXShellWrapper;
class PQXShellWrapperDelegate;

// One GPSBabel run of a helper (the download helper, the conversion helper): its command line, made
// from what the helper asks for (Request; the format list's too), GPSBabel started in the work
// folder, its progress records, its error text and its end.
//
// With an output (GPSConverterOutput), GPSBabel writes into the output's pipe and the run is over
// once GPSBabel has ended and the copy is done; a failed write stops GPSBabel, which then can only
// fail. Without one (a run that only clears a logger, or that only looks at its input) the run is
// over when GPSBabel ends. The helper stays the wrapper's delegate and hands the command its reports:
// appendError() the error text it collects, toolEnded() the end; ended() follows, queued, when the
// copy is done after GPSBabel's end. finish() then gives the run's result and leaves the command idle.
//
// GPSBabel ended by a signal that this process did not send (a crash, a kill from elsewhere) fails
// the run with "GPSBabel stopped unexpectedly: signal SIGKILL (Killed)." before its own text.
//
// Data types: the letters "t" and "w" go to GPSBabel as -t and -w, which many of its readers ignore
// (GPX, KML and NMEA among them), so a choice that leaves a kind out also has GPSBabel's nuketypes
// filter drop it (dataTypeFilter()); routes stay as GPSBabel reads them.
//
// Long input lists: a command line longer than kMaximumCommandLine (well below the least room Linux
// gives a command line with its environment) goes to GPSBabel in options files (-b), one option per
// line between double quotes; only a leading "-p <file>" stays in front, since GPSBabel picks its
// preferences before it reads them. GPSBabel reads a file in a time that grows with the square of
// its lines, so the list is cut into parts that a top file names in order. The files are private
// (0600) in a folder of the shared temporary folder named with the instance token, removed when
// GPSBabel ends or the run is stopped. A value that such a file cannot hold (a double quote, a line
// break) refuses the start with a message naming it.
class GPSBabelCommand : public QObject
{
    Q_OBJECT
public:
    // Below the bundle's auxiliary executables.
    static inline const QString kConverterExecutable = QStringLiteral("gpsbabel/bin/gpsbabel");
    // The converter inside the bundle. When it is missing, the path where it belongs: starting it
    // then fails like any program that cannot be launched.
    static QString converterPath();
    // Why the converter cannot be run (missing from the bundle, not executable); absent when it can.
    static std::optional<QString> missingConverter();

    // What a GPSBabel run is asked to do; arguments() makes its command line.
    struct Request
    {
        QStringList letters; // the data types, "-t" and "-w" in their order
        QString inputFormat; // after "-i", with its options
        QStringList inputs; // each after "-f"
        // The kinds dropped after the inputs with the nuketypes filter, in this order; absent: those
        // the letters leave out (dataTypeFilter()).
        std::optional<QStringList> droppedKinds;
        QString outFormat; // after "-o"; empty: no output is named
        QString outPath; // after "-F"
        bool progress = true; // "-vs": progress records on standard output (progressFromOutput())
    };
    // The command line (after the executable's path): GPSBabel's preferences file is always
    // /dev/null, so that a user's own preferences change no run.
    static QStringList arguments(const Request &request);
    // The command line that lists the formats (GPSBabelFormatList).
    static QStringList formatListArguments();

    // The options before the data types. "-s" (short names) goes on KML command lines only: GPSBabel
    // writes GPX and KML with the names either way, and -s costs it time that grows with the square
    // of the points for GPX; for NMEA it replaces waypoint names by words of their descriptions and
    // splits a sentence where a description holds a line break.
    static QStringList leadingOptions(const QString &outFormat);

    // Progress under "-vs": GPSBabel writes records "<percent>/<done>/<total>", each ended by a
    // carriage return; a piece of output may hold several records, part of one, or none with a number
    // (the final "\r\n"). The last complete record of the piece that starts with a number gives the
    // progress, within 0..1; pending holds the unfinished record carried from the pieces before (empty
    // at the start of a run) and is dropped when it grows past any record's length.
    static std::optional<double> progressFromOutput(QString &pending, const QString &piece);
    // The same for the running command's output, carrying its own unfinished record.
    std::optional<double> outputProgress(const QString &piece) { return progressFromOutput(m_pendingRecord, piece); }
    // The bytes of a command line (each argument with its terminator and its pointer) past which
    // the arguments go in an options file.
    static constexpr qsizetype kMaximumCommandLine = 128 * 1024;
    static bool needsOptionsFile(const QStringList &arguments);
    // Lines of one options file, about: GPSBabel's time to read a file grows with the square of its lines.
    static constexpr qsizetype kOptionsFileLines = 1000;
    // The options files' texts for the arguments, a new one before a "-f" past kOptionsFileLines;
    // absent, with the argument in refused, when one cannot be written there.
    static std::optional<QList<QByteArray>> optionsFileTexts(const QStringList &arguments, QString *refused = nullptr);
    // "-t", "-w" for the letters, in their order.
    static QStringList dataTypeOptions(const QStringList &letters);
    // The filter, after the inputs, that drops the kinds a non-empty list of letters leaves out:
    // "-x", "nuketypes,waypoints" for "t" alone, "-x", "nuketypes,tracks" for "w" alone; nothing for
    // an empty list (GPSBabel's own default) or one that names both.
    static QStringList dataTypeFilter(const QStringList &letters);
    // Whether the letters leave tracks (waypoints) out.
    static bool leavesOutTracks(const QStringList &letters);
    static bool leavesOutWaypoints(const QStringList &letters);

    explicit GPSBabelCommand(QObject *parent = nullptr);
    ~GPSBabelCommand() override;

    // Starts GPSBabel with the arguments (after the executable's path) in workFolder, output decoded
    // as ASCII, reporting to delegate; with output, GPSBabel inherits its pipe (arguments name
    // output's toolPath() after "-F"). False, with the message when asked for, when nothing was
    // started; the output is gone then.
    bool start(const QStringList &arguments, const QString &workFolder, std::unique_ptr<GPSConverterOutput> output,
        PQXShellWrapperDelegate *delegate, QString *errorMessage);
    // The same with an output made for outPath first (GPSConverterOutput::create: on a worker), GPSBabel
    // started once it is there with the arguments that arguments() gives for the output's toolPath().
    // started comes on the main thread, queued: with no failure when GPSBabel runs, otherwise with the
    // message of the output or of start(); nothing runs then. stop() meanwhile cancels: started does
    // not come.
    using Started = std::function<void(const std::optional<QString> &failure)>;
    using Arguments = std::function<QStringList(const QString &toolPath)>;
    void startWithOutput(const QString &outPath, unsigned mode, bool durable, Arguments arguments,
        const QString &workFolder, PQXShellWrapperDelegate *delegate, Started started);
    // Whether startWithOutput() waits for its output.
    bool isStarting() const { return m_output && m_output->isCreating(); }
    // Detaches from GPSBabel and stops it, and drops its output; no end follows.
    void stop();
    bool isRunning() const { return bool(m_shellWrapper); }
    // GPSBabel's process id; 0 when none runs.
    qint64 processId() const;

    void appendError(const QString &piece) { m_errorText.append(piece); }
    std::optional<QString> errorText() const { return m_errorText.text(); }
    // GPSBabel ended with status: true when the run is over now; otherwise ended() follows.
    bool toolEnded(int status);
    // Whether the run is over and its result not yet taken.
    bool hasEnded() const;

    struct Result
    {
        bool succeeded = false;
        int status = 0;
        // GPSBabel's own text (after the signal's line, when a signal ended it).
        std::optional<QString> toolText;
        // With an output: the output's failure (GPSConverterOutput::finish); without one: the tool's
        // text, or the text that GPSBabel ignored an option.
        std::optional<QString> failure;
    };
    // The run's result, once it has ended, to done on the main thread; the command is idle once done
    // has been called. With an output the file is in place or gone by then (outFormat and inputName
    // as for GPSConverterOutput::finish, which runs on a worker meanwhile: isFinishing() is true and
    // stop() cancels it, and done is not called); without one the run succeeded when GPSBabel ended
    // with status 0 and took every option, and done is called before finish() returns.
    void finish(const QString &outFormat, const QString &inputName, std::function<void(const Result &)> done);
    bool isFinishing() const { return m_output && m_output->isFinishing(); }
    // Whether the output, if any, replaces a user's file (see GPSConverterOutput::setDurable).
    bool writesDurableOutput() const { return m_output && m_output->isDurable(); }

signals:
    // The copy is done after GPSBabel's end (queued): the run is over.
    void ended();

private:
    std::shared_ptr<PQXShellWrapper> m_shellWrapper;
    std::unique_ptr<GPSConverterOutput> m_output;
    GPSToolErrorText m_errorText;
    std::optional<int> m_endStatus; // GPSBabel has ended, its output may still be on its way
    std::optional<int> m_signal; // the signal that ended it unasked
    QString m_optionsFolder; // the run's options files, when its command line would be too long
    QString m_pendingRecord; // the unfinished progress record of the output

    void removeOptionsFile();
};
