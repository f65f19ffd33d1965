#pragma once

#include "engine/GPSConversionHelper.h"
#include "engine/GPSHelperClass.h"
#include "engine/GPSToolErrorText.h"
#include "engine/PQXShellWrapperDelegate.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class GPSConverterOutput;
class PQXShellWrapper;

// Converts track files with one GPSBabel run: the converter for every input format without a
// helper of its own, and the second stage of every two-stage run. Not registered under any format.
//
// Progress: under "-vs" GPSBabel writes records "<percent>/<done>/<total>" each ended by a carriage
// return; a piece of output may hold several records, part of one, or none with a number (the
// final "\r\n"). The last complete record that starts with a number is reported, within 0..1.
//
// The output is written as the GPSBabel download helper writes it: through a pipe into a staged file
// (GPSConverterOutput) that takes the output path's place only once every write succeeded and the
// file is complete and holds a point. Dropping the helper stops its run.
class GPSBabelConversionHelper : public GPSConversionHelper, public PQXShellWrapperDelegate
{
    Q_OBJECT
public:
    explicit GPSBabelConversionHelper(QObject *parent = nullptr);
    ~GPSBabelConversionHelper() override;

    static const GPSHelperClass &classDescriptor();
    const GPSHelperClass &helperClass() const override { return classDescriptor(); }

    // The progress of one output piece; pending holds the unfinished record carried from the
    // pieces before (empty at the start of a run).
    static std::optional<double> progressFromOutput(QString &pending, const QString &piece);

    bool processFormat(const QString &format, const QStringList &files, const std::optional<QStringList> &dataTypes,
        const QString &outFormat, const QString &outPath, QString *errorMessage = nullptr) override;
    void cancel() override;

    void processAppendOutput(PQXShellWrapper *wrapper, const QString &piece) override;
    void processAppendError(PQXShellWrapper *wrapper, const QString &piece) override;
    void processStarted(PQXShellWrapper *wrapper) override;
    void processFinishedWithTerminationStatus(PQXShellWrapper *wrapper, int status) override;

private:
    void stopRun();
    // Reports the end once GPSBabel has ended and its output has been copied.
    void finishRun();

    std::shared_ptr<PQXShellWrapper> m_shellWrapper;
    QString m_outPath;
    QString m_outFormat;
    std::unique_ptr<GPSConverterOutput> m_output;
    std::optional<int> m_endStatus; // GPSBabel has ended, its output may still be on its way
    std::optional<QString> m_endText;
    GPSToolErrorText m_errorText;
    QString m_pendingRecord;
};
