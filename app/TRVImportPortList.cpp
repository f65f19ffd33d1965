/*
 * Builds the ports and network services an import screen offers for a logger, from device sources
 * held as plain functions. sharedObservers() wires those functions to the shared serial, USB and
 * Bonjour observers, and every caller treats a missing function as an empty list. updatePorts()
 * fills the tty entries that indexOfPort() searches, and entryTitle() turns an entry into a title.
 * updateServices() refreshes the sorted service list and picks the index to select.
 * directUSBLoggerAttached() matches a logger's vendor and product IDs against the attached USB
 * devices.
 */
#include "app/TRVImportPortList.h"

#include "devices/QMRbonjourObserver.h"
#include "devices/QMRserialObserver.h"
#include "devices/QMRusbObserver.h"
#include "engine/GPSDeviceRecord.h"
#include "platform/Localization.h"

#include <algorithm>

TRVImportDeviceSources TRVImportDeviceSources::sharedObservers()
{
    TRVImportDeviceSources sources;
    QMRserialObserver *serial = QMRserialObserver::sharedObserver();
    QMRusbObserver *usb = QMRusbObserver::sharedObserver();
    QMRbonjourObserver *bonjour = QMRbonjourObserver::sharedObserver();
    sources.serialObserver = serial;
    sources.usbObserver = usb;
    sources.bonjourObserver = bonjour;
    sources.serialDevices = [serial] { return serial->serialDevices(); };
    sources.usbDevices = [usb] { return usb->usbDevices(); };
    sources.netServices = [bonjour] { return bonjour->netServices(); };
    sources.setServiceName = [bonjour](const std::optional<QString> &type) { bonjour->setServiceName(type); };
    sources.discoveryAvailable = [bonjour] { return bonjour->discoveryAvailable(); };
    return sources;
}

void TRVImportPortList::updatePorts(std::optional<GPSPortKind> kind, const QVariantMap &properties)
{
    QList<QVariantMap> entries;
    // Only the USB and Serial kinds give entries; any other kind, or none, leaves the list empty.
    if (kind == GPSPortKind::USB || kind == GPSPortKind::Serial) {
        // A positive vendor ID puts the direct-USB pseudo-port first in the list.
        if (kind == GPSPortKind::USB && properties.value(GPSHelperPropertyVendorIDKey).toLongLong() > 0)
            entries.append(QVariantMap {{kSourceDeviceNameKey, GPSRunSettingsDirectUSBPortName}});
        const QList<QVariantMap> serial = m_sources.serialDevices ? m_sources.serialDevices() : QList<QVariantMap>();
        // Serial kind: the ports that do not sit on a USB device; USB kind: those that do (adapters).
        const bool wantsLocation = kind == GPSPortKind::USB;
        for (QVariantMap record : serial) {
            if (record.contains(GPSDeviceRecordLocationIDKey) != wantsLocation)
                continue;
            // The tty device becomes the entry's source name, just as the direct-USB entry carries
            // its own.
            record.insert(kSourceDeviceNameKey, record.value(GPSDeviceRecordTtyDeviceKey));
            entries.append(record);
        }
    }
    // The list is replaced, not appended to.
    m_ttyEntries = entries;
}

int TRVImportPortList::indexOfPort(const std::optional<QString> &portName) const
{
    // An absent name and a name that no entry has both give -1; the first match wins.
    if (!portName)
        return -1;
    for (int i = 0; i < m_ttyEntries.size(); ++i) {
        if (this->portName(m_ttyEntries.at(i)) == *portName)
            return i;
    }
    return -1;
}

QString TRVImportPortList::entryTitle(const QVariantMap &entry)
{
    const QString source = portName(entry);
    if (source == GPSRunSettingsDirectUSBPortName)
        return Localization::localizedString(QStringLiteral("USB device"));
    const QString name = entry.value(GPSDeviceRecordNameKey).toString();
    // A record named "Logger" on "ttyS0" reads "Logger (ttyS0)"; an empty name, or one equal to
    // the source, shows only the source.
    if (name.isEmpty() || name == source)
        return source;
    return QStringLiteral("%1 (%2)").arg(name, source);
}

QString TRVImportPortList::portTitle(const QString &portName)
{
    // A bare port name is wrapped in a one-key entry so that it gets the same title rules as a
    // listed entry.
    return entryTitle(QVariantMap {{kSourceDeviceNameKey, portName}});
}

QString TRVImportPortList::absentPortReason(const QString &portName)
{
    return portName == GPSRunSettingsDirectUSBPortName
        ? Localization::localizedString(QStringLiteral("The logger is not attached by USB now."))
        : Localization::localizedString(QStringLiteral("The port %1 is not attached now.")).arg(portName);
}

int TRVImportPortList::updateServices(
    const QVariantMap &properties, const NetServicePtr &chosen, const std::optional<QString> &portName)
{
    std::optional<QString> type;
    // Only a string value sets the service type; any other value passes none to the observer.
    if (properties.value(GPSHelperPropertyServiceKey).typeId() == QMetaType::QString)
        type = properties.value(GPSHelperPropertyServiceKey).toString();
    if (m_sources.setServiceName)
        m_sources.setServiceName(type);
    QList<NetServicePtr> services = m_sources.netServices ? m_sources.netServices() : QList<NetServicePtr>();
    // Null services are dropped so that the sort and the name lookups below can dereference every
    // entry.
    services.removeIf([](const NetServicePtr &service) { return !service; });
    // The stable sort keeps discovery order among services that share a name.
    std::stable_sort(services.begin(), services.end(),
        [](const NetServicePtr &a, const NetServicePtr &b) { return a->name() < b->name(); });
    m_netServices = services;
    // While the remembered name is not advertised nothing is selected, and the name stays what it
    // was: loggers are announced one by one, and the remembered one may come after others.
    const int chosenIndex = chosen ? static_cast<int>(m_netServices.indexOf(chosen)) : -1;
    // With no remembered name, the chosen service is kept if it is still listed, else the first
    // one is taken, or -1 when the list is empty.
    if (!portName || portName->isEmpty()) {
        if (chosenIndex >= 0)
            return chosenIndex;
        return m_netServices.isEmpty() ? -1 : 0;
    }
    // The chosen service wins only while its name is the remembered one; otherwise the first
    // service by sorted name that matches is taken.
    if (chosenIndex >= 0 && m_netServices.at(chosenIndex)->name() == *portName)
        return chosenIndex;
    for (int i = 0; i < m_netServices.size(); ++i) {
        if (m_netServices.at(i)->name() == *portName)
            return i;
    }
    return -1;
}

bool TRVImportPortList::directUSBLoggerAttached(const QVariantMap &properties) const
{
    const qint64 vendor = properties.value(GPSHelperPropertyVendorIDKey).toLongLong();
    // When the properties hold no product ID, any device with the vendor's ID counts as the
    // logger.
    const bool matchProduct = properties.contains(GPSHelperPropertyProductIDKey);
    const qint64 product = properties.value(GPSHelperPropertyProductIDKey).toLongLong();
    const QList<QVariantMap> devices = m_sources.usbDevices ? m_sources.usbDevices() : QList<QVariantMap>();
    return std::any_of(devices.cbegin(), devices.cend(), [&](const QVariantMap &device) {
        return device.value(GPSDeviceRecordVendorKey).toLongLong() == vendor
            && (!matchProduct || device.value(GPSDeviceRecordProductKey).toLongLong() == product);
    });
}
