#pragma once

#include <QString>

#include <optional>

class GPSQStarzReaderOperation;

// What a Qstarz reader operation reports, on its worker thread. Each callback is optional: the
// defaults do nothing. After a run ends, exactly one of didOutput and didFail has been called, unless
// the run was cancelled.
class GPSQStarzReaderDelegate
{
public:
    virtual ~GPSQStarzReaderDelegate() = default;
    // The fraction of all input bytes read so far, 0 to 1; coalesced, the last report of a complete
    // run is 1.
    virtual void readerOperationProgress(GPSQStarzReaderOperation *operation, double progress)
    {
        (void)operation;
        (void)progress;
    }
    virtual void readerOperationDidOutput(GPSQStarzReaderOperation *operation, const QString &path)
    {
        (void)operation;
        (void)path;
    }
    virtual void readerOperationDidFail(GPSQStarzReaderOperation *operation, const std::optional<QString> &message)
    {
        (void)operation;
        (void)message;
    }
};
