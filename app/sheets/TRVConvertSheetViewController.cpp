/*
 * Runs one conversion as up to two stages on TRVTwoStageProgressViewController. startRun filters
 * and checks the inputs, then picks a first helper by input format. That helper either writes the
 * user's file itself or writes a temporary GPX for a GPSBabel second stage. Helper reports come
 * back through the delegate methods, which handle only the first helper's own reports and pass the
 * rest to the base class. The first stage's output either ends the run or starts the second stage
 * with the user's format and path.
 */
#include "app/sheets/TRVConvertSheetViewController.h"

#include "engine/GPSConversionHelperManager.h"
#include "engine/GPSConverterOutput.h"
#include "engine/GPSHelperClass.h"
#include "engine/formats/GPSInputFileList.h"
#include "engine/formats/GPSOutputFileCheck.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "platform/Localization.h"

TRVConvertSheetViewController::TRVConvertSheetViewController()
    : TRVTwoStageProgressViewController(staticMetaObject.className())
{
}

TRVConvertSheetViewController::~TRVConvertSheetViewController()
{
    // The helper stops reporting to this page before the page is torn down.
    detachFirstStage();
}

void TRVConvertSheetViewController::setHelper(std::unique_ptr<GPSConversionHelper> helper)
{
    m_helper = std::move(helper);
}

void TRVConvertSheetViewController::cancelFirstStage()
{
    if (m_helper)
        m_helper->cancel();
}

void TRVConvertSheetViewController::detachFirstStage()
{
    if (m_helper)
        m_helper->setDelegate(nullptr);
}

void TRVConvertSheetViewController::startRun()
{
    beginRun(Localization::localizedString(QStringLiteral("Converting GPS data")));

    // Empty files hold nothing in any format: they stay out of the run, and a list of only such
    // files has nothing to convert.
    const QStringList inputs
        = m_inputsChecked ? m_inputFilePaths : GPSInputFileList::withoutEmptyFiles(m_inputFilePaths);
    // Only a non-empty list that filtering emptied is refused here; an empty list goes on to the
    // helper as it is.
    if (inputs.isEmpty() && !m_inputFilePaths.isEmpty()) {
        fail(convertFailedText(), GPSInputFileList::emptyFilesText(m_inputFilePaths));
        return;
    }
    // A format the user chose stands for the whole list.
    if (!m_inputFormatChosen && !m_inputsChecked) {
        if (const std::optional<QString> refusal = GPSInputFileList::detectionMessage(inputs)) {
            fail(convertFailedText(), refusal);
            return;
        }
    }

    const GPSHelperClass *helperClass = GPSConversionHelperManager::helperClassWithInputFormat(m_inputFormat);
    if (!helperClass)
        helperClass = &GPSBabelConversionHelper::classDescriptor();
    // A class without a factory leaves m_helper unchanged, so the run fails below unless a helper
    // was set before.
    if (helperClass->makeConversionHelper)
        m_helper = helperClass->makeConversionHelper();
    if (!m_helper) {
        fail(convertFailedText(), std::nullopt);
        return;
    }
    m_helper->setDelegate(this);

    QString stageFormat = m_outputFormat;
    QString stagePath = m_outputFilePath;
    if (!m_helper->helperClass().isConverterHelper()) {
        // A first helper that writes the user's format itself needs no GPSBabel stage after it.
        m_helper->setFinalOutputFormat(m_outputFormat);
        if (!m_helper->writesFinalOutput(m_outputFormat)) {
            // The output is refused now rather than after the whole read.
            if (const std::optional<QString> refusal = GPSConverterOutput::refusal(m_outputFilePath)) {
                fail(convertFailedText(), refusal);
                return;
            }
            // The first stage writes GPX to the path addSecondStage returns; the user's format and
            // path wait for startSecondStage.
            stageFormat = QStringLiteral("gpx");
            stagePath = addSecondStage();
        }
    }

    QString message;
    // A false return means the helper did not start; the message it filled becomes the failure's
    // detail.
    if (!m_helper->processFormat(m_inputFormat, inputs, m_dataTypes, stageFormat, stagePath, &message))
        fail(convertFailedText(), messageOrNone(message));
}

void TRVConvertSheetViewController::gpsConversionHelperProgress(GPSConversionHelper *helper, double progress)
{
    // Stage 1 is the GPSBabel second stage; every other report, including one with a null helper,
    // goes to stage 0.
    showStageProgress(helper && helper == gpsBabelHelper() ? 1 : 0, progress);
}

void TRVConvertSheetViewController::gpsConversionHelperDidOutput(GPSConversionHelper *helper, const QString &path)
{
    // Reports from other helpers, such as the second stage, are the base class's to handle.
    if (!helper || helper != m_helper.get()) {
        TRVTwoStageProgressViewController::gpsConversionHelperDidOutput(helper, path);
        return;
    }
    // Reports that arrive when the base no longer accepts them are dropped.
    if (!acceptsReports())
        return;
    if (path.isEmpty()) {
        // A stage that reports no file has not succeeded.
        fail(convertFailedText(), std::nullopt);
        return;
    }
    // In a one-stage run the first helper's file is the user's output.
    if (!hasSecondStage()) {
        succeed(path);
        return;
    }
    QString message;
    // The temporary GPX becomes the second stage's input.
    if (!startSecondStage(path, m_dataTypes, m_outputFormat, m_outputFilePath, &message))
        fail(convertFailedText(), messageOrNone(message));
}

void TRVConvertSheetViewController::gpsConversionHelperIsSaving(GPSConversionHelper *helper, const QString &path)
{
    if (!helper || helper != m_helper.get()) {
        TRVTwoStageProgressViewController::gpsConversionHelperIsSaving(helper, path);
        return;
    }
    // A first stage's GPX for GPSBabel is no file of the user's.
    if (!hasSecondStage())
        showSaving(path);
}

void TRVConvertSheetViewController::gpsConversionHelperDidFail(
    GPSConversionHelper *helper, const std::optional<QString> &message)
{
    if (!helper || helper != m_helper.get()) {
        TRVTwoStageProgressViewController::gpsConversionHelperDidFail(helper, message);
        return;
    }
    if (acceptsReports())
        fail(convertFailedText(), message);
}
