#pragma once

#include "engine/GPSOutputFinisher.h"
#include "engine/formats/GPSOutputFileCheck.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class GPSOutputPipe;
class GPSStagedOutputFile;

// The output file of one GPSBabel run. GPSBabel writes into a pipe (GPSOutputPipe) that this process
// copies into a staged file beside the output path (GPSStagedOutputFile): every write that fails is
// seen, whatever the format, and a cut-off file never passes. The staged file takes the output path's
// place only when GPSBabel ended with status 0, the copy is whole and the file passed its check
// (GPSOutputFileCheck), and it is on the device (GPSStagedOutputFile::commit() syncs it first; all of
// that on a worker, so that a slow disk does not hold up the window): the run is reported done, and a
// logger cleared after it, only then. Otherwise it goes, and a file already at the output path stays as
// it was. An output path that may not be replaced (anything but a regular file or nothing, links
// followed; a link that is not followed) is refused by make(), before GPSBabel starts. Every message
// about the file names it (or its folder). NMEA sentences that GPSBabel writes broken (a waypoint name
// with a line break, or beyond ASCII) are written right in the staged file before the check
// (GPSNMEASentenceRepair).
class GPSConverterOutput : public QObject
{
    Q_OBJECT
public:
    ~GPSConverterOutput() override;

    // The output for outPath: the staged file is made on a worker (GPSOutputFinisher), as everything
    // about it touches the disk, and its pipe on the main thread once the file is there. made comes on
    // the main thread, queued, while context lives: with no failure when the output is ready, otherwise
    // with the message ("The output file could not be created. <reason>."), and the output is of no
    // more use. discard() meanwhile cancels: made does not come, and a file made all the same is
    // removed (and taken off the list of staged files) on the worker. durable: see setDurable().
    using Made = std::function<void(const std::optional<QString> &failure)>;
    static std::unique_ptr<GPSConverterOutput> create(
        const QString &outPath, unsigned mode, bool durable, QObject *context, Made made);
    // Whether create() has started and not yet reported.
    bool isCreating() const { return bool(m_creation); }
    // Why outPath may not take an output at all (a chain of links that does not end, anything but a
    // regular file or nothing at its end), as make() would say it; absent when it may. A run whose
    // output comes from a later stage asks this before its first stage, so that a long read or
    // download is not made only to be refused at the end.
    static std::optional<QString> refusal(const QString &outPath);

    // What GPSBabel is given after "-F", and the descriptor it inherits for it.
    QString toolPath() const;
    int inheritedDescriptor() const;
    // GPSBabel started (or failed to): this process lets go of its end of the pipe.
    void toolStarted();

    // GPSBabel has ended: the copy takes what is left in the pipe and ends.
    void toolEnded();
    // Whether the copy has ended (the pipe ended, or a write failed); copied() says so once.
    bool isCopied() const;

    // The end of the run, once the copy has ended. done(true, none) when the file took its path's
    // place (it holds exactly the bytes copied and passed its check).
    // Otherwise done(false, failure): a failed write's reason ("The output file could not be
    // written completely. “<file>”: <reason>."), a target changed during the run ("“<file>” was
    // changed during the run and was left as it is."), or the check's message, with the tool's own text, if any,
    // after it; for a failed status without a failed write, the tool's text alone. A run whose tool
    // text says that GPSBabel ignored an option it does not take has failed too. inputName names the
    // input format for a file whose points lie beyond the globe (empty for a download). The staged
    // file is gone either way.
    // What touches the disk (the byte count, the NMEA mending, the check, the sync and the rename)
    // runs on a worker (GPSOutputFinisher); done comes on the main thread, queued, while context
    // lives, and never after discard(). A failure found without the disk is reported all the same
    // way, queued.
    using Finished = std::function<void(bool succeeded, const std::optional<QString> &failure)>;
    void finish(int status, const QString &outFormat, const std::optional<QString> &toolText, const QString &inputName,
        QObject *context, Finished done);
    // Whether finish() has started and not yet reported.
    bool isFinishing() const { return m_finisher.isRunning(); }
    // A file that only this process reads back and removes (a stage's intermediate output) is put
    // in place without the syncs (GPSStagedOutputFile::setDurable).
    void setDurable(bool durable);
    bool isDurable() const;
    // Whether GPSBabel's error text says it ignored an option its format does not take.
    static bool namesUnknownOption(const std::optional<QString> &toolText);
    // The failure of a run whose tool text says so (namesUnknownOption), with that text after it;
    // absent for any other text.
    static std::optional<QString> unknownOptionFailure(const std::optional<QString> &toolText);
    // Stops the copy and removes the staged file; a finish under way is cancelled (it removes the
    // file once its current step, a sync, has ended) and reports nothing.
    void discard();

signals:
    // A write into the staged file failed: the run can only fail now.
    void writeFailed();
    void copied();

private:
    GPSConverterOutput();
    // What the worker of create() hands over: the staged file, made.
    struct Creation;
    // The main thread's part of create(), once the worker has reported.
    void created(const GPSOutputFinisher::Outcome &outcome, const Made &made);
    // Hands the file over to the worker, which removes it.
    static void discardOnWorker(std::unique_ptr<GPSStagedOutputFile> staged);
    // The worker's part of finish(): the failure message, empty when the file took its place.
    static QString finishStaged(GPSStagedOutputFile &staged, qint64 bytesCopied, const QString &outFormat,
        const QString &inputName, const std::function<bool()> &stillWanted);
    // Writes right the NMEA sentences GPSBabel wrote broken (GPSNMEASentenceRepair), the mended
    // bytes to scan as they are written; the errno of a read or write that failed.
    static std::optional<int> mendSentences(GPSStagedOutputFile &staged, GPSOutputFileCheck::NmeaScan *scan);
    static bool isNmea(const QString &outFormat);

    std::shared_ptr<GPSStagedOutputFile> m_staged;
    GPSOutputFinisher m_finisher;
    GPSOutputPipe *m_pipe = nullptr;
    std::shared_ptr<Creation> m_creation; // while create() runs
    bool m_durable = true;
};
