/*
 * Lists the devices of one udev subsystem and posts a notification for each batch of additions or
 * removals. arm runs once on the main thread: it opens udev and a netlink monitor filtered by the
 * traits, then enumerates the devices already present. The subclass hooks decide which devices
 * count, how one is identified and what its record holds. nextDeviceDesciption turns a device into
 * a record. It reuses the listed record that its identity matches exactly, and otherwise builds a
 * new one. m_records holds the listed records in order of first report.
 */
#include "devices/QMRudevObserver.h"

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <libudev.h>

#include <cerrno>
#include <cstring>

QMRudevObserver::QMRudevObserver(Traits traits)
    : m_traits(std::move(traits))
{
}

QMRudevObserver::~QMRudevObserver()
{
    // The notifier watches the monitor's socket, so it goes before the monitor is released.
    delete m_notifier;
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
}

// Moved to the application's thread so the socket notifier and its slot run there. arm runs now on
// the main thread, or is queued to it.
void QMRudevObserver::armOnMainThread(QMRudevObserver *observer)
{
    if (QCoreApplication::instance())
        observer->moveToThread(QCoreApplication::instance()->thread());
    if (RunLoop::isMainThread())
        observer->arm();
    else
        RunLoop::onMainThread([observer] { observer->arm(); });
}

void QMRudevObserver::arm()
{
    // Set before any step can fail, so a failed arm is not tried again.
    if (m_armed)
        return;
    m_armed = true;

    // Cleared so a stale errno is not reported; ENOMEM stands in when udev_new sets none.
    errno = 0;
    m_udev = udev_new();
    if (!m_udev) {
        SystemLog::log(stringWithFormat(m_traits.addedFailure, {-(errno ? errno : ENOMEM)}));
        return;
    }

    // The monitor comes first, so nothing attached between the enumeration and the monitor is missed;
    // a device seen by both is found again by its identity and not listed twice.
    int status = 0;
    // Each step runs only if the previous ones succeeded; status keeps the first negative error.
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor)
        status = -(errno ? errno : ENOMEM);
    if (m_monitor && status == 0)
        status = udev_monitor_filter_add_match_subsystem_devtype(m_monitor, m_traits.subsystem, m_traits.devtype);
    if (m_monitor && status == 0)
        status = udev_monitor_enable_receiving(m_monitor);
    if (status == 0) {
        m_notifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read);
        connect(m_notifier, &QSocketNotifier::activated, this, &QMRudevObserver::monitorReadable);
    } else {
        // The enumeration below still runs, so present devices are listed, but later changes are
        // not seen.
        SystemLog::log(stringWithFormat(m_traits.addedFailure, {status}));
        if (m_monitor) {
            udev_monitor_unref(m_monitor);
            m_monitor = nullptr;
        }
    }

    std::vector<udev_device *> present;
    if (udev_enumerate *enumerate = udev_enumerate_new(m_udev)) {
        udev_enumerate_add_match_subsystem(enumerate, m_traits.subsystem);
        if (udev_enumerate_scan_devices(enumerate) >= 0) {
            udev_list_entry *entry = nullptr;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate))
            {
                udev_device *device = udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(entry));
                // A device that vanished since the scan is skipped.
                if (!device)
                    continue;
                if (isObservedDevice(device))
                    present.push_back(device);
                else
                    udev_device_unref(device);
            }
        }
        udev_enumerate_unref(enumerate);
    }
    // Posts an "added" notification even when nothing is present. The next line always posts an
    // empty "removed" one.
    devicesWereAdded(present);
    for (udev_device *device : present)
        udev_device_unref(device);
    devicesWereRemoved({});
}

void QMRudevObserver::monitorReadable()
{
    // Everything the monitor holds now, grouped into runs of one kind so each run is one batch and
    // the order of additions and removals is kept.
    std::vector<std::pair<bool, std::vector<udev_device *>>> batches;
    // Drains every event waiting now, stopping when receive returns null.
    while (udev_device *device = udev_monitor_receive_device(m_monitor)) {
        const char *action = udev_device_get_action(device);
        const bool add = action && std::strcmp(action, "add") == 0;
        const bool remove = action && std::strcmp(action, "remove") == 0;
        const char *devtype = udev_device_get_devtype(device);
        const bool typeMatches = !m_traits.devtype || (devtype && std::strcmp(devtype, m_traits.devtype) == 0);
        // Removals skip isObservedDevice. For example, add A, add B, remove A, add C become three
        // batches: [A, B] added, [A] removed, [C] added.
        if (!typeMatches || (!add && !remove) || (add && !isObservedDevice(device))) {
            udev_device_unref(device);
            continue;
        }
        if (batches.empty() || batches.back().first != add)
            batches.emplace_back(add, std::vector<udev_device *> {});
        batches.back().second.push_back(device);
    }
    for (auto &[added, devices] : batches) {
        if (added)
            devicesWereAdded(devices);
        else
            devicesWereRemoved(devices);
        for (udev_device *device : devices)
            udev_device_unref(device);
    }
}

