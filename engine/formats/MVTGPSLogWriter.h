#pragma once

#include "engine/formats/MVTGPSPoint.h"

#include <QString>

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
};
