#pragma once

#include <QString>

// The keys of a device record as the USB and serial-port observers list them (one record a device),
// and of the helper properties that name the logger a preset expects.

// Serial ports: the tty's base name ("ttyUSB0"); the shown name; the USB port path of the nearest
// USB device ("1-2"), absent for a built-in port. USB devices: the port path, the shown name, and the
// vendor and product numbers.
inline const QString GPSDeviceRecordTtyDeviceKey = QStringLiteral("ttyDevice");
inline const QString GPSDeviceRecordNameKey = QStringLiteral("name");
inline const QString GPSDeviceRecordLocationIDKey = QStringLiteral("locationID");
inline const QString GPSDeviceRecordVendorKey = QStringLiteral("vendor");
inline const QString GPSDeviceRecordProductKey = QStringLiteral("product");

// A helper's properties for a protocol: the USB vendor and product numbers of a logger attached
// directly by USB (product absent: any product of the vendor), and the network service type of a
// Wi-Fi logger.
inline const QString GPSHelperPropertyVendorIDKey = QStringLiteral("vendorID");
inline const QString GPSHelperPropertyProductIDKey = QStringLiteral("productID");
inline const QString GPSHelperPropertyServiceKey = QStringLiteral("service");
