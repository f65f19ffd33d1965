#pragma once

#include <QString>

#include <optional>

class GPSHelper;

// What a download reports, on the main thread. Progress is the fraction (0..1) of the current stage.
// A failure may carry no message.
class GPSHelperDelegate
{
public:
    virtual ~GPSHelperDelegate() = default;
    virtual void gpsHelperProgress(GPSHelper *helper, double progress) = 0;
    virtual void gpsHelperDidDownload(GPSHelper *helper, const QString &path) = 0;
    virtual void gpsHelperDidFail(GPSHelper *helper, const std::optional<QString> &message) = 0;
    // The download is done and the output file that replaces the one at path is being saved
    // (checked, synced and put in place, off the main thread); the outcome follows.
    virtual void gpsHelperIsSaving(GPSHelper * /*helper*/, const QString & /*path*/) { }
    // The end of GPSHelper::clearLogger().
    virtual void gpsHelperDidClearLogger(GPSHelper * /*helper*/) { }
    virtual void gpsHelperDidFailToClearLogger(GPSHelper * /*helper*/, const std::optional<QString> & /*message*/) { }
};
