#pragma once

#include "app/sheets/TRVTwoStageProgressViewController.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The progress page of one file conversion. The conversion helper registered for the input format
// runs first (GPSBabel when none is); a first helper that is not a GPSBabel conversion writes a
// temporary GPX file, which the GPSBabel stage turns into the user's format, data types and output
// path. Every failure is registered as "Failed to convert GPS data". Empty input files are left out
// of the run.
class TRVConvertSheetViewController : public TRVTwoStageProgressViewController
{
    Q_OBJECT
public:
    TRVConvertSheetViewController();
    ~TRVConvertSheetViewController() override;

    const QString &inputFormat() const { return m_inputFormat; }
    void setInputFormat(const QString &inputFormat) { m_inputFormat = inputFormat; }
    // Whether the user chose the input format for the whole list; otherwise it was detected from the
    // first file, and a list of files of recognisably different formats is refused.
    bool inputFormatChosen() const { return m_inputFormatChosen; }
    void setInputFormatChosen(bool chosen) { m_inputFormatChosen = chosen; }
    const QStringList &inputFilePaths() const { return m_inputFilePaths; }
    void setInputFilePaths(const QStringList &paths) { m_inputFilePaths = paths; }
    // The list was checked already (GPSInputFileList::check, off the main thread for a long one)
    // and holds no empty file: the run starts without reading every file again.
    bool inputsChecked() const { return m_inputsChecked; }
    void setInputsChecked(bool checked) { m_inputsChecked = checked; }
    const std::optional<QStringList> &dataTypes() const { return m_dataTypes; }
    void setDataTypes(const std::optional<QStringList> &dataTypes) { m_dataTypes = dataTypes; }
    const QString &outputFormat() const { return m_outputFormat; }
    void setOutputFormat(const QString &outputFormat) { m_outputFormat = outputFormat; }
    const QString &outputFilePath() const { return m_outputFilePath; }
    void setOutputFilePath(const QString &path) { m_outputFilePath = path; }
    const QString &gpxPath() const { return m_gpxPath; }
    // Nothing here calls it; kept as part of the page's interface.
    void setGpxPath(const QString &path) { m_gpxPath = path; }

    GPSConversionHelper *helper() const { return m_helper.get(); }
    // Nothing here calls it (the run makes its helper for the input format); kept as part of the page's interface.
    void setHelper(std::unique_ptr<GPSConversionHelper> helper);
    // The reports of both stages.
    void gpsConversionHelperProgress(GPSConversionHelper *helper, double progress) override;
    void gpsConversionHelperDidOutput(GPSConversionHelper *helper, const QString &path) override;
    void gpsConversionHelperDidFail(GPSConversionHelper *helper, const std::optional<QString> &message) override;
    void gpsConversionHelperIsSaving(GPSConversionHelper *helper, const QString &path) override;

protected:
    void startRun() override;
    void cancelFirstStage() override;
    void detachFirstStage() override;

private:
    QString m_inputFormat;
    bool m_inputFormatChosen = false;
    bool m_inputsChecked = false;
    QStringList m_inputFilePaths;
    std::optional<QStringList> m_dataTypes;
    QString m_outputFormat;
    QString m_outputFilePath;
    QString m_gpxPath;
    std::unique_ptr<GPSConversionHelper> m_helper;
};
