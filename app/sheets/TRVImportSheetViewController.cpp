/*
 * Runs a logger download as up to two stages. The named download helper fetches the log; unless it
 * is a converter, it writes GPX to a temporary path that a GPSBabel stage turns into the output
 * named in the run settings. When the helper clears the logger only afterward, a successful last
 * stage starts the clearing, and success is reported only when the clearing ends. Helper reports
 * arrive through the GPSHelper delegate methods, each checked against the current helper. Failure
 * details given before the clearing starts add that the logger was not cleared.
 */
#include "app/sheets/TRVImportSheetViewController.h"

#include "engine/GPSConverterOutput.h"
#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSRunSettings.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "platform/Localization.h"

#include <QLabel>

namespace {
QString importFailedText()
{
    return Localization::localizedString(QStringLiteral("Failed to import GPS data"));
}
QString clearFailedText()
{
    return Localization::localizedString(
        QStringLiteral("The GPS data was imported, but the logger could not be cleared."));
}
std::optional<QStringList> dataTypesOf(const QVariantMap &settings)
{
    // A missing key gives nullopt, which differs from an empty list of types.
    const QVariant value = settings.value(GPSRunSettingsDataTypesKey);
    if (!value.isValid())
        return std::nullopt;
    return value.toStringList();
}
} // namespace

TRVImportSheetViewController::TRVImportSheetViewController()
    : TRVTwoStageProgressViewController(staticMetaObject.className())
{
}

TRVImportSheetViewController::~TRVImportSheetViewController()
{
    detachFirstStage();
}

void TRVImportSheetViewController::setHelper(std::unique_ptr<GPSHelper> helper)
{
    m_helper = std::move(helper);
}

void TRVImportSheetViewController::cancelFirstStage()
{
    if (m_helper)
        m_helper->cancel();
}

void TRVImportSheetViewController::detachFirstStage()
{
    if (m_helper)
        m_helper->setDelegate(nullptr);
}

void TRVImportSheetViewController::startRun()
{
    beginRun(Localization::localizedString(QStringLiteral("Importing GPS data")));

    const GPSHelperClass *helperClass = GPSHelperManager::helperClassWithName(m_helperName);
    if (helperClass && helperClass->makeDownloadHelper)
        m_helper = helperClass->makeDownloadHelper();
    // An unknown helper name or a missing factory fails the run, unless a helper was set
    // beforehand.
    if (!m_helper) {
        fail(importFailedText(), std::nullopt);
        return;
    }
    m_helper->setDelegate(this);

    QVariantMap stageSettings = m_settings;
    if (!m_helper->helperClass().isConverterHelper()) {
        // The output is refused now rather than after the whole download.
        const QString outputPath = m_settings.value(GPSRunSettingsOutPathKey).toString();
        if (const std::optional<QString> refusal = GPSConverterOutput::refusal(outputPath)) {
            fail(importFailedText(), refusal);
            return;
        }
        const QString stagePath = addSecondStage();
        // The second stage is told that its input comes from a logger log.
        if (auto *stage = qobject_cast<GPSBabelConversionHelper *>(gpsBabelHelper()))
            stage->setInputSource(GPSBabelConversionHelper::InputSource::LoggerLog);
        // The first stage's settings point at GPX in the temporary path, while m_settings keeps
        // the user's format and path for the second stage.
        stageSettings.insert(GPSRunSettingsOutFormatKey, QStringLiteral("gpx"));
        stageSettings.insert(GPSRunSettingsOutPathKey, stagePath);
    }

    QString message;
    const bool started = m_helper->processProtocol(m_protocol, m_addlArguments, stageSettings, &message);
    // This is read whether or not the start succeeded; failureDetail and lastStageDidOutput depend
    // on it.
    m_clearsLater = m_helper->clearsLoggerLater();
    if (!started)
        fail(importFailedText(), messageOrNone(message));
}

