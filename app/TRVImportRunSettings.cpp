/*
 * Reads the port and port name that a preset's settings remember, and writes the screen's choices
 * back into a copy of those settings. It then adds the keys that belong to one run only. Each
 * function takes the map by value and returns the changed copy, so callers can chain them without
 * touching the preset.
 */
#include "app/TRVImportRunSettings.h"

#include "engine/GPSRunSettings.h"
#include "engine/formats/GPSOutputFormat.h"

qint64 TRVImportRunSettings::storedPort(const QVariantMap &settings)
{
    return settings.contains(GPSRunSettingsDeviceKey) ? settings.value(GPSRunSettingsDeviceKey).toLongLong()
                                                      : GPSRunSettings::value(GPSPortKind::USB);
}

std::optional<QString> TRVImportRunSettings::storedPortName(const QVariantMap &settings, qint64 port)
{
    const auto key = GPSRunSettings::portNameKey(port);
    // A stored value of another type, such as a number, is treated as no remembered name.
    if (key && settings.contains(*key) && settings.value(*key).typeId() == QMetaType::QString)
        return settings.value(*key).toString();
    return std::nullopt;
}

QVariantMap TRVImportRunSettings::storedSettings(
    QVariantMap settings, qint64 port, bool erase, const std::optional<QString> &portName)
{
    settings.insert(GPSRunSettingsDeviceKey, QVariant(qlonglong(port)));
    settings.insert(GPSRunSettingsEraseKey, QVariant(erase));
    // A port value that names no kind has no name key, so the name is neither written nor removed.
    if (const auto key = GPSRunSettings::portNameKey(port)) {
        if (portName)
            settings.insert(*key, *portName);
        else
            settings.remove(*key);
    }
    return settings;
}

QVariantMap TRVImportRunSettings::withService(QVariantMap settings, const NetServicePtr &service)
{
    settings.insert(GPSRunSettingsWifiServiceKey, QVariant::fromValue(service));
    return settings;
}

QVariantMap TRVImportRunSettings::withOutput(
    QVariantMap settings, quint64 outputFormat, bool kmlUsesMetricUnits, quint64 dataType)
{
    settings.insert(GPSRunSettingsOutFormatKey, GPSOutputFormat::formatName(outputFormat, kmlUsesMetricUnits));
    settings.insert(GPSRunSettingsDataTypesKey, GPSOutputFormat::dataTypes(dataType));
    return settings;
}
