#pragma once

#include "app/sheets/TRVSheetProgressViewController.h"
#include "engine/GPSConversionHelper.h"
#include "engine/GPSConversionHelperDelegate.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QTimer;

// The base of the progress pages whose run has one or two stages. A first helper either writes the
// user's output itself, or writes a temporary GPX that a GPSBabel conversion (the second stage) then
// turns into the user's format, data types and output path; the bar then counts two units of work.
// The intermediate GPX (the path given to the first stage and the file it reported) is removed when
// the run ends, whatever the ending. Success ends the sheet and reveals the output file; a failure is
// registered on the sheet, which shows it once it has closed; cancel stops both stages, and no report
// that still arrives is acted on.
//
// The bar never stands still unnoticed: when it has not visibly moved for stillProgressLimitMs()
// while the run goes on (a tool that reports nothing, or reports steps smaller than a pixel of the
// bar), it turns busy and the subtitle shows the time the run has taken so far, until a report moves
// it by at least a pixel from where it stood. Where the run is known to go on unmeasured it turns busy
// at once: a stage that has reported all its work (it still finishes its file), and the start of the
// second stage, until GPSBabel's first report.
//
// Once the last stage's work is done, its output file is checked, synced and put in place off the
// main thread; meanwhile the bar is busy and the subtitle says that the file is being saved
// (savingText()), and Cancel still stops the run, leaving a file already at the path as it was.
//
// Subclasses start the first stage in startRun, report its outcome through the protected helpers,
// and stop it in cancelFirstStage and detachFirstStage (which their destructor calls too).
class TRVTwoStageProgressViewController : public TRVSheetProgressViewController, public GPSConversionHelperDelegate
{
    Q_OBJECT
public:
    ~TRVTwoStageProgressViewController() override;

    GPSConversionHelper *gpsBabelHelper() const { return m_gpsBabelHelper.get(); }
    void setGpsBabelHelper(std::unique_ptr<GPSConversionHelper> helper);

    // Well within 3 s with the watch's tick (a tenth of the limit, at most 250 ms) and a repaint.
    static constexpr int kStillProgressLimitMs = 2500;
    int stillProgressLimitMs() const { return m_stillProgressLimitMs; }
    void setStillProgressLimitMs(int milliseconds) { m_stillProgressLimitMs = milliseconds; }
    // The subtitle of a run whose bar stands still: the time so far as minutes and seconds.
    static QString timeSoFarText(qint64 milliseconds);

    void startProcessing() override;
    void finishProcessing() override;
    void cancel() override;

    // The reports of the second stage.
    void gpsConversionHelperProgress(GPSConversionHelper *helper, double progress) override;
    void gpsConversionHelperDidOutput(GPSConversionHelper *helper, const QString &path) override;
    void gpsConversionHelperDidFail(GPSConversionHelper *helper, const std::optional<QString> &message) override;
    void gpsConversionHelperIsSaving(GPSConversionHelper *helper, const QString &path) override;

    // The subtitle while the output file is saved: "Saving “<name>” …".
    static QString savingText(const QString &path);
    bool isSaving() const { return m_saving; }

protected:
    explicit TRVTwoStageProgressViewController(const char *className);

    virtual void startRun() = 0;
    virtual void cancelFirstStage() = 0;
    virtual void detachFirstStage() = 0;

    // Sets the bar to one indeterminate unit of work and the title to the given text.
    void beginRun(const QString &title);
    // Makes the GPSBabel stage and counts two units of work; returns the path of the temporary GPX
    // the first stage is to write.
    QString addSecondStage();
    bool hasSecondStage() const { return static_cast<bool>(m_gpsBabelHelper); }
    // Hands the GPX the first stage wrote to the second stage; false (with GPSBabel's reason, if any,
    // in message) when it could not start.
    bool startSecondStage(const QString &gpxPath, const std::optional<QStringList> &dataTypes,
        const QString &outputFormat, const QString &outputPath, QString *message);

    // False once the run is cancelled or has finished: later reports are dropped.
    bool acceptsReports() const { return !isCancelled() && !m_finished; }
    // Shows the progress (0..1) of a stage (0 or 1) on the bar; a report of 0 leaves a busy bar busy.
    void showStageProgress(int stage, double progress);
    // The last stage's work is done and its output is being saved: the bar turns busy and the
    // subtitle names the file, until the outcome.
    void showSaving(const QString &path);
    // The save has ended (before the outcome is acted on): the subtitle is cleared.
    void savingEnded();
    void fail(const QString &message, const std::optional<QString> &detail);
    void succeed(const QString &path);
    // The last stage's output file passed its check and is in place; the run succeeds unless a
    // subclass has work left (clearing the logger).
    virtual void lastStageDidOutput(const QString &path) { succeed(path); }
    // The detail of a failure as shown; a subclass may add what the failure means to the user.
    virtual std::optional<QString> failureDetail(const std::optional<QString> &detail) const { return detail; }

    static QString convertFailedText();
    static std::optional<QString> messageOrNone(const QString &message);

private:
    void watchStillProgress();
    void detachSecondStage();
    void endRun();
    // Removes the files that lie in the shared temporary folder; a path anywhere else is the user's
    // and stays.
    static void removeTemporaryFiles(const QStringList &paths);

    std::unique_ptr<GPSConversionHelper> m_gpsBabelHelper;
    bool m_finished = false;
    QStringList m_intermediateFiles;
    int m_stillProgressLimitMs = kStillProgressLimitMs;
    QTimer *m_stillProgressTimer = nullptr;
    QElapsedTimer m_runClock;
    QElapsedTimer m_sinceProgressMoved;
    bool m_showsTimeSoFar = false;
    bool m_saving = false;
    // The bar's position at its last visible change (visibleProgressPosition); -1 before any.
    int m_shownPosition = -1;
};
