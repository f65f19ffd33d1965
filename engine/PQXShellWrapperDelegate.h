#pragma once

#include <QByteArray>
#include <QString>

class PQXShellWrapper;

// What a subprocess run reports, on the thread that started it: processStarted first, then any
// number of output and error pieces, then processFinished exactly once. A piece is whatever one
// read of the stream delivered: neither a line nor a whole message.
class PQXShellWrapperDelegate
{
public:
    virtual ~PQXShellWrapperDelegate() = default;
    virtual void processAppendOutput(PQXShellWrapper *wrapper, const QString &piece) = 0;
    virtual void processAppendError(PQXShellWrapper *wrapper, const QString &piece) = 0;
    virtual void processStarted(PQXShellWrapper *wrapper) = 0;
    virtual void processFinishedWithTerminationStatus(PQXShellWrapper *wrapper, int status) = 0;
    // Output pieces as raw bytes, when the wrapper's binaryOutput is set.
    virtual void processAppendOutputData(PQXShellWrapper * /*wrapper*/, const QByteArray & /*piece*/) { }
};
