#include "platform/UserDefaults.h"

#include "platform/AppBundle.h"
#include "platform/BoundedRead.h"
#include "platform/FileReplacer.h"
#include "platform/PropertyList.h"
#include "platform/RealToInteger.h"
#include "platform/RegularFile.h"
#include "platform/SystemLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QLocale>
#include <QMutexLocker>
#include <QStandardPaths>

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kKMLUseMetricUnits = QStringLiteral("KMLUseMetricUnits");

// What a settings file holds. Settings files are property lists, so values keep their kinds across
// runs (an INI file would read a boolean back as the text "true").
enum class SettingsFile { Missing, Read, Damaged, Unreadable };

SettingsFile readSettingsFile(const QString &path, QVariantMap *values)
{
    values->clear();
    int openError = 0;
    const int fd = RegularFile::openForReading(path, &openError);
    if (fd < 0) {
        if (openError == ENOENT)
            return SettingsFile::Missing;
        // Opened but not a regular file (a FIFO, a folder): what is there is no settings file.
        return openError == 0 ? SettingsFile::Damaged : SettingsFile::Unreadable;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return SettingsFile::Unreadable;
    }
    if (file.size() > UserDefaults::kMaxFileSize)
        return SettingsFile::Damaged;
    const QByteArray data = BoundedRead::readAll(file, UserDefaults::kMaxFileSize);
    if (file.error() != QFileDevice::NoError)
        return SettingsFile::Unreadable;
    if (data.size() > UserDefaults::kMaxFileSize)
        return SettingsFile::Damaged;
    if (data.trimmed().isEmpty())
        return SettingsFile::Read;
    const auto root = PropertyList::fromData(data);
    if (!root || PropertyList::kindOf(*root) != PropertyList::Kind::Dictionary)
        return SettingsFile::Damaged;
    *values = root->toMap();
    return SettingsFile::Read;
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

// How long a save waits for another process's save of the same file.
constexpr int kLockWaitMilliseconds = 10000;

// The exclusive lock on "<settings>.lock" that every save of one settings file holds from its read
// to its rename, so that two processes saving at once each merge into what the other wrote.
class SettingsLock
{
public:
    explicit SettingsLock(const QString &settingsPath)
    {
        m_fd = ::open(QFile::encodeName(settingsPath + QStringLiteral(".lock")).constData(),
            O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) {
            // A folder that takes no lock file takes no settings file either: the save says why.
            m_held = true;
            return;
        }
        QElapsedTimer waited;
        waited.start();
        for (int pause = 1;; pause = std::min(pause * 2, 50)) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                m_held = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                m_held = true;
                return;
            }
            if (waited.elapsed() >= kLockWaitMilliseconds)
                return;
            QThread::msleep(static_cast<unsigned long>(pause));
        }
    }
    ~SettingsLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SettingsLock(const SettingsLock &) = delete;
    SettingsLock &operator=(const SettingsLock &) = delete;

    // False when another process held the lock for the whole wait.
    bool held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

} // namespace

UserDefaults::UserDefaults(const std::optional<QString> &settingsPath, QObject *parent)
    : QObject(parent)
    , m_path(settingsPath)
{
    if (!m_path)
        return;
    QDir().mkpath(QFileInfo(*m_path).absolutePath());
    switch (readSettingsFile(*m_path, &m_stored)) {
    case SettingsFile::Missing:
    case SettingsFile::Read:
        break;
    case SettingsFile::Damaged:
        // Nothing was changed yet: the file is kept beside before anything could replace it.
        setAsideDamagedFile(*m_path);
        break;
    case SettingsFile::Unreadable:
        SystemLog::log(QStringLiteral("The user defaults file %1 could not be read").arg(*m_path));
        break;
    }
}

UserDefaults::~UserDefaults()
{
    synchronize();
}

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
    const auto it = m_stored.constFind(key);
    if (it == m_stored.cend())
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
        // NaN, an infinity or a real beyond the range reads as absent.
        return RealToInteger::convert(value->toDouble()).value_or(0);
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
        m_stored.insert(key, value);
        noteChange(key);
    }
    Q_EMIT valueChanged(key);
}

void UserDefaults::removeObjectForKey(const QString &key)
{
    {
        QMutexLocker lock(&m_mutex);
        m_stored.remove(key);
        noteChange(key);
    }
    Q_EMIT valueChanged(key);
}

void UserDefaults::noteChange(const QString &key)
{
    if (!m_path)
        return;
    m_changed.insert(key);
    if (m_writeScheduled)
        return;
    // Written soon, in this object's thread, together with the changes made until then.
    m_writeScheduled = true;
    QMetaObject::invokeMethod(
        this, [this] { synchronize(); }, Qt::QueuedConnection);
}

bool UserDefaults::synchronize()
{
    QMutexLocker lock(&m_mutex);
    m_writeScheduled = false;
    if (!m_path || m_changed.isEmpty())
        return true;
    // The folder may have gone since the store was opened.
    QDir().mkpath(QFileInfo(*m_path).absolutePath());
    const SettingsLock fileLock(*m_path);
    if (!fileLock.held()) {
        SystemLog::log(
            QStringLiteral("The user defaults could not be saved to %1: another process held the file").arg(*m_path));
        return false;
    }
    // Another process may have written the file since it was read: its values stay, with this
    // store's changes on top.
    QVariantMap values;
    if (readSettingsFile(*m_path, &values) != SettingsFile::Read)
        values = m_stored;
    for (const QString &key : std::as_const(m_changed)) {
        const auto it = m_stored.constFind(key);
        if (it == m_stored.cend())
            values.remove(key);
        else
            values.insert(key, it.value());
    }
    const QByteArray data = PropertyList::toData(values, PropertyList::Format::Xml);
    QString reason;
    if (data.size() > kMaxFileSize)
        reason = QStringLiteral("the settings would be larger than %1 KiB").arg(kMaxFileSize / 1024);
    if (data.isEmpty() || !reason.isEmpty() || !FileReplacer::replace(*m_path, data, &reason)) {
        // The file keeps what it held; the changes stay pending for the next write.
        SystemLog::log(QStringLiteral("The user defaults could not be saved to %1: %2").arg(*m_path, reason));
        return false;
    }
    m_stored = values;
    m_changed.clear();
    return true;
}
