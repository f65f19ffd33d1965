/*
 * Watches the tty subsystem of udev for real serial ports on top of the shared udev observer.
 * Devices without a parent, placeholder ports of type 0 and devices without a node are not
 * observed. A port is identified by its kernel name plus its node under two keys, and this
 * identity matches a removal to its listed record. New records are named after the USB product
 * when the port sits on a USB device, else after the kernel name.
 */
#include "devices/QMRserialObserver.h"

#include "engine/GPSDeviceRecord.h"
#include "platform/Localization.h"

#include <QRecursiveMutex>

#include <libudev.h>

namespace {

QRecursiveMutex &classLock()
{
    // A function-local static, built on first use.
    static QRecursiveMutex lock;
    return lock;
}

} // namespace

// A null devtype lets every devtype of the tty subsystem through the monitor and the type check.
// The failure texts are filled with a negative error number.
QMRserialObserver::QMRserialObserver()
    : QMRudevObserver({"tty", nullptr, QMRserialObserverDeviceAddedNotificaion,
        QMRserialObserverDeviceRemovedNotificaion, QMRserialObserverAddedDevicesKey, QMRserialObserverRemovedDevicesKey,
        QStringLiteral("Failed to register for SERIAL added notifications (error = %d)"),
        QStringLiteral("Failed to register for SERIAL removed notifications (error = %d)")})
{
}

QMRserialObserver *QMRserialObserver::sharedObserver()
{
    static QMRserialObserver *instance = nullptr;
    QMutexLocker lock(&classLock());
    if (!instance) {
        instance = new QMRserialObserver();
        // The instance is stored before arming; arming may be deferred to the main thread.
        armOnMainThread(instance);
    }
    return instance;
}

bool QMRserialObserver::isObservedDevice(udev_device *device) const
{
    // Virtual consoles, pseudo terminals and the like have no parent device.
    if (!udev_device_get_parent(device))
        return false;
    // The serial core keeps placeholder ports (ttyS1 ... ttyS31 on most PCs) whose type is 0:
    // no UART behind them.
    if (const std::optional<QString> type = sysattr(device, "type"); type && *type == QLatin1String("0"))
        return false;
    // A node is required, since the identity and the records are built from it.
    return udev_device_get_devnode(device) != nullptr;
}

QList<QPair<QString, QString>> QMRserialObserver::identity(udev_device *device) const
{
    QList<QPair<QString, QString>> keys;
    // An empty kernel name is left out of the identity rather than compared as an empty string.
    if (const char *sysname = udev_device_get_sysname(device); sysname && *sysname)
        keys.append({GPSDeviceRecordTtyDeviceKey, QString::fromUtf8(sysname)});
    if (const char *node = udev_device_get_devnode(device)) {
        // Both paths hold the same node, so a record matches a removal only if all three keys
        // agree.
        keys.append({QStringLiteral("callOutPath"), QString::fromUtf8(node)});
        keys.append({QStringLiteral("dialInPath"), QString::fromUtf8(node)});
    }
    return keys;
}

void QMRserialObserver::describe(udev_device *device, QVariantMap &record) const
{
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    // An adapter's port is named after its USB device; a built-in port after itself.
    std::optional<QString> raw;
    if (usb)
        raw = sysattr(usb, "product");
    else if (const char *sysname = udev_device_get_sysname(device))
        raw = QString::fromUtf8(sysname);
    // A missing, empty or non-ASCII product or name gives the localized "Unknown serial device".
    record.insert(GPSDeviceRecordNameKey,
        nameFromBytes(raw, Localization::localizedString(QStringLiteral("Unknown serial device"))));
    // The first device node found walking up from the port itself.
    if (const std::optional<QString> node = nearestDevnode(device))
        record.insert(QStringLiteral("bsdName"), *node);
    if (usb) {
        // The USB device's kernel name, which serves as the location.
        if (const char *location = udev_device_get_sysname(usb))
            record.insert(GPSDeviceRecordLocationIDKey, QString::fromUtf8(location));
    }
}
