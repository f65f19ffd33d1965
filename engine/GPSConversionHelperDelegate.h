#pragma once

#include <QString>

#include <optional>

class GPSConversionHelper;

// What a conversion reports, on the main thread. Progress is the fraction (0..1) of the current
// stage. A failure may carry no message.
class GPSConversionHelperDelegate
{
public:
    virtual ~GPSConversionHelperDelegate() = default;
    virtual void gpsConversionHelperProgress(GPSConversionHelper *helper, double progress) = 0;
    virtual void gpsConversionHelperDidOutput(GPSConversionHelper *helper, const QString &path) = 0;
    virtual void gpsConversionHelperDidFail(GPSConversionHelper *helper, const std::optional<QString> &message) = 0;
    // The work is done and the output file that replaces the one at path is being saved (checked,
    // synced and put in place, off the main thread); the outcome follows.
    virtual void gpsConversionHelperIsSaving(GPSConversionHelper * /*helper*/, const QString & /*path*/) { }
};
