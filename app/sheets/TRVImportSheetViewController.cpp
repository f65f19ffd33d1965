#include "app/sheets/TRVImportSheetViewController.h"

#include "app/sheets/TRVNavigationSheetController.h"
#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSRunSettings.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "engine/helpers/GPSBabelHelper.h"
#include "platform/Localization.h"
#include "platform/RunLoop.h"
#include "platform/Workspace.h"
#include "utilities/QMRTemporary.h"

namespace {
QString importFailedText()
{
    return Localization::localizedString(QStringLiteral("Failed to import GPS data"));
}
QString convertFailedText()
{
    return Localization::localizedString(QStringLiteral("Failed to convert GPS data"));
}
std::optional<QStringList> dataTypesOf(const QVariantMap &settings)
{
    const QVariant value = settings.value(GPSRunSettingsDataTypesKey);
    if (!value.isValid())
        return std::nullopt;
    return value.toStringList();
}
} // namespace

TRVImportSheetViewController::TRVImportSheetViewController()
    : TRVSheetProgressViewController(staticMetaObject.className())
{
}

TRVImportSheetViewController::~TRVImportSheetViewController()
{
    detachHelpers();
    endRun();
}

void TRVImportSheetViewController::endRun()
{
    removeTemporaryFiles(std::exchange(m_intermediateFiles, {}));
}

void TRVImportSheetViewController::setHelper(std::unique_ptr<GPSHelper> helper)
{
    m_helper = std::move(helper);
}

void TRVImportSheetViewController::setGpsBabelHelper(std::unique_ptr<GPSConversionHelper> helper)
{
    m_gpsBabelHelper = std::move(helper);
}

void TRVImportSheetViewController::detachHelpers()
{
    if (m_helper)
        m_helper->setDelegate(nullptr);
    if (m_gpsBabelHelper)
        m_gpsBabelHelper->setDelegate(nullptr);
}

void TRVImportSheetViewController::startProcessing()
{
    TRVSheetProgressViewController::startProcessing();
    setProgressIndeterminate(true);
    startRun();
}

void TRVImportSheetViewController::startRun()
{
    setProgressIndeterminate(true);
    setProgressRange(0, 1);
    setProgressValue(0);
    if (QLabel *title = titleField())
        title->setText(Localization::localizedString(QStringLiteral("Importing GPS data")));

    const GPSHelperClass *helperClass = GPSHelperManager::helperClassWithName(m_helperName);
    if (helperClass && helperClass->makeDownloadHelper)
        m_helper = helperClass->makeDownloadHelper();
    if (!m_helper) {
        fail(importFailedText(), std::nullopt);
        return;
    }
    m_helper->setDelegate(this);

    QVariantMap stageSettings = m_settings;
    if (!m_helper->helperClass().isKindOf(GPSBabelHelper::classDescriptor())) {
        m_gpsBabelHelper = std::make_unique<GPSBabelConversionHelper>();
        m_gpsBabelHelper->setDelegate(this);
        setProgressRange(0, 2);
        const QString stagePath = qmr_uniqueTemporaryFile() + QStringLiteral(".gpx");
        m_intermediateFiles.append(stagePath);
        stageSettings.insert(GPSRunSettingsOutFormatKey, QStringLiteral("gpx"));
        stageSettings.insert(GPSRunSettingsOutPathKey, stagePath);
    }

    QString message;
    const bool started = m_helper->processProtocol(m_protocol, m_addlArguments, stageSettings, &message);
    if (!started)
        fail(importFailedText(), message.isNull() ? std::nullopt : std::optional<QString>(message));
}

void TRVImportSheetViewController::fail(const QString &message, const std::optional<QString> &detail)
{
    if (TRVNavigationSheetController *sheet = navigationSheetController())
        sheet->registerErrorWithMessage(message, detail);
    finishProcessing();
}

void TRVImportSheetViewController::succeed(const QString &path)
{
    finishProcessing();
    Workspace::selectFile(path);
}

void TRVImportSheetViewController::finishProcessing()
{
    TRVSheetProgressViewController::finishProcessing();
    m_finished = true;
    endRun();
    dismissSheetWithReturnCode(1);
}

void TRVImportSheetViewController::cancel()
{
    if (m_helper)
        m_helper->cancel();
    if (m_gpsBabelHelper)
        m_gpsBabelHelper->cancel();
    detachHelpers();
    endRun();
    TRVSheetProgressViewController::cancel();
}

void TRVImportSheetViewController::wrapUp()
{
    RunLoop::onThreadOf(this, [this] { setProgressIndeterminate(true); });
    RunLoop::onThreadOf(this, [this] { RunLoop::nextTurn(this, [this] { finishProcessing(); }); });
}

void TRVImportSheetViewController::gpsHelperProgress(GPSHelper *, double progress)
{
    if (isCancelled() || m_finished)
        return;
    setProgressIndeterminate(false);
    setProgressValue(progress);
}

void TRVImportSheetViewController::gpsHelperDidDownload(GPSHelper *helper, const QString &path)
{
    if (helper != m_helper.get() || isCancelled() || m_finished)
        return;
    if (path.isEmpty()) {
        // A download without a file has not succeeded.
        fail(importFailedText(), std::nullopt);
        return;
    }
    if (!m_gpsBabelHelper) {
        succeed(path);
        return;
    }
    if (!m_intermediateFiles.contains(path))
        m_intermediateFiles.append(path);
    QString message;
    const bool started = m_gpsBabelHelper->processFormat(QStringLiteral("gpx"), {path}, dataTypesOf(m_settings),
        m_settings.value(GPSRunSettingsOutFormatKey).toString(), m_settings.value(GPSRunSettingsOutPathKey).toString(),
        &message);
    if (!started)
        fail(importFailedText(), message.isNull() ? std::nullopt : std::optional<QString>(message));
}

void TRVImportSheetViewController::gpsHelperDidFail(GPSHelper *helper, const std::optional<QString> &message)
{
    if (helper != m_helper.get() || isCancelled() || m_finished)
        return;
    fail(importFailedText(), message);
}

void TRVImportSheetViewController::gpsConversionHelperProgress(GPSConversionHelper *, double progress)
{
    if (isCancelled() || m_finished)
        return;
    setProgressIndeterminate(false);
    setProgressValue(1 + progress);
}

void TRVImportSheetViewController::gpsConversionHelperDidOutput(GPSConversionHelper *helper, const QString &path)
{
    if (!helper || helper != m_gpsBabelHelper.get() || isCancelled() || m_finished)
        return;
    if (path.isEmpty()) {
        fail(convertFailedText(), std::nullopt);
        return;
    }
    succeed(path);
}

void TRVImportSheetViewController::gpsConversionHelperDidFail(
    GPSConversionHelper *helper, const std::optional<QString> &message)
{
    if (!helper || helper != m_gpsBabelHelper.get() || isCancelled() || m_finished)
        return;
    fail(convertFailedText(), message);
}
