#include "platform/UserDefaults.h"

#include "platform/AppBundle.h"
#include "platform/PropertyList.h"
#include "platform/SystemLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QLocale>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace {

const QString kKMLUseMetricUnits = QStringLiteral("KMLUseMetricUnits");

// Settings files are property lists, so values keep their kinds across runs (an INI file would
// read a boolean back as the text "true").
bool readPlistSettings(QIODevice &device, QSettings::SettingsMap &map)
{
    if (device.size() > PropertyList::kMaxFileSize)
        return false;
    const QByteArray data = device.readAll();
    if (data.trimmed().isEmpty())
        return true;
    const auto root = PropertyList::fromData(data);
    if (!root || PropertyList::kindOf(*root) != PropertyList::Kind::Dictionary)
        return false;
    const QVariantMap dict = root->toMap();
    for (auto it = dict.cbegin(); it != dict.cend(); ++it)
        map.insert(it.key(), it.value());
    return true;
}

bool writePlistSettings(QIODevice &device, const QSettings::SettingsMap &map)
{
    QVariantMap dict;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        dict.insert(it.key(), it.value());
    const QByteArray data = PropertyList::toData(dict, PropertyList::Format::Xml);
    return device.write(data) == data.size();
}

// Whether something other than a regular file (links followed) is at the path: a FIFO, which the
// settings' own read would wait on for ever, a socket, a device or a folder.
bool isOtherThanRegularFile(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode);
}

// A settings file that cannot be read would be replaced by the next write, and every value in it
// lost: it is kept beside, as "<file>.damaged-<UTC time>", and the store starts from the defaults.
void setAsideDamagedFile(const QString &path)
{
    const QString stem = path + QStringLiteral(".damaged-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = stem;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = stem + QLatin1Char('-') + QString::number(n);
    if (QFile::rename(path, target))
        SystemLog::log(
            QStringLiteral("The user defaults file %1 is damaged: it was kept as %2, and the defaults are used")
                .arg(path, target));
    else
        SystemLog::log(QStringLiteral("The user defaults file %1 is damaged and could not be set aside").arg(path));
}

QSettings::Format plistFormat()
{
    static const QSettings::Format format
        = QSettings::registerFormat(QStringLiteral("plist"), readPlistSettings, writePlistSettings);
    return format;
}

} // namespace

UserDefaults::UserDefaults(const std::optional<QString> &settingsPath, QObject *parent)
    : QObject(parent)
{
    if (settingsPath) {
        QDir().mkpath(QFileInfo(*settingsPath).absolutePath());
        // Never opened: what is there is no settings file, and is kept beside like a damaged one.
        if (isOtherThanRegularFile(*settingsPath))
            setAsideDamagedFile(*settingsPath);
        m_settings = std::make_unique<QSettings>(*settingsPath, plistFormat());
        if (m_settings->status() == QSettings::FormatError) {
            // Nothing was changed yet, so letting go of the settings writes nothing.
            m_settings.reset();
            setAsideDamagedFile(*settingsPath);
            m_settings = std::make_unique<QSettings>(*settingsPath, plistFormat());
        }
        m_settings->setFallbacksEnabled(false);
    }
}

UserDefaults::~UserDefaults() = default;

QString UserDefaults::standardSettingsPath()
{
    const QString name = AppBundle::bundleName();
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') + name
        + QLatin1Char('/') + name + QStringLiteral(".plist");
}

UserDefaults &UserDefaults::standard()
{
    // Made on first use, with the factory defaults registered before anyone can read a value.
    static UserDefaults *instance = [] {
        auto *defaults = new UserDefaults(standardSettingsPath());
        defaults->registerDefaults(factoryDefaults());
        // The store lives until the process ends; what was set last reaches the file all the same.
        std::atexit([] { instance->synchronize(); });
        return defaults;
    }();
    return *instance;
}

QVariantMap UserDefaults::buildFactoryDefaults(const std::optional<QString> &defaultsFilePath, const QLocale &locale)
{
    QVariantMap defaults;
    if (defaultsFilePath) {
        if (auto dict = PropertyList::readDictionary(*defaultsFilePath))
            defaults = *dict;
        else
            SystemLog::log(QStringLiteral("The defaults file %1 could not be read").arg(*defaultsFilePath));
    }
    defaults.insert(kUpdaterAutomaticallyUpdateKey, false);
    defaults.insert(kKMLUseMetricUnits, locale.measurementSystem() == QLocale::MetricSystem);
    return defaults;
}

QVariantMap UserDefaults::factoryDefaults()
{
    static std::once_flag once;
    static QVariantMap defaults;
    std::call_once(once, [] {
        defaults = buildFactoryDefaults(
            AppBundle::pathForResource(QStringLiteral("UserDefaults"), QStringLiteral("plist")), QLocale());
    });
    return defaults;
}

