#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <vector>

struct udev;
struct udev_device;
struct udev_monitor;
class QSocketNotifier;

// The shared machinery of the USB and serial-port observers: one udev subsystem is enumerated when
// the watching is armed (the first "added" batch), then a udev monitor on a QSocketNotifier reports
// additions and removals. Every batch of consecutive events of one kind posts one notification
// through the default NotificationCenter, with the observer as the object and the batch's records
// under the direction's user-information key. Records stay in the order of their first report.
// Lives on the main thread.
class QMRudevObserver : public QObject
{
    Q_OBJECT

public:
    ~QMRudevObserver() override;

    // Drain one batch: each device's record is looked up (or built) and the direction's notification
    // is posted, also when the batch is empty. Removed records leave the list.
    void devicesWereAdded(const std::vector<udev_device *> &devices);
    void devicesWereRemoved(const std::vector<udev_device *> &devices);

    // The record of one device: the listed record when its identifying values find exactly one,
    // otherwise a new record, which is appended to the list when mayAdd is true. With found set, the
    // index of the listed record (or -1) is stored there.
    QVariantMap nextDeviceDesciption(udev_device *device, bool mayAdd, qsizetype *found = nullptr);

protected:
    struct Traits
    {
        const char *subsystem;
        const char *devtype; // null: any
        QString addedNotification;
        QString removedNotification;
        QString addedKey;
        QString removedKey;
        QString addedFailure; // system-log text with one %d for the error
        QString removedFailure;
    };

    explicit QMRudevObserver(Traits traits);

    // Opens udev, starts the monitor, reports what is attached now ("added") and posts an empty
    // "removed" batch. Where udev or its monitor cannot be opened one line goes to the system log.
    void arm();
    // For a shared instance just made: moves it to the main thread and arms it there (at once when
    // called on the main thread, else on the main thread's next turn).
    static void armOnMainThread(QMRudevObserver *observer);

    const QList<QVariantMap> &records() const { return m_records; }

    // Whether an entry of the subsystem is one of this observer's devices (at enumeration and in
    // "add" events; sysfs is still there then).
    virtual bool isObservedDevice(udev_device *device) const = 0;
    // The identifying keys of a record and their values for a device, in order.
    virtual QList<QPair<QString, QString>> identity(udev_device *device) const = 0;
    // Everything between the identifying keys and the merged udev properties.
    virtual void describe(udev_device *device, QVariantMap &record) const = 0;

    // Shared reading helpers.
    static std::optional<QString> sysattr(udev_device *device, const char *name);
    static std::optional<QString> property(udev_device *device, const char *name);
    // The device node of the device or of its nearest ancestor that has one.
    static std::optional<QString> nearestDevnode(udev_device *device);
    // The name rule: empty or non-ASCII text gives the unknown name.
    static QString nameFromBytes(const std::optional<QString> &raw, const QString &unknownName);

private:
    void monitorReadable();
    void post(bool added, const QList<QVariantMap> &batch);

    Traits m_traits;
    QList<QVariantMap> m_records;
    udev *m_udev = nullptr;
    udev_monitor *m_monitor = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    bool m_armed = false;
};
