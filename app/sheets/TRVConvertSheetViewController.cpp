#include "app/sheets/TRVConvertSheetViewController.h"

#include "engine/GPSConversionHelperManager.h"
#include "engine/GPSHelperClass.h"
#include "engine/formats/TrackFileFormat.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "platform/Localization.h"

#include <QFileInfo>

namespace {

QString formatDisplayName(const QString &format)
{
    for (const TrackFileFormat &known : TrackFileFormat::trackFileFormats()) {
        if (known.format() == format)
            return known.name();
    }
    return format;
}

// A converter run reads every input in one format, and reads nothing, without a word, from a file of
// another: a list whose files are recognised as different formats is refused, naming the first two.
// Files whose format is not recognised pass, as does a format the user chose for the whole list.
// Only names and a few KiB of the content are read (see TrackFileFormat::formatFromFile).
std::optional<QString> mixedFormatsMessage(const QStringList &paths)
{
    std::optional<QString> firstFormat;
    QString firstPath;
    for (const QString &path : paths) {
        // An empty file holds nothing in any format (a logger's card may hold a log just begun).
        if (QFileInfo(path).size() == 0)
            continue;
        const std::optional<QString> format = TrackFileFormat::formatFromFile(path);
        if (!format)
            continue;
        if (!firstFormat) {
            firstFormat = format;
            firstPath = path;
        } else if (*format != *firstFormat) {
            return Localization::localizedString(
                QStringLiteral("The input files are of different formats: “%1” is %2, “%3” is %4. Convert "
                               "files of one format at a time."))
                .arg(QFileInfo(firstPath).fileName(), formatDisplayName(*firstFormat), QFileInfo(path).fileName(),
                    formatDisplayName(*format));
        }
    }
    return std::nullopt;
}

} // namespace

TRVConvertSheetViewController::TRVConvertSheetViewController()
    : TRVTwoStageProgressViewController(staticMetaObject.className())
{
}

TRVConvertSheetViewController::~TRVConvertSheetViewController()
{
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

    if (const std::optional<QString> mixed = mixedFormatsMessage(m_inputFilePaths)) {
        fail(convertFailedText(), mixed);
        return;
    }

    const GPSHelperClass *helperClass = GPSConversionHelperManager::helperClassWithInputFormat(m_inputFormat);
    if (!helperClass)
        helperClass = &GPSBabelConversionHelper::classDescriptor();
    if (helperClass->makeConversionHelper)
        m_helper = helperClass->makeConversionHelper();
    if (!m_helper) {
        fail(convertFailedText(), std::nullopt);
        return;
    }
    m_helper->setDelegate(this);

    QString stageFormat = m_outputFormat;
    QString stagePath = m_outputFilePath;
    if (!m_helper->helperClass().isKindOf(GPSBabelConversionHelper::classDescriptor())) {
        // A first helper that writes the user's format itself needs no GPSBabel stage after it.
        m_helper->setFinalOutputFormat(m_outputFormat);
        if (!m_helper->writesFinalOutput(m_outputFormat)) {
            stageFormat = QStringLiteral("gpx");
            stagePath = addSecondStage();
        }
    }

    QString message;
    if (!m_helper->processFormat(m_inputFormat, m_inputFilePaths, m_dataTypes, stageFormat, stagePath, &message))
        fail(convertFailedText(), messageOrNone(message));
}

void TRVConvertSheetViewController::gpsConversionHelperProgress(GPSConversionHelper *helper, double progress)
{
    showStageProgress(helper && helper == gpsBabelHelper() ? 1 : 0, progress);
}

void TRVConvertSheetViewController::gpsConversionHelperDidOutput(GPSConversionHelper *helper, const QString &path)
{
    if (!helper || helper != m_helper.get()) {
        TRVTwoStageProgressViewController::gpsConversionHelperDidOutput(helper, path);
        return;
    }
    if (!acceptsReports())
        return;
    if (path.isEmpty()) {
        // A stage that reports no file has not succeeded.
        fail(convertFailedText(), std::nullopt);
        return;
    }
    if (!hasSecondStage()) {
        succeed(path);
        return;
    }
    QString message;
    if (!startSecondStage(path, m_dataTypes, m_outputFormat, m_outputFilePath, &message))
        fail(convertFailedText(), messageOrNone(message));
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
