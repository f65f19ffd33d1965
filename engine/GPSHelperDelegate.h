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
    // The end of GPSHelper::clearLogger().
    virtual void gpsHelperDidClearLogger(GPSHelper * /*helper*/) { }
    virtual void gpsHelperDidFailToClearLogger(GPSHelper * /*helper*/, const std::optional<QString> & /*message*/) { }
};
