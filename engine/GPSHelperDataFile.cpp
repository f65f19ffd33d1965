/*
 * Reads one helper's property-list resource lazily into two maps keyed by protocol name. Each of
 * the three queries calls loadDataFile() first, so any of them may come first, and the file is
 * read once per object even across threads.
 */
#include "engine/GPSHelperDataFile.h"

#include "platform/AppBundle.h"
#include "platform/Localization.h"
#include "platform/PropertyList.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"

#include <algorithm>

GPSHelperDataFile::GPSHelperDataFile(QString resourceName)
    : m_resourceName(std::move(resourceName))
{
}

void GPSHelperDataFile::loadDataFile()
{
    // call_once marks the flag even when the lambda returns early, so a missing or unreadable file
    // is never retried and every query then sees empty maps.
    std::call_once(m_once, [this] {
        const auto path = AppBundle::pathForResource(m_resourceName, QStringLiteral("plist"));
        if (!path)
            return;
        const auto root = PropertyList::readDictionary(*path);
        if (!root)
            return;
        for (auto it = root->cbegin(); it != root->cend(); ++it) {
            // An entry that is not a dictionary still lists its protocol, with empty settings and
            // properties, and part() logs both as missing.
            const QVariantMap entry = PropertyList::kindOf(it.value()) == PropertyList::Kind::Dictionary
                ? it.value().toMap()
                : QVariantMap();
            const auto part = [&](const QString &key) {
                const QVariant value = entry.value(key);
                if (PropertyList::kindOf(value) == PropertyList::Kind::Dictionary)
                    return value.toMap();
                SystemLog::log(QStringLiteral("Helper data file %1: protocol %2 has no %3 dictionary")
                                   .arg(m_resourceName, it.key(), key));
                return QVariantMap();
            };
            // Both maps get every key, which is why supportedProtocols() can list the settings
            // map's keys alone.
            m_settings.insert(it.key(), part(QStringLiteral("settings")));
            m_properties.insert(it.key(), part(QStringLiteral("properties")));
        }
    });
}

QStringList GPSHelperDataFile::supportedProtocols()
{
    loadDataFile();
    QStringList names = m_settings.keys();
    // QMap hands the keys over in case-sensitive order, and the stable case-insensitive sort keeps
    // that order among names equal but for case, so "GPS" stays before "gps".
    std::stable_sort(names.begin(), names.end(),
        [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return names;
}

std::optional<QVariantMap> GPSHelperDataFile::preferredSettingsForProtocol(const QString &protocol)
{
    loadDataFile();
    const auto it = m_settings.constFind(protocol);
    if (it == m_settings.cend())
        return std::nullopt;
    return it.value();
}

std::optional<QVariantMap> GPSHelperDataFile::propertiesForProtocol(const QString &protocol)
{
    loadDataFile();
    const auto it = m_properties.constFind(protocol);
    if (it == m_properties.cend())
        return std::nullopt;
    return it.value();
}

QString GPSHelperDataFile::creditString(const QString &englishFormat)
{
    // The English format serves as the localization key, and the bundle name fills its
    // placeholder.
    return stringWithFormat(Localization::localizedString(englishFormat), {AppBundle::bundleName()});
}
