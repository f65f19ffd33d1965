#pragma once

#include "devices/QMRudevObserver.h"

#include <QString>

inline const QString QMRserialObserverDeviceAddedNotificaion
    = QStringLiteral("QMRserialObserverDeviceAddedNotificaion");
inline const QString QMRserialObserverDeviceRemovedNotificaion
    = QStringLiteral("QMRserialObserverDeviceRemovedNotificaion");
inline const QString QMRserialObserverAddedDevicesKey = QStringLiteral("QMRserialObserverAddedDevicesKey");
inline const QString QMRserialObserverRemovedDevicesKey = QStringLiteral("QMRserialObserverRemovedDevicesKey");

// The live list of serial ports, built-in and on USB adapters. Each record holds "ttyDevice" (the
// kernel name, "ttyUSB0"), "callOutPath" and "dialInPath" (the device node), "name", "bsdName",
// "locationID" (the port path of the nearest USB device; absent for built-in ports), then every
// udev property of the entry. Only real ports are listed: ttys without a parent device (virtual
// consoles, pseudo terminals) and serial ports without hardware behind them are left out.
class QMRserialObserver : public QMRudevObserver
{
    Q_OBJECT

public:
    // The single instance; the first call makes it and then arms the watching on the main thread.
    static QMRserialObserver *sharedObserver();

    // The records listed now, in order of first report.
    QList<QVariantMap> serialDevices() const { return records(); }

protected:
    bool isObservedDevice(udev_device *device) const override;
    QList<QPair<QString, QString>> identity(udev_device *device) const override;
    void describe(udev_device *device, QVariantMap &record) const override;

private:
    QMRserialObserver();
};
