#pragma once

#include "devices/QMRudevObserver.h"

#include <QString>

inline const QString QMRusbObserverDeviceAddedNotificaion = QStringLiteral("QMRusbObserverDeviceAddedNotificaion");
inline const QString QMRusbObserverDeviceRemovedNotificaion = QStringLiteral("QMRusbObserverDeviceRemovedNotificaion");
inline const QString QMRusbObserverAddedDevicesKey = QStringLiteral("QMRusbObserverAddedDevicesKey");
inline const QString QMRusbObserverRemovedDevicesKey = QStringLiteral("QMRusbObserverRemovedDevicesKey");

// The live list of attached USB devices. Each record holds "locationID" (the device's port path in
// sysfs, such as "1-2"), "name", "vendor", "product", "release" (numbers), "bsdName" (the device
// node), then every udev property of the entry.
class QMRusbObserver : public QMRudevObserver
{
    Q_OBJECT

public:
    // The single instance; the first call makes it and then arms the watching on the main thread.
    static QMRusbObserver *sharedObserver();

    // The records listed now, in order of first report.
    QList<QVariantMap> usbDevices() const { return records(); }

protected:
    bool isObservedDevice(udev_device *device) const override;
    QList<QPair<QString, QString>> identity(udev_device *device) const override;
    void describe(udev_device *device, QVariantMap &record) const override;

private:
    QMRusbObserver();
};
