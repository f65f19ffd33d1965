#include "devices/QMRusbObserver.h"

#include "engine/GPSDeviceRecord.h"
#include "platform/Localization.h"

#include <QRecursiveMutex>

#include <libudev.h>

namespace {

// A 16-bit number written in hexadecimal, as sysfs and the PRODUCT property give them.
std::optional<qlonglong> hexNumber(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const uint value = text->toUInt(&ok, 16);
    if (!ok || value > 0xffff)
        return std::nullopt;
    return qlonglong(value);
}

QRecursiveMutex &classLock()
{
    static QRecursiveMutex lock;
    return lock;
}

} // namespace

QMRusbObserver::QMRusbObserver()
    : QMRudevObserver({"usb", "usb_device", QMRusbObserverDeviceAddedNotificaion,
        QMRusbObserverDeviceRemovedNotificaion, QMRusbObserverAddedDevicesKey, QMRusbObserverRemovedDevicesKey,
        QStringLiteral("Failed to register for USB added notifications (error = %d)"),
        QStringLiteral("Failed to register for USB removed notifications (error = %d)")})
{
}

QMRusbObserver *QMRusbObserver::sharedObserver()
{
    static QMRusbObserver *instance = nullptr;
    QMutexLocker lock(&classLock());
    if (!instance) {
        instance = new QMRusbObserver();
        armOnMainThread(instance);
    }
    return instance;
}

bool QMRusbObserver::isObservedDevice(udev_device *device) const
{
    const char *devtype = udev_device_get_devtype(device);
    return devtype && qstrcmp(devtype, "usb_device") == 0;
}

QList<QPair<QString, QString>> QMRusbObserver::identity(udev_device *device) const
{
    // The port path ("1-2", "usb1" for a root hub) is part of the device path, so it is known also
    // when a removal is reported after sysfs has dropped the device.
    const char *sysname = udev_device_get_sysname(device);
    if (!sysname || !*sysname)
        return {};
    return {{GPSDeviceRecordLocationIDKey, QString::fromUtf8(sysname)}};
}

void QMRusbObserver::describe(udev_device *device, QVariantMap &record) const
{
    QString name = nameFromBytes(
        sysattr(device, "product"), Localization::localizedString(QStringLiteral("Unknown USB device")));
    const char *sysname = udev_device_get_sysname(device);
    if (sysname && qstrncmp(sysname, "usb", 3) == 0) {
        // Root hubs carry the controller's name.
        if (name.contains(QLatin1String("EHCI")))
            name = Localization::localizedString(QStringLiteral("USB 2.0 Bus"));
        else if (name.contains(QLatin1String("OHCI")))
            name = Localization::localizedString(QStringLiteral("USB Bus"));
    }
    record.insert(GPSDeviceRecordNameKey, name);

    // The numbers from sysfs; in a removal, where sysfs is gone, from the PRODUCT property
    // ("vendor/product/release" in hexadecimal).
    const QStringList product = property(device, "PRODUCT").value_or(QString()).split(QLatin1Char('/'));
    const auto fromProduct = [&](qsizetype i) -> std::optional<QString> {
        if (i < product.size() && product.size() == 3)
            return product.at(i);
        return std::nullopt;
    };
    const struct
    {
        QString key;
        const char *attribute;
    } numbers[] = {{GPSDeviceRecordVendorKey, "idVendor"}, {GPSDeviceRecordProductKey, "idProduct"},
        {QStringLiteral("release"), "bcdDevice"}};
    for (qsizetype i = 0; i < 3; ++i) {
        std::optional<qlonglong> value = hexNumber(sysattr(device, numbers[i].attribute));
        if (!value)
            value = hexNumber(fromProduct(i));
        if (value)
            record.insert(numbers[i].key, *value);
    }

    if (const std::optional<QString> node = nearestDevnode(device))
        record.insert(QStringLiteral("bsdName"), *node);
}