void UserDefaults::registerDefaults(const QVariantMap &defaults)
{
    QMutexLocker lock(&m_mutex);
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        m_registered.insert(it.key(), it.value());
}

QVariantMap UserDefaults::registeredDefaults() const
{
    QMutexLocker lock(&m_mutex);
    return m_registered;
}

std::optional<QVariant> UserDefaults::persistentObjectForKey(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    if (m_settings) {
        if (m_settings->contains(key))
            return m_settings->value(key);
        return std::nullopt;
    }
    const auto it = m_volatile.constFind(key);
    if (it == m_volatile.cend())
        return std::nullopt;
    return it.value();
}

std::optional<QVariant> UserDefaults::objectForKey(const QString &key) const
{
    if (auto stored = persistentObjectForKey(key))
        return stored;
    QMutexLocker lock(&m_mutex);
    const auto it = m_registered.constFind(key);
    if (it == m_registered.cend())
        return std::nullopt;
    return it.value();
}

bool UserDefaults::boolForKey(const QString &key) const
{
    const auto value = objectForKey(key);
    if (!value)
        return false;
    switch (PropertyList::kindOf(*value)) {
    case PropertyList::Kind::Boolean:
    case PropertyList::Kind::Integer:
    case PropertyList::Kind::Real:
        return value->toBool();
    case PropertyList::Kind::String: {
        const QString text = value->toString().trimmed().toLower();
        return text == QLatin1String("yes") || text == QLatin1String("true") || text.toLongLong() != 0;
    }
    default:
        return false;
    }
}

qint64 UserDefaults::integerForKey(const QString &key) const
{
    const auto value = objectForKey(key);
    if (!value)
        return 0;
    switch (PropertyList::kindOf(*value)) {
    case PropertyList::Kind::Boolean:
    case PropertyList::Kind::Integer:
        return value->toLongLong();
    case PropertyList::Kind::Real:
        return qint64(value->toDouble());
    case PropertyList::Kind::String:
        return value->toString().trimmed().toLongLong();
    default:
        return 0;
    }
}

double UserDefaults::doubleForKey(const QString &key) const
{
    const auto value = objectForKey(key);
    if (!value)
        return 0;
    switch (PropertyList::kindOf(*value)) {
    case PropertyList::Kind::Boolean:
    case PropertyList::Kind::Integer:
    case PropertyList::Kind::Real:
        return value->toDouble();
    case PropertyList::Kind::String:
        return value->toString().trimmed().toDouble();
    default:
        return 0;
    }
}

std::optional<QString> UserDefaults::stringForKey(const QString &key) const
{
    const auto value = objectForKey(key);
    if (!value)
        return std::nullopt;
    switch (PropertyList::kindOf(*value)) {
    case PropertyList::Kind::String:
    case PropertyList::Kind::Integer:
    case PropertyList::Kind::Real:
        return value->toString();
    default:
        return std::nullopt;
    }
}

std::optional<QStringList> UserDefaults::stringArrayForKey(const QString &key) const
{
    const auto value = objectForKey(key);
    if (!value || PropertyList::kindOf(*value) != PropertyList::Kind::Array)
        return std::nullopt;
    QStringList list;
    for (const QVariant &item : value->toList()) {
        if (PropertyList::kindOf(item) != PropertyList::Kind::String)
            return std::nullopt;
        list.append(item.toString());
    }
    return list;
}

std::optional<QVariantMap> UserDefaults::dictionaryForKey(const QString &key) const
{
    const auto value = objectForKey(key);
    if (!value || PropertyList::kindOf(*value) != PropertyList::Kind::Dictionary)
        return std::nullopt;
    return value->toMap();
}

void UserDefaults::setObject(const QVariant &value, const QString &key)
{
    if (!value.isValid()) {
        removeObjectForKey(key);
        return;
    }
    if (PropertyList::kindOf(value) == PropertyList::Kind::Invalid) {
        SystemLog::log(QStringLiteral("A user default of a kind that cannot be stored was refused: %1").arg(key));
        return;
    }
    {
        QMutexLocker lock(&m_mutex);
        if (m_settings)
            m_settings->setValue(key, value);
        else
            m_volatile.insert(key, value);
    }
    Q_EMIT valueChanged(key);
}

void UserDefaults::removeObjectForKey(const QString &key)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_settings)
            m_settings->remove(key);
        else
            m_volatile.remove(key);
    }
    Q_EMIT valueChanged(key);
}

bool UserDefaults::synchronize()
{
    QMutexLocker lock(&m_mutex);
    if (!m_settings)
        return true;
    m_settings->sync();
    if (m_settings->status() == QSettings::NoError)
        return true;
    // The file keeps what it held; the changes stay pending for the next write.
    SystemLog::log(QStringLiteral("The user defaults could not be saved to %1").arg(m_settings->fileName()));
    return false;
}
