#pragma once

// The presets the store benchmarks fill their stores with.

#include "platform/PersistentStoreCoordinator.h"

#include <QUuid>
#include <QVariantMap>

namespace bench {

// A user's preset as the editor makes it: a copy of a factory preset with its settings and notes.
inline PersistentStoreCoordinator::StoredObject userPreset(qint64 number)
{
    PersistentStoreCoordinator::StoredObject object;
    object.entityName = QStringLiteral("GPSPreset");
    object.number = number;
    object.values.insert(QStringLiteral("guid"), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    object.values.insert(QStringLiteral("name"), QStringLiteral("Garmin eTrex copy %1").arg(number));
    object.values.insert(QStringLiteral("helperName"), QStringLiteral("gpsbabel"));
    object.values.insert(QStringLiteral("protocol"), QStringLiteral("garmin"));
    object.values.insert(QStringLiteral("sortIndex"), QVariant::fromValue<qlonglong>(number));
    object.values.insert(QStringLiteral("settings"),
        QVariantMap {{QStringLiteral("device"), QVariant::fromValue<qlonglong>(number % 3)},
            {QStringLiteral("erase"), false}, {QStringLiteral("serialDeviceName"), QStringLiteral("ttyUSB0")},
            {QStringLiteral("usbDeviceName"), QStringLiteral("usb:")}});
    object.values.insert(QStringLiteral("notes"),
        QStringLiteral("Connect the logger with its USB cable and switch it on before you press Import. "
                       "Older models need the serial cable and the port's name; the data types follow the "
                       "choice above. Copy %1.")
            .arg(number));
    return object;
}

} // namespace bench
