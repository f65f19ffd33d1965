#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <mutex>
#include <optional>

// The class side every download helper shares: its helper data file (a property-list resource of
// the bundle named after the helper, type "plist"), read once per process into a map from protocol
// name to "settings" and one to "properties"; afterwards both maps never change.
class GPSHelperDataFile
{
public:
    explicit GPSHelperDataFile(QString resourceName);

    QStringList supportedProtocols();
    std::optional<QVariantMap> preferredSettingsForProtocol(const QString &protocol);
    std::optional<QVariantMap> propertiesForProtocol(const QString &protocol);

    // The credit text (an English format with one %@), localized, with the bundle's name filled in.
    static QString creditString(const QString &englishFormat);

private:
    void loadDataFile();

    QString m_resourceName;
    std::once_flag m_once;
    QMap<QString, QVariantMap> m_settings;
    QMap<QString, QVariantMap> m_properties;
};