void QMRudevObserver::devicesWereAdded(const std::vector<udev_device *> &devices)
{
    QList<QVariantMap> batch;
    for (udev_device *device : devices)
        batch.append(nextDeviceDesciption(device, true));
    post(true, batch);
}

void QMRudevObserver::devicesWereRemoved(const std::vector<udev_device *> &devices)
{
    QList<QVariantMap> batch;
    for (udev_device *device : devices) {
        qsizetype found = -1;
        batch.append(nextDeviceDesciption(device, false, &found));
        // An unmatched removal is still posted with a freshly built record, which is not listed.
        if (found >= 0)
            m_records.removeAt(found);
    }
    post(false, batch);
}

QVariantMap QMRudevObserver::nextDeviceDesciption(udev_device *device, bool mayAdd, qsizetype *found)
{
    if (found)
        *found = -1;
    const QList<QPair<QString, QString>> keys = identity(device);

    // An empty identity never matches, so every such device gets a new record.
    if (!keys.isEmpty()) {
        qsizetype match = -1;
        int matches = 0;
        for (qsizetype i = 0; i < m_records.size(); ++i) {
            const QVariantMap &record = m_records.at(i);
            bool same = true;
            for (const auto &[key, value] : keys) {
                // The contains test stops a missing key, read as an empty string, from matching an
                // empty identity value.
                if (record.value(key).toString() != value || !record.contains(key)) {
                    same = false;
                    break;
                }
            }
            if (same) {
                match = i;
                ++matches;
            }
        }
        // Zero or several matches fall through to a new record.
        if (matches == 1) {
            if (found)
                *found = match;
            return m_records.at(match);
        }
    }

    QVariantMap record;
    for (const auto &[key, value] : keys)
        record.insert(key, value);
    describe(device, record);
    // udev's own properties of the entry come last and win over the values above.
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(device))
    {
        const char *value = udev_list_entry_get_value(entry);
        // A property named like an identity or describe key replaces that value; a null value is
        // stored as an empty string.
        record.insert(QString::fromUtf8(udev_list_entry_get_name(entry)), QString::fromUtf8(value ? value : ""));
    }
    // With mayAdd false the record only feeds the notification.
    if (mayAdd)
        m_records.append(record);
    return record;
}

void QMRudevObserver::post(bool added, const QList<QVariantMap> &batch)
{
    QVariantList list;
    list.reserve(batch.size());
    for (const QVariantMap &record : batch)
        list.append(record);
    // One notification per batch, holding the records as a list under the added or removed key.
    NotificationCenter::defaultCenter().post(added ? m_traits.addedNotification : m_traits.removedNotification, this,
        {{added ? m_traits.addedKey : m_traits.removedKey, list}});
}

std::optional<QString> QMRudevObserver::sysattr(udev_device *device, const char *name)
{
    const char *value = udev_device_get_sysattr_value(device, name);
    if (!value)
        return std::nullopt;
    // Trimmed, so the trailing newline of a sysfs attribute is dropped.
    return QString::fromUtf8(value).trimmed();
}

std::optional<QString> QMRudevObserver::property(udev_device *device, const char *name)
{
    const char *value = udev_device_get_property_value(device, name);
    if (!value)
        return std::nullopt;
    return QString::fromUtf8(value);
}

std::optional<QString> QMRudevObserver::nearestDevnode(udev_device *device)
{
    // Starts at the device itself, then goes up through its parents.
    for (udev_device *d = device; d; d = udev_device_get_parent(d)) {
        if (const char *node = udev_device_get_devnode(d))
            return QString::fromUtf8(node);
    }
    return std::nullopt;
}

QString QMRudevObserver::nameFromBytes(const std::optional<QString> &raw, const QString &unknownName)
{
    if (!raw || raw->isEmpty())
        return unknownName;
    // Any character above 0x7f makes the whole name unknown, so a name with one accented letter
    // gives unknownName.
    for (const QChar c : *raw) {
        if (c.unicode() > 0x7f)
            return unknownName;
    }
    return *raw;
}
