#include "engine/formats/GPSQstarzHelper.h"

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/GPSHelperClass.h"
#include "engine/GPSStagedOutputFile.h"
#include "engine/formats/GPSQStarzReaderOperation.h"
#include "engine/formats/MVTGPXWriter.h"
#include "platform/OperationQueue.h"

#include <QPointer>

GPSQstarzHelper::GPSQstarzHelper(QObject *parent)
    : GPSConversionHelper(parent)
    , m_operationQueue(std::make_unique<OperationQueue>())
{
    m_operationQueue->setMaxConcurrentOperationCount(1);
    m_operationQueue->setName(QStringLiteral("GPSQstarzHelper"));
}

GPSQstarzHelper::~GPSQstarzHelper()
{
    // The reader calls this object: stop it before any part of this object goes.
    m_cancelled = true;
    m_finisher.cancel();
    m_operationQueue->cancelAllOperations();
    m_operationQueue->waitUntilAllOperationsAreFinished();
    // A report still queued dies with this object, and the staged file with it: a file already at
    // the path stays as it was.
    const std::lock_guard<std::mutex> lock(m_unreportedMutex);
    m_unreportedOutput.reset();
}

const GPSHelperClass &GPSQstarzHelper::classDescriptor()
{
    static const GPSHelperClass descriptor = [] {
        GPSHelperClass c;
        c.className = QStringLiteral("GPSQstarzHelper");
        c.contract = GPSHelperContract::Conversion;
        c.makeConversionHelper = [] { return std::make_unique<GPSQstarzHelper>(); };
        return c;
    }();
    return descriptor;
}

bool GPSQstarzHelper::writesFinalOutput(const QString &outFormat) const
{
    return outFormat == QLatin1String("gpx");
}

bool GPSQstarzHelper::processFormat(const QString &format, const QStringList &files,
    const std::optional<QStringList> &dataTypes, const QString &outFormat, const QString &outPath,
    QString *errorMessage)
{
    if (format.isEmpty() || outFormat.isEmpty() || outPath.isEmpty() || files.isEmpty() || format != kInputFormat
        || outFormat != QLatin1String("gpx")) {
        if (errorMessage)
            *errorMessage = QStringLiteral("Invalid arguments");
        return false;
    }
    // Refused before the log is read: a GPX would only be thrown away at the end.
    if (const std::optional<QString> refused = GPSStagedOutputFile::refusal(outPath)) {
        if (errorMessage)
            *errorMessage = MVTGPXWriter::creationFailureText(!writesFinalOutput(m_finalOutputFormat), *refused);
        return false;
    }
    auto writer = std::make_unique<MVTGPXWriter>(outPath);
    // The file is handed to the main thread, where a cancel is heard, and takes its path on the
    // finishing worker (readerOperationDidOutput).
    writer->setLeavesCommitToCaller(true);
    writer->setTemporary(!writesFinalOutput(m_finalOutputFormat));
    MVTGPXWriter::Content content;
    if (dataTypes) {
        content.trackPoints = dataTypes->contains(QStringLiteral("t"));
        content.waypoints = dataTypes->contains(QStringLiteral("w"));
    }
    const QString finalFormat = m_finalOutputFormat.section(QLatin1Char(','), 0, 0).trimmed();
    content.acceleration = finalFormat.isEmpty() || finalFormat == QLatin1String("gpx");
    // A GPX without a point fails, as GPSBabel's output would: the user's file, and an intermediate
    // from which GPSBabel could only write a file without data. Failing here can still say whether
    // the data types left the log's points out.
    content.requiresPoint = true;
    writer->setContent(content);
    auto operation = std::make_shared<GPSQStarzReaderOperation>(files, std::move(writer));
    operation->setDelegate(this);
    m_operationQueue->addOperation(operation);
    return true;
}

void GPSQstarzHelper::cancel()
{
    m_cancelled = true;
    m_finisher.cancel();
    m_operationQueue->cancelAllOperations();
}

// The three reports go to the main thread queued; whether they are still wanted is decided there,
// where cancel() runs.
void GPSQstarzHelper::readerOperationProgress(GPSQStarzReaderOperation * /*operation*/, double progress)
{
    QMetaObject::invokeMethod(
        this,
        [this, progress] {
            if (!m_cancelled && delegate())
                delegate()->gpsConversionHelperProgress(this, progress);
        },
        Qt::QueuedConnection);
}

void GPSQstarzHelper::readerOperationDidOutput(GPSQStarzReaderOperation *operation, const QString &path)
{
    {
        const std::lock_guard<std::mutex> lock(m_unreportedMutex);
        m_unreportedOutput = operation->outputWriter()->takeFinishedFile();
    }
    QMetaObject::invokeMethod(
        this,
        [this, path] {
            std::unique_ptr<GPSStagedOutputFile> finished;
            {
                const std::lock_guard<std::mutex> lock(m_unreportedMutex);
                finished = std::move(m_unreportedOutput);
            }
            // A cancel that came while the reader was finishing the file: the run's owner has
            // already cleared up and will not hear of it; the staged file goes, and a file already
            // at the path stays as it was.
            if (m_cancelled)
                return;
            const bool temporary = !writesFinalOutput(m_finalOutputFormat);
            if (!finished) {
                if (delegate())
                    delegate()->gpsConversionHelperDidFail(this, MVTGPXWriter::writeFailureText(temporary, {}));
                return;
            }
            // A GPX for a later stage is read back and removed: only the user's file is synced.
            finished->setDurable(!temporary);
            if (!temporary && delegate())
                delegate()->gpsConversionHelperIsSaving(this, path);
            std::shared_ptr<GPSStagedOutputFile> staged = std::move(finished);
            m_finisher.start(
                this,
                [staged](const GPSOutputFinisher::StillWanted &stillWanted) {
                    QString reason;
                    if (staged->commit(&reason, stillWanted))
                        return GPSOutputFinisher::Outcome {true, std::nullopt};
                    return GPSOutputFinisher::Outcome {false, reason};
                },
                [this, path, temporary, staged](const GPSOutputFinisher::Outcome &outcome) {
                    if (!delegate())
                        return;
                    if (outcome.succeeded) {
                        delegate()->gpsConversionHelperDidOutput(this, path);
                        return;
                    }
                    // A target changed during the run: the file was whole, and the reason says it all.
                    const QString reason = outcome.failure.value_or(QString());
                    delegate()->gpsConversionHelperDidFail(this,
                        staged->targetChanged() ? reason + QLatin1Char('.')
                                                : MVTGPXWriter::writeFailureText(temporary, reason));
                });
        },
        Qt::QueuedConnection);
}

void GPSQstarzHelper::readerOperationDidFail(
    GPSQStarzReaderOperation * /*operation*/, const std::optional<QString> &message)
{
    QMetaObject::invokeMethod(
        this,
        [this, message] {
            if (!m_cancelled && delegate())
                delegate()->gpsConversionHelperDidFail(this, message);
        },
        Qt::QueuedConnection);
}
