#pragma once

#include "app/sheets/TRVTwoStageProgressViewController.h"
#include "engine/GPSHelper.h"
#include "engine/GPSHelperDelegate.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

// The progress page of one device download. The download helper registered under the helper name
// runs first; any helper other than the GPSBabel download helper writes a temporary GPX file, which
// the GPSBabel stage then turns into the user's format, data types and output path.
//
// A helper that clears the logger later (GPSHelper::clearsLoggerLater) is asked to only once the
// output file is in place; a run that fails before that says that the logger was not cleared.
//
// The GPSBabel stage speaks of the logger's log, not of input files; when the chosen data types (or
// the output format) leave out all the log holds, nothing could be imported: "Failed to import GPS
// data", like a failed download, rather than a failed conversion.
class TRVImportSheetViewController : public TRVTwoStageProgressViewController, public GPSHelperDelegate
{
    Q_OBJECT
public:
    TRVImportSheetViewController();
    ~TRVImportSheetViewController() override;

    const QString &helperName() const { return m_helperName; }
    void setHelperName(const QString &helperName) { m_helperName = helperName; }
    const QString &protocol() const { return m_protocol; }
    void setProtocol(const QString &protocol) { m_protocol = protocol; }
    const std::optional<QString> &addlArguments() const { return m_addlArguments; }
    void setAddlArguments(const std::optional<QString> &addlArguments) { m_addlArguments = addlArguments; }
    const QVariantMap &settings() const { return m_settings; }
    void setSettings(const QVariantMap &settings) { m_settings = settings; }

    GPSHelper *helper() const { return m_helper.get(); }
    // Nothing here calls it (the run makes its helper from the helper name); kept as part of the page's interface.
    void setHelper(std::unique_ptr<GPSHelper> helper);

    void gpsHelperProgress(GPSHelper *helper, double progress) override;
    void gpsHelperDidDownload(GPSHelper *helper, const QString &path) override;
    void gpsHelperDidFail(GPSHelper *helper, const std::optional<QString> &message) override;
    void gpsHelperIsSaving(GPSHelper *helper, const QString &path) override;
    void gpsHelperDidClearLogger(GPSHelper *helper) override;
    void gpsHelperDidFailToClearLogger(GPSHelper *helper, const std::optional<QString> &message) override;

    void gpsConversionHelperDidFail(GPSConversionHelper *helper, const std::optional<QString> &message) override;

protected:
    void startRun() override;
    void cancelFirstStage() override;
    void detachFirstStage() override;
    void lastStageDidOutput(const QString &path) override;
    std::optional<QString> failureDetail(const std::optional<QString> &detail) const override;

private:
    QString m_helperName;
    QString m_protocol;
    std::optional<QString> m_addlArguments;
    QVariantMap m_settings;
    std::unique_ptr<GPSHelper> m_helper;
    bool m_clearsLater = false; // the helper clears the logger once the output is in place
    bool m_clearing = false;
    QString m_outputPath; // the output in place while the logger is cleared
};
