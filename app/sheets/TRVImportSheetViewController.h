#pragma once

#include "app/sheets/TRVSheetProgressViewController.h"
#include "engine/GPSConversionHelper.h"
#include "engine/GPSConversionHelperDelegate.h"
#include "engine/GPSHelper.h"
#include "engine/GPSHelperDelegate.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

// The progress page of one device download. The download helper registered under the helper name
// runs first; any helper other than the GPSBabel download helper writes a temporary GPX file, which
// a GPSBabel conversion then turns into the user's format, data types and output path. Success ends
// the sheet and reveals the output file; a failure is registered on the sheet, which shows it once it
// has closed; cancel stops both helpers, and no report that still arrives is acted on.
class TRVImportSheetViewController : public TRVSheetProgressViewController,
                                     public GPSHelperDelegate,
                                     public GPSConversionHelperDelegate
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
    void setHelper(std::unique_ptr<GPSHelper> helper);
    GPSConversionHelper *gpsBabelHelper() const { return m_gpsBabelHelper.get(); }
    void setGpsBabelHelper(std::unique_ptr<GPSConversionHelper> helper);

    void startProcessing() override;
    void finishProcessing() override;
    void cancel() override;

    // Unused by the application: makes the bar indeterminate and finishes on a later turn.
    void wrapUp();

    void gpsHelperProgress(GPSHelper *helper, double progress) override;
    void gpsHelperDidDownload(GPSHelper *helper, const QString &path) override;
    void gpsHelperDidFail(GPSHelper *helper, const std::optional<QString> &message) override;

    void gpsConversionHelperProgress(GPSConversionHelper *helper, double progress) override;
    void gpsConversionHelperDidOutput(GPSConversionHelper *helper, const QString &path) override;
    void gpsConversionHelperDidFail(GPSConversionHelper *helper, const std::optional<QString> &message) override;

private:
    void startRun();
    void fail(const QString &message, const std::optional<QString> &detail);
    void succeed(const QString &path);
    void detachHelpers();
    void endRun();

    QString m_helperName;
    QString m_protocol;
    std::optional<QString> m_addlArguments;
    QVariantMap m_settings;
    std::unique_ptr<GPSHelper> m_helper;
    std::unique_ptr<GPSConversionHelper> m_gpsBabelHelper;
    bool m_finished = false;
    // The intermediate GPX of a two-stage run: removed when the run ends, however it ends.
    QStringList m_intermediateFiles;
};
