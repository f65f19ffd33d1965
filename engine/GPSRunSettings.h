#pragma once

#include <QString>
#include <QVariantMap>
#include <QtGlobal>

#include <optional>

// The keys of the settings dictionary a download runs with. A preset stores the first five as its
// settings; the import screen adds the others for one run only.

// The port kind, an integer: see GPSPortKind.
inline const QString GPSRunSettingsDeviceKey = QStringLiteral("device");
// A boolean: clear the logger's memory after the download.
inline const QString GPSRunSettingsEraseKey = QStringLiteral("erase");
// The port name of each kind: "usb:" or a tty base name, a tty base name, a service name.
inline const QString GPSRunSettingsUsbDeviceNameKey = QStringLiteral("usbDeviceName");
inline const QString GPSRunSettingsSerialDeviceNameKey = QStringLiteral("serialDeviceName");
inline const QString GPSRunSettingsWifiDeviceNameKey = QStringLiteral("wifiDeviceName");
// The USB port name of a logger attached directly by USB (no serial port): the tools find it themselves.
inline const QString GPSRunSettingsDirectUSBPortName = QStringLiteral("usb:");
// The converter's output format name ("gpx", "nmea", "kml,units=m"), the output file's path, the
// data-type letters (an array of "t", "w") and the chosen network service (a NetServicePtr).
inline const QString GPSRunSettingsOutFormatKey = QStringLiteral("outFormat");
inline const QString GPSRunSettingsOutPathKey = QStringLiteral("outPath");
inline const QString GPSRunSettingsDataTypesKey = QStringLiteral("dataTypes");
inline const QString GPSRunSettingsWifiServiceKey = QStringLiteral("wifiService");

// The kinds of port a logger is reached on, as stored under "device".
enum class GPSPortKind : qint64 {
    USB = 0,
    Serial = 1,
    WiFi = 2,
};

// Conversions between the stored "device" value and the port kind. Values other than 0, 1 and 2 name
// no kind: callers keep the raw value (a preset may hold any integer) and decide what it means.
class GPSRunSettings
{
public:
    static constexpr qint64 value(GPSPortKind kind) { return static_cast<qint64>(kind); }

    static constexpr std::optional<GPSPortKind> portKind(qint64 value)
    {
        switch (value) {
        case 0:
            return GPSPortKind::USB;
        case 1:
            return GPSPortKind::Serial;
        case 2:
            return GPSPortKind::WiFi;
        default:
            return std::nullopt;
        }
    }

    // The key that holds the port name of a kind.
    static const QString &portNameKey(GPSPortKind kind)
    {
        switch (kind) {
        case GPSPortKind::Serial:
            return GPSRunSettingsSerialDeviceNameKey;
        case GPSPortKind::WiFi:
            return GPSRunSettingsWifiDeviceNameKey;
        case GPSPortKind::USB:
            break;
        }
        return GPSRunSettingsUsbDeviceNameKey;
    }

    // The port-name key of a stored "device" value; absent for values that name no kind.
    static std::optional<QString> portNameKey(qint64 value)
    {
        const std::optional<GPSPortKind> kind = portKind(value);
        if (!kind)
            return std::nullopt;
        return portNameKey(*kind);
    }

    // The path a tool opens for a port name: "usb:" stays, any other name N (a tty) is "/dev/N".
    static QString portPath(const QString &portName)
    {
        if (portName == GPSRunSettingsDirectUSBPortName)
            return portName;
        return QStringLiteral("/dev/") + portName;
    }

    // The port name of a run on a USB or serial port, from the settings' "device" value and that kind's
    // port-name key; absent, with "Unsupported device type: <value>", for Wi-Fi and for values that name
    // no kind.
    static std::optional<QString> wiredPortName(const QVariantMap &settings, QString *errorMessage)
    {
        const qint64 value = settings.value(GPSRunSettingsDeviceKey).toLongLong();
        const std::optional<GPSPortKind> kind = portKind(value);
        if (!kind || *kind == GPSPortKind::WiFi) {
            if (errorMessage)
                *errorMessage = QStringLiteral("Unsupported device type: %1").arg(value);
            return std::nullopt;
        }
        return settings.value(portNameKey(*kind)).toString();
    }
};
