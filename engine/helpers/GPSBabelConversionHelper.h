#pragma once

#include "engine/GPSConversionHelper.h"
#include "engine/GPSHelperClass.h"
#include "engine/PQXShellWrapperDelegate.h"
#include "engine/helpers/GPSBabelCommand.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class GPSToolInputProgress;
class QTimer;

// Converts track files with one GPSBabel run: the converter for every input format without a
// helper of its own, and the second stage of every two-stage run. Not registered under any format.
//
// Progress: GPSBabel's "-vs" records, read by GPSBabelCommand::progressFromOutput(). GPSBabel
// prints none while it reads some formats (GPX among them), so the helper also looks, every
// kReadProgressIntervalMs, at how far the converter has read its inputs (GPSToolInputProgress) and
// counts that as kReadShare of the run. The larger of the two is reported, never a smaller one.
//
// The output is written as the GPSBabel download helper writes it (GPSBabelCommand): through a pipe
// into a staged file (GPSConverterOutput) that takes the output path's place only once every write
// succeeded and the file is complete and holds a point. The staged file is made on a worker, and
// GPSBabel starts once it is there: a run whose output cannot be made, or whose GPSBabel then cannot
// start, has started all the same and fails with that message as its only report. Dropping the
// helper stops its run.
//
// Data types hold for every input format (GPSBabelCommand::dataTypeFilter()). A run that wrote no
// point says what the input held and what left it out, the data types or the output format
// (leftOutText()): for GPX input, read from the files; for any other format whose data types left a
// kind out, a second, short GPSBabel run (the probe) reads the inputs once more with only the kinds
// left out, writes GPX to this process and is stopped at the first point it writes: "The input files
// hold only tracks; the chosen data types leave them out." The probe's failure leaves the message as
// it was. Where the input is the log a logger helper downloaded (setInputSource()), the messages
// speak of "the logger's log" instead of "the input files".
class GPSBabelConversionHelper : public GPSConversionHelper, public PQXShellWrapperDelegate
{
    Q_OBJECT
public:
    explicit GPSBabelConversionHelper(QObject *parent = nullptr);
    ~GPSBabelConversionHelper() override;

    static constexpr int kReadProgressIntervalMs = 250;
    // The part of a run that reading the inputs stands for; the rest, writing the output, is not
    // measured (GPSBabel over 300,000 GPX points spends about a third of its time reading for KML,
    // three fifths for NMEA), and the progress page shows it as busy.
    static constexpr double kReadShare = 0.5;

    static const GPSHelperClass &classDescriptor();
    const GPSHelperClass &helperClass() const override { return classDescriptor(); }

    // What holds the input, for the messages of a run that wrote no point.
    enum class InputSource {
        Files, // files the user chose: "The input files hold only …"
        LoggerLog, // the log a logger helper downloaded: "The logger's log holds only …"
    };
    void setInputSource(InputSource source) { m_inputSource = source; }
    InputSource inputSource() const { return m_inputSource; }

    // Why a run of the data types letters into the output format outName (which writes the kinds
    // writtenKinds, 0 when not known) wrote no point from input that holds heldKinds
    // (GPSBabelFormatList Kind bits): every kind held is named, with what left it out. Only the
    // output format: "NMEA output holds tracks and waypoints only; the input files hold only
    // routes."; only the data types: "The input files hold only tracks; the chosen data types leave
    // them out."; both: "The input files hold only waypoints and routes; the chosen data types leave
    // out the waypoints, and NMEA output holds no routes." Absent where some kind held is neither
    // left out by the data types nor by a format whose kinds are known.
    static std::optional<QString> leftOutText(unsigned heldKinds, const QStringList &letters, unsigned writtenKinds,
        const QString &outName, InputSource source = InputSource::Files);
    // Whether the last run failed for that reason: all its input held was left out.
    bool leftOutAllData() const { return m_leftOutAll; }
    // The probe's command line (after the executable's path), or empty when the letters leave
    // nothing out.
    static QStringList probeArguments(const QString &format, const QStringList &files, const QStringList &letters);

    bool processFormat(const QString &format, const QStringList &files, const std::optional<QStringList> &dataTypes,
        const QString &outFormat, const QString &outPath, QString *errorMessage = nullptr) override;
    void cancel() override;
    // Whether the run waits for its output file before GPSBabel starts.
    bool isStarting() const { return m_command.isStarting(); }

    void processAppendOutput(PQXShellWrapper *wrapper, const QString &piece) override;
    void processAppendError(PQXShellWrapper *wrapper, const QString &piece) override;
    void processStarted(PQXShellWrapper *wrapper) override;
    void processFinishedWithTerminationStatus(PQXShellWrapper *wrapper, int status) override;

private:
    void stopRun();
    void readProgressTick();
    void reportProgress(double progress);
    // Reports the end once GPSBabel has ended and its output has been copied.
    void finishRun();
    void finishedRun(const QString &path, GPSBabelCommand::Result result);
    // Starts the probe for a run that wrote no point; false when there is none to start.
    bool startProbe();
    void probeOutput(const QString &piece);
    // Reports the failure of the run, with what the probe found.
    void finishProbe();
    void report(bool succeeded, const QString &path, const std::optional<QString> &failure);

    GPSBabelCommand m_command;
    GPSBabelCommand m_probe;
    QString m_outPath;
    QString m_outFormat;
    QString m_inputFormat;
    QStringList m_inputFiles;
    QStringList m_letters;
    // The failure of a run that wrote no point, named with what was left out, when it was.
    std::optional<QString> withLeftOutText(const std::optional<QString> &failure, unsigned heldKinds);

    InputSource m_inputSource = InputSource::Files;
    bool m_leftOutAll = false;
    std::optional<QString> m_failure; // the run's failure while the probe runs
    unsigned m_probeKinds = 0; // what the probe has written
    QString m_probeCarry;
    std::unique_ptr<GPSToolInputProgress> m_inputProgress;
    QTimer *m_readProgressTimer = nullptr;
    double m_reportedProgress = -1;
};