void TRVImportSheetViewController::lastStageDidOutput(const QString &path)
{
    // Without later clearing, the output file ends the run right away.
    if (!m_clearsLater || !m_helper) {
        succeed(path);
        return;
    }
    // The log is safe in the output file: now the logger may be cleared.
    m_clearing = true;
    m_outputPath = path;
    setProgressIndeterminate(true);
    if (QLabel *field = titleField())
        field->setText(Localization::localizedString(QStringLiteral("Clearing the logger")));
    QString message;
    if (!m_helper->clearLogger(&message))
        fail(clearFailedText(), messageOrNone(message));
}

std::optional<QString> TRVImportSheetViewController::failureDetail(const std::optional<QString> &detail) const
{
    // During clearing, or when the helper never clears later, the detail passes through unchanged.
    if (!m_clearsLater || m_clearing)
        return detail;
    const QString notCleared = Localization::localizedString(QStringLiteral("The logger was not cleared."));
    if (!detail || detail->trimmed().isEmpty())
        return notCleared;
    // "No fix\n" gets one more newline and "No fix" gets two, so a blank line always separates the
    // note.
    return *detail + (detail->endsWith(QLatin1Char('\n')) ? QStringLiteral("\n") : QStringLiteral("\n\n")) + notCleared;
}

void TRVImportSheetViewController::gpsHelperDidClearLogger(GPSHelper *helper)
{
    // Only the current helper's result during clearing ends the run, with the file saved before
    // the clearing.
    if (helper != m_helper.get() || !acceptsReports() || !m_clearing)
        return;
    succeed(m_outputPath);
}

void TRVImportSheetViewController::gpsHelperDidFailToClearLogger(
    GPSHelper *helper, const std::optional<QString> &message)
{
    if (helper != m_helper.get() || !acceptsReports() || !m_clearing)
        return;
    fail(clearFailedText(), message);
}

void TRVImportSheetViewController::gpsHelperProgress(GPSHelper *, double progress)
{
    // Clearing the logger comes after both stages: the bar stays busy.
    if (m_clearing)
        return;
    // Download progress always shows on stage 0.
    showStageProgress(0, progress);
}

void TRVImportSheetViewController::gpsHelperDidDownload(GPSHelper *helper, const QString &path)
{
    if (helper != m_helper.get() || !acceptsReports())
        return;
    if (path.isEmpty()) {
        // A download without a file has not succeeded.
        fail(importFailedText(), std::nullopt);
        return;
    }
    if (!hasSecondStage()) {
        // The download helper wrote the output file itself, checked and in place.
        savingEnded();
        // This goes through lastStageDidOutput so the logger may still be cleared.
        lastStageDidOutput(path);
        return;
    }
    QString message;
    // Data types, format and path come from the user's settings, not from the GPX ones given to
    // the first stage.
    const bool started
        = startSecondStage(path, dataTypesOf(m_settings), m_settings.value(GPSRunSettingsOutFormatKey).toString(),
            m_settings.value(GPSRunSettingsOutPathKey).toString(), &message);
    if (!started)
        fail(importFailedText(), messageOrNone(message));
}

void TRVImportSheetViewController::gpsHelperIsSaving(GPSHelper *helper, const QString &path)
{
    // A download for GPSBabel's second stage is no file of the user's.
    if (helper == m_helper.get() && !hasSecondStage())
        showSaving(path);
}

void TRVImportSheetViewController::gpsHelperDidFail(GPSHelper *helper, const std::optional<QString> &message)
{
    if (helper != m_helper.get() || !acceptsReports())
        return;
    fail(importFailedText(), message);
}

void TRVImportSheetViewController::gpsConversionHelperDidFail(
    GPSConversionHelper *helper, const std::optional<QString> &message)
{
    const auto *stage = qobject_cast<GPSBabelConversionHelper *>(helper);
    // When the second stage left out all the data, the failure is reported under the import
    // headline; other conversion failures go to the base class.
    if (helper && helper == gpsBabelHelper() && acceptsReports() && stage && stage->leftOutAllData()) {
        fail(importFailedText(), message);
        return;
    }
    TRVTwoStageProgressViewController::gpsConversionHelperDidFail(helper, message);
}
