#pragma once

#include "engine/GPSRunSettings.h"
#include "platform/NetService.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

// Where the import screen finds attached devices and advertised services: the three shared device
// observers in the application, stand-ins in tests. Each object is the sender of its list's change
// notifications.
struct TRVImportDeviceSources
{
    const void *serialObserver = nullptr;
    const void *usbObserver = nullptr;
    const void *bonjourObserver = nullptr;
    std::function<QList<QVariantMap>()> serialDevices;
    std::function<QList<QVariantMap>()> usbDevices;
    std::function<QList<NetServicePtr>()> netServices;
    std::function<void(const std::optional<QString> &type)> setServiceName;
    // Whether advertised services can be looked for at all (a daemon to ask); true when empty.
    std::function<bool()> discoveryAvailable;

    // The shared observers, made when they do not exist yet (serial, then USB, then network services).
    static TRVImportDeviceSources sharedObservers();
};

// The ports and network services the import screen offers for the selected preset, taken from the
// device sources: the port entries of the USB and serial kinds, the advertised services of the
// Wi-Fi kind (by name), and which of them the remembered port name selects.
//
// USB kind: "usb:" first when the preset names a USB vendor (the logger attached directly), then the
// serial ports that sit on a USB device (adapters); serial kind: the ports that do not. Each entry is
// the serial observer's record with its "sourceDeviceName", the port name a run stores.
class TRVImportPortList
{
public:
    static inline const QString kSourceDeviceNameKey = QStringLiteral("sourceDeviceName");

    void setSources(TRVImportDeviceSources sources) { m_sources = std::move(sources); }
    const TRVImportDeviceSources &sources() const { return m_sources; }

    // The port entries of a kind for a preset's properties; none for Wi-Fi or a value that names no kind.
    void updatePorts(std::optional<GPSPortKind> kind, const QVariantMap &properties);
    const QList<QVariantMap> &ttyEntries() const { return m_ttyEntries; }
    // The entry whose port name is portName; -1 when none is.
    int indexOfPort(const std::optional<QString> &portName) const;
    static QString portName(const QVariantMap &entry) { return entry.value(kSourceDeviceNameKey).toString(); }
    // The pop-up's text for an entry, or for a port name alone.
    static QString entryTitle(const QVariantMap &entry);
    static QString portTitle(const QString &portName);
    // Why a remembered port that is not attached now cannot be chosen (its greyed entry's tool tip).
    static QString absentPortReason(const QString &portName);

    // Looks for the preset's service type, and lists what is advertised now by name. Returns the
    // service to select: the one named portName (the chosen one when several share it), none while
    // that name is not advertised; without a name, the chosen one, else the first.
    int updateServices(
        const QVariantMap &properties, const NetServicePtr &chosen, const std::optional<QString> &portName);
    const QList<NetServicePtr> &netServices() const { return m_netServices; }
    bool isService(int index) const { return index >= 0 && index < m_netServices.size(); }
    bool discoveryAvailable() const { return !m_sources.discoveryAvailable || m_sources.discoveryAvailable(); }

    // Whether a USB device of the preset's vendor (and product, when it names one) is attached.
    bool directUSBLoggerAttached(const QVariantMap &properties) const;

private:
    TRVImportDeviceSources m_sources;
    QList<QVariantMap> m_ttyEntries;
    QList<NetServicePtr> m_netServices;
};
