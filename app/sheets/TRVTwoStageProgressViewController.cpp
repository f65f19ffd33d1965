#include "app/sheets/TRVTwoStageProgressViewController.h"

#include "app/sheets/TRVNavigationSheetController.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "platform/ErrorPresenter.h"
#include "platform/Localization.h"
#include "platform/Workspace.h"
#include "utilities/QMRTemporary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// The news of a run whose file no file manager showed: where the file was saved, on the window the
// sheet was on (the main window once that is gone).
void tellWhereSaved(QWidget *window, const QString &path)
{
    QWidget *parent = window ? window->window() : ErrorPresenter::mainWindow();
    const QFileInfo file(path);
    QMessageBox *alert = ErrorPresenter::makeAlert(QMessageBox::Information,
        Localization::localizedString(QStringLiteral("The GPS data was saved as \u201c%1\u201d.")).arg(file.fileName()),
        Localization::localizedString(QStringLiteral("No file manager could show it. It is in the folder:\n%1"))
            .arg(QDir::toNativeSeparators(file.absolutePath())),
        parent);
    alert->open();
}

} // namespace

TRVTwoStageProgressViewController::TRVTwoStageProgressViewController(const char *className)
    : TRVSheetProgressViewController(className)
{
}

TRVTwoStageProgressViewController::~TRVTwoStageProgressViewController()
{
    detachSecondStage();
    endRun();
}

void TRVTwoStageProgressViewController::setGpsBabelHelper(std::unique_ptr<GPSConversionHelper> helper)
{
    m_gpsBabelHelper = std::move(helper);
}

QString TRVTwoStageProgressViewController::convertFailedText()
{
    return Localization::localizedString(QStringLiteral("Failed to convert GPS data"));
}

std::optional<QString> TRVTwoStageProgressViewController::messageOrNone(const QString &message)
{
    return message.isNull() ? std::nullopt : std::optional<QString>(message);
}

void TRVTwoStageProgressViewController::detachSecondStage()
{
    if (m_gpsBabelHelper)
        m_gpsBabelHelper->setDelegate(nullptr);
}

QString TRVTwoStageProgressViewController::timeSoFarText(qint64 milliseconds)
{
    const qint64 seconds = std::max<qint64>(milliseconds, 0) / 1000;
    return Localization::localizedString(QStringLiteral("Still working: %1 so far"))
        .arg(QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

void TRVTwoStageProgressViewController::watchStillProgress()
{
    if (!acceptsReports()) {
        m_stillProgressTimer->stop();
        return;
    }
    if (m_saving || m_sinceProgressMoved.elapsed() < m_stillProgressLimitMs)
        return;
    setProgressIndeterminate(true);
    if (QLabel *subTitle = subTitleField())
        subTitle->setText(timeSoFarText(m_runClock.elapsed()));
    m_showsTimeSoFar = true;
}

void TRVTwoStageProgressViewController::endRun()
{
    if (m_stillProgressTimer)
        m_stillProgressTimer->stop();
    removeTemporaryFiles(std::exchange(m_intermediateFiles, {}));
}

void TRVTwoStageProgressViewController::removeTemporaryFiles(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    const QString folder = QFileInfo(qmr_sharedTemporaryFolder()).canonicalFilePath();
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!path.isEmpty() && QFileInfo(info.absolutePath()).canonicalFilePath() == folder && !info.isDir())
            QFile::remove(path);
    }
}

void TRVTwoStageProgressViewController::startProcessing()
{
    TRVSheetProgressViewController::startProcessing();
    setProgressIndeterminate(true);
    startRun();
}

void TRVTwoStageProgressViewController::beginRun(const QString &title)
{
    setProgressIndeterminate(true);
    setProgressRange(0, 1);
    setProgressValue(0);
    if (QLabel *field = titleField())
        field->setText(title);
    m_runClock.start();
    m_sinceProgressMoved.start();
    m_shownPosition = -1;
    m_saving = false;
    if (!m_stillProgressTimer) {
        m_stillProgressTimer = new QTimer(this);
        connect(m_stillProgressTimer, &QTimer::timeout, this, [this] { watchStillProgress(); });
    }
    // Often enough that the time so far counts up by the second, and that a still bar turns busy
    // soon after the limit.
    m_stillProgressTimer->setInterval(std::clamp(m_stillProgressLimitMs / 10, 10, 250));
    m_stillProgressTimer->start();
}

QString TRVTwoStageProgressViewController::addSecondStage()
{
    m_gpsBabelHelper = std::make_unique<GPSBabelConversionHelper>();
    m_gpsBabelHelper->setDelegate(this);
    setProgressRange(0, 2);
    const QString stagePath = qmr_uniqueTemporaryFile() + QStringLiteral(".gpx");
    m_intermediateFiles.append(stagePath);
    return stagePath;
}

