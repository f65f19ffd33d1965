#pragma once

#include "app/sheets/TRVSheetProgressViewController.h"
#include "engine/GPSConversionHelper.h"
#include "engine/GPSConversionHelperDelegate.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The progress page of one file conversion. The conversion helper registered for the input format
// runs first (GPSBabel when none is); a first helper that is not a GPSBabel conversion writes a
// temporary GPX file, which a second GPSBabel conversion turns into the user's format, data types and
// output path. Success ends the sheet and reveals the output file; every failure is registered as
// "Failed to convert GPS data"; cancel stops both helpers, and no report that still arrives is acted
// on.
class TRVConvertSheetViewController : public TRVSheetProgressViewController, public GPSConversionHelperDelegate
{
    Q_OBJECT
public:
    TRVConvertSheetViewController();
    ~TRVConvertSheetViewController() override;

    const QString &inputFormat() const { return m_inputFormat; }
    void setInputFormat(const QString &inputFormat) { m_inputFormat = inputFormat; }
    const QStringList &inputFilePaths() const { return m_inputFilePaths; }
    void setInputFilePaths(const QStringList &paths) { m_inputFilePaths = paths; }
    const std::optional<QStringList> &dataTypes() const { return m_dataTypes; }
    void setDataTypes(const std::optional<QStringList> &dataTypes) { m_dataTypes = dataTypes; }
    const QString &outputFormat() const { return m_outputFormat; }
    void setOutputFormat(const QString &outputFormat) { m_outputFormat = outputFormat; }
    const QString &outputFilePath() const { return m_outputFilePath; }
    void setOutputFilePath(const QString &path) { m_outputFilePath = path; }
    const QString &gpxPath() const { return m_gpxPath; }
    void setGpxPath(const QString &path) { m_gpxPath = path; }

    GPSConversionHelper *helper() const { return m_helper.get(); }
    void setHelper(std::unique_ptr<GPSConversionHelper> helper);
    GPSConversionHelper *gpsBabelHelper() const { return m_gpsBabelHelper.get(); }
    void setGpsBabelHelper(std::unique_ptr<GPSConversionHelper> helper);

    void startProcessing() override;
    void finishProcessing() override;
    void cancel() override;

    // Unused by the application: makes the bar indeterminate and finishes on a later turn.
    void wrapUp();

    void gpsConversionHelperProgress(GPSConversionHelper *helper, double progress) override;
    void gpsConversionHelperDidOutput(GPSConversionHelper *helper, const QString &path) override;
    void gpsConversionHelperDidFail(GPSConversionHelper *helper, const std::optional<QString> &message) override;

private:
    void startRun();
    void fail(const std::optional<QString> &detail);
    void succeed(const QString &path);
    void detachHelpers();
    void endRun();
    bool acceptsReportFrom(GPSConversionHelper *helper) const;

    QString m_inputFormat;
    QStringList m_inputFilePaths;
    std::optional<QStringList> m_dataTypes;
    QString m_outputFormat;
    QString m_outputFilePath;
    QString m_gpxPath;
    std::unique_ptr<GPSConversionHelper> m_helper;
    std::unique_ptr<GPSConversionHelper> m_gpsBabelHelper;
    bool m_finished = false;
    // The intermediate GPX of a two-stage run: removed when the run ends, however it ends.
    QStringList m_intermediateFiles;
};
