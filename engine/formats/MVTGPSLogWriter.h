#pragma once

#include "engine/GPSStagedOutputFile.h"
#include "engine/formats/MVTGPSPoint.h"

#include <QString>

#include <memory>
#include <optional>

// A writer that collects records into named tracks and waypoints and writes one output file when it
// is finalized. Made with its output path; used by one thread at a time.
class MVTGPSLogWriter
{
public:
    virtual ~MVTGPSLogWriter() = default;

    // Starts a new track; a name (even an empty one) becomes the track's name.
    virtual void addTrackLog(const std::optional<QString> &name) = 0;
    virtual void addTrackPoint(const MVTGPSPoint &point) = 0;
    virtual void addWayPoint(const MVTGPSPoint &point) = 0;
    // Writes the file; false with a description of the failure in errorMessage (when given).
    virtual bool finalize(QString *errorMessage = nullptr) = 0;
    virtual QString outputPath() const = 0;
    // After a successful finalize() of a writer told to leave the last step to its caller: the
    // finished file, not yet at the output path (its caller commits or discards it, on its own
    // thread). Null otherwise, and from writers that always put the file in place themselves.
    virtual std::unique_ptr<GPSStagedOutputFile> takeFinishedFile() { return nullptr; }
};