bool TRVTwoStageProgressViewController::startSecondStage(const QString &gpxPath,
    const std::optional<QStringList> &dataTypes, const QString &outputFormat, const QString &outputPath,
    QString *message)
{
    if (!m_intermediateFiles.contains(gpxPath))
        m_intermediateFiles.append(gpxPath);
    // GPSBabel starts without a word: busy until it reports.
    setProgressIndeterminate(true);
    return m_gpsBabelHelper->processFormat(
        QStringLiteral("gpx"), {gpxPath}, dataTypes, outputFormat, outputPath, message);
}

QString TRVTwoStageProgressViewController::savingText(const QString &path)
{
    return Localization::localizedString(QStringLiteral("Saving \u201c%1\u201d \u2026"))
        .arg(QFileInfo(path).fileName());
}

void TRVTwoStageProgressViewController::showSaving(const QString &path)
{
    if (!acceptsReports())
        return;
    m_saving = true;
    m_showsTimeSoFar = false;
    setProgressIndeterminate(true);
    if (QLabel *subTitle = subTitleField())
        subTitle->setText(savingText(path));
}

void TRVTwoStageProgressViewController::savingEnded()
{
    if (!std::exchange(m_saving, false))
        return;
    if (QLabel *subTitle = subTitleField())
        subTitle->setText(QString());
}

void TRVTwoStageProgressViewController::showStageProgress(int stage, double progress)
{
    if (!acceptsReports() || m_saving)
        return;
    // A helper that cannot measure its stage (a Wi-Fi log sent without a length) reports 0 after
    // every piece: the bar stays busy until some work is counted, rather than stand empty and still
    // for the whole download as if it had stalled.
    if (isProgressIndeterminate() && progress <= 0)
        return;
    const double value = stage + progress;
    // The limit counts from the last change a person can see: a long run reports steps far smaller
    // than a pixel of the bar, and those must not keep a bar that looks still from turning busy.
    const int position = visibleProgressPosition(value);
    if (m_showsTimeSoFar && position == m_shownPosition) {
        // Busy for standing still: a step too small to see leaves it so.
        setProgressValue(value);
        return;
    }
    if (position != m_shownPosition || isProgressIndeterminate()) {
        m_sinceProgressMoved.start();
        m_shownPosition = position;
        if (std::exchange(m_showsTimeSoFar, false)) {
            if (QLabel *subTitle = subTitleField())
                subTitle->setText(QString());
        }
    }
    // A stage that has reported all of its work still finishes its file, unmeasured.
    setProgressIndeterminate(progress >= 1.0);
    setProgressValue(value);
}

void TRVTwoStageProgressViewController::fail(const QString &message, const std::optional<QString> &detail)
{
    if (TRVNavigationSheetController *sheet = navigationSheetController())
        sheet->registerErrorWithMessage(message, failureDetail(detail));
    finishProcessing();
}

void TRVTwoStageProgressViewController::succeed(const QString &path)
{
    TRVNavigationSheetController *sheet = navigationSheetController();
    const QPointer<QWidget> window = sheet ? sheet->masterWindow() : nullptr;
    finishProcessing();
    // Where nothing on the desktop shows the file, the user still learns where it went.
    Workspace::selectFile(path, QString(), [window, path] { tellWhereSaved(window, path); });
}

void TRVTwoStageProgressViewController::finishProcessing()
{
    TRVSheetProgressViewController::finishProcessing();
    m_finished = true;
    endRun();
    dismissSheetWithReturnCode(1);
}

void TRVTwoStageProgressViewController::cancel()
{
    cancelFirstStage();
    if (m_gpsBabelHelper)
        m_gpsBabelHelper->cancel();
    detachFirstStage();
    detachSecondStage();
    endRun();
    TRVSheetProgressViewController::cancel();
}

void TRVTwoStageProgressViewController::gpsConversionHelperProgress(GPSConversionHelper *, double progress)
{
    showStageProgress(1, progress);
}

void TRVTwoStageProgressViewController::gpsConversionHelperIsSaving(GPSConversionHelper *helper, const QString &path)
{
    if (helper && helper == m_gpsBabelHelper.get())
        showSaving(path);
}

void TRVTwoStageProgressViewController::gpsConversionHelperDidOutput(GPSConversionHelper *helper, const QString &path)
{
    if (!helper || helper != m_gpsBabelHelper.get() || !acceptsReports())
        return;
    if (path.isEmpty()) {
        // A stage that reports no file has not succeeded.
        fail(convertFailedText(), std::nullopt);
        return;
    }
    savingEnded();
    lastStageDidOutput(path);
}

void TRVTwoStageProgressViewController::gpsConversionHelperDidFail(
    GPSConversionHelper *helper, const std::optional<QString> &message)
{
    if (!helper || helper != m_gpsBabelHelper.get() || !acceptsReports())
        return;
    fail(convertFailedText(), message);
}
