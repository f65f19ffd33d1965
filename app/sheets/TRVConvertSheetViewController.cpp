#include "app/sheets/TRVConvertSheetViewController.h"

#include "app/sheets/TRVNavigationSheetController.h"
#include "engine/GPSConversionHelperManager.h"
#include "engine/GPSHelperClass.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "platform/Localization.h"
#include "platform/RunLoop.h"
#include "platform/Workspace.h"
#include "utilities/QMRTemporary.h"

namespace {
std::optional<QString> messageOrNone(const QString &message)
{
    return message.isNull() ? std::nullopt : std::optional<QString>(message);
}
} // namespace

TRVConvertSheetViewController::TRVConvertSheetViewController()
    : TRVSheetProgressViewController(staticMetaObject.className())
{
}

TRVConvertSheetViewController::~TRVConvertSheetViewController()
{
    detachHelpers();
    endRun();
}

void TRVConvertSheetViewController::endRun()
{
    removeTemporaryFiles(std::exchange(m_intermediateFiles, {}));
}

void TRVConvertSheetViewController::setHelper(std::unique_ptr<GPSConversionHelper> helper)
{
    m_helper = std::move(helper);
}

void TRVConvertSheetViewController::setGpsBabelHelper(std::unique_ptr<GPSConversionHelper> helper)
{
    m_gpsBabelHelper = std::move(helper);
}

void TRVConvertSheetViewController::detachHelpers()
{
    if (m_helper)
        m_helper->setDelegate(nullptr);
    if (m_gpsBabelHelper)
        m_gpsBabelHelper->setDelegate(nullptr);
}

void TRVConvertSheetViewController::startProcessing()
{
    TRVSheetProgressViewController::startProcessing();
    setProgressIndeterminate(true);
    startRun();
}

void TRVConvertSheetViewController::startRun()
{
    setProgressIndeterminate(true);
    setProgressRange(0, 1);
    setProgressValue(0);
    if (QLabel *title = titleField())
        title->setText(Localization::localizedString(QStringLiteral("Converting GPS data")));

    const GPSHelperClass *helperClass = GPSConversionHelperManager::helperClassWithInputFormat(m_inputFormat);
    if (!helperClass)
        helperClass = &GPSBabelConversionHelper::classDescriptor();
    if (helperClass->makeConversionHelper)
        m_helper = helperClass->makeConversionHelper();
    if (!m_helper) {
        fail(std::nullopt);
        return;
    }
    m_helper->setDelegate(this);

    QString stageFormat = m_outputFormat;
    QString stagePath = m_outputFilePath;
    if (!m_helper->helperClass().isKindOf(GPSBabelConversionHelper::classDescriptor())) {
        m_gpsBabelHelper = std::make_unique<GPSBabelConversionHelper>();
        m_gpsBabelHelper->setDelegate(this);
        setProgressRange(0, 2);
        stageFormat = QStringLiteral("gpx");
        stagePath = qmr_uniqueTemporaryFile() + QStringLiteral(".gpx");
        m_intermediateFiles.append(stagePath);
    }

    QString message;
    if (!m_helper->processFormat(m_inputFormat, m_inputFilePaths, m_dataTypes, stageFormat, stagePath, &message))
        fail(messageOrNone(message));
}

void TRVConvertSheetViewController::fail(const std::optional<QString> &detail)
{
    if (TRVNavigationSheetController *sheet = navigationSheetController())
        sheet->registerErrorWithMessage(
            Localization::localizedString(QStringLiteral("Failed to convert GPS data")), detail);
    finishProcessing();
}

void TRVConvertSheetViewController::succeed(const QString &path)
{
    finishProcessing();
    Workspace::selectFile(path);
}

void TRVConvertSheetViewController::finishProcessing()
{
    TRVSheetProgressViewController::finishProcessing();
    m_finished = true;
    endRun();
    dismissSheetWithReturnCode(1);
}

void TRVConvertSheetViewController::cancel()
{
    if (m_helper)
        m_helper->cancel();
    if (m_gpsBabelHelper)
        m_gpsBabelHelper->cancel();
    detachHelpers();
    endRun();
    TRVSheetProgressViewController::cancel();
}

void TRVConvertSheetViewController::wrapUp()
{
    RunLoop::onThreadOf(this, [this] { setProgressIndeterminate(true); });
    RunLoop::onThreadOf(this, [this] { RunLoop::nextTurn(this, [this] { finishProcessing(); }); });
}

bool TRVConvertSheetViewController::acceptsReportFrom(GPSConversionHelper *helper) const
{
    if (!helper || isCancelled() || m_finished)
        return false;
    return helper == m_helper.get() || helper == m_gpsBabelHelper.get();
}

void TRVConvertSheetViewController::gpsConversionHelperProgress(GPSConversionHelper *helper, double progress)
{
    if (isCancelled() || m_finished)
        return;
    setProgressIndeterminate(false);
    setProgressValue(helper && helper == m_gpsBabelHelper.get() ? 1 + progress : progress);
}

void TRVConvertSheetViewController::gpsConversionHelperDidOutput(GPSConversionHelper *helper, const QString &path)
{
    if (!acceptsReportFrom(helper))
        return;
    if (path.isEmpty()) {
        // A stage that reports no file has not succeeded.
        fail(std::nullopt);
        return;
    }
    if (helper == m_helper.get() && m_gpsBabelHelper) {
        if (!m_intermediateFiles.contains(path))
            m_intermediateFiles.append(path);
        QString message;
        if (!m_gpsBabelHelper->processFormat(
                QStringLiteral("gpx"), {path}, m_dataTypes, m_outputFormat, m_outputFilePath, &message))
            fail(messageOrNone(message));
        return;
    }
    succeed(path);
}

void TRVConvertSheetViewController::gpsConversionHelperDidFail(
    GPSConversionHelper *helper, const std::optional<QString> &message)
{
    if (!acceptsReportFrom(helper))
        return;
    fail(message);
}
