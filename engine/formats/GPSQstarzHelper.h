#pragma once

#include "engine/GPSConversionHelper.h"
#include "engine/GPSOutputFinisher.h"
#include "engine/formats/GPSQStarzReaderDelegate.h"
#include "engine/formats/GPSQstarzPointDecoder.h"
#include "engine/formats/MVTGPSPoint.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

class GPSStagedOutputFile;
class OperationQueue;
struct GPSHelperClass;

// The conversion helper of Qstarz binary logs ("qstarz-bin"): reads them in-house on a private queue
// (one run at a time) and writes GPX with the run's data types ("t" track points, "w" waypoints;
// both when none are given). The GPX is the user's file when the output format is plain GPX: GPSBabel
// would only copy it, at several times the memory for the per-point acceleration extension. For
// another final format the GPX is an intermediate file, and the extension, which KML and NMEA
// cannot carry, is left out of it (setFinalOutputFormat).
//
// Reports reach the delegate on the main thread, queued: the reader never waits for the main thread.
// Progress is coalesced by the reader. After cancel() nothing more reaches the delegate, not even a
// report that was already on its way; a GPX the reader finished meanwhile is removed, since nobody
// will take it. The finished GPX is synced and put in place on a worker (GPSOutputFinisher), which a
// cancel stops before the file takes the path. Destroying the helper cancels the run, waits for the reader to stop (it
// stops after the record it is decoding) and removes such a GPX the same way.
class GPSQstarzHelper : public GPSConversionHelper, public GPSQStarzReaderDelegate
{
    Q_OBJECT
public:
    static inline const QString kInputFormat = QStringLiteral("qstarz-bin");

    explicit GPSQstarzHelper(QObject *parent = nullptr);
    ~GPSQstarzHelper() override;

    static const GPSHelperClass &classDescriptor();
    const GPSHelperClass &helperClass() const override { return classDescriptor(); }

    bool processFormat(const QString &format, const QStringList &files, const std::optional<QStringList> &dataTypes,
        const QString &outFormat, const QString &outPath, QString *errorMessage = nullptr) override;
    void cancel() override;
    bool writesFinalOutput(const QString &outFormat) const override;
    void setFinalOutputFormat(const QString &outFormat) override { m_finalOutputFormat = outFormat; }

    OperationQueue *operationQueue() const { return m_operationQueue.get(); }

    void readerOperationProgress(GPSQStarzReaderOperation *operation, double progress) override;
    void readerOperationDidOutput(GPSQStarzReaderOperation *operation, const QString &path) override;
    void readerOperationDidFail(GPSQStarzReaderOperation *operation, const std::optional<QString> &message) override;

    // The decoder of one record and the content test, as GPSQstarzPointDecoder gives them.
    static MVTGPSPoint readPoint(const char *record, QString *errorMessage = nullptr)
    {
        return GPSQstarzPointDecoder::readPoint(record, errorMessage);
    }
    static MVTGPSPoint readPoint(const QByteArray &record, QString *errorMessage = nullptr)
    {
        return GPSQstarzPointDecoder::readPoint(record, errorMessage);
    }
    static bool isFileSupported(const QString &path) { return GPSQstarzPointDecoder::isFileSupported(path); }
    static bool isDataSupported(const char *data, qint64 length)
    {
        return GPSQstarzPointDecoder::isDataSupported(data, length);
    }

private:
    std::unique_ptr<OperationQueue> m_operationQueue;
    bool m_cancelled = false; // main thread only
    QString m_finalOutputFormat;
    // The GPX the reader finished whose report has not reached the main thread yet; still staged:
    // it takes its path there, unless the run was cancelled meanwhile.
    std::mutex m_unreportedMutex;
    std::unique_ptr<GPSStagedOutputFile> m_unreportedOutput;
    // Syncs the finished GPX and puts it in place, off the main thread.
    GPSOutputFinisher m_finisher;
};
