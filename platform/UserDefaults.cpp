#include "platform/UserDefaults.h"

#include "platform/AppBundle.h"
#include "platform/BoundedRead.h"
#include "platform/ExclusiveFileLock.h"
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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <utility>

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

// A settings file that cannot be used would be replaced by the next write, and every value in it
// lost: it is kept beside, as "<file>.damaged-<UTC time>". The new name, or empty when it could not
// be renamed.
QString renameDamagedFile(const QString &path)
{
    const QString stem = path + QStringLiteral(".damaged-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = stem;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = stem + QLatin1Char('-') + QString::number(n);
    return QFile::rename(path, target) ? target : QString();
}

// How long a save waits, before it starts, for the changes that follow the first: the screens set
// several keys at once.
constexpr int kGatherMs = 50;
// A failed save is tried again after the retry delay, twice that after a second failure in a row,
// and so on up to 2^kMaxRetryDoublings times it.
constexpr int kMaxRetryDoublings = 5;

// Only the keys given, of values.
QVariantMap onlyKeys(const QVariantMap &values, const QSet<QString> &keys)
{
    QVariantMap kept;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (keys.contains(it.key()))
            kept.insert(it.key(), it.value());
    }
    return kept;
}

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
        setAside(QStringLiteral("is damaged"), QStringLiteral("and the defaults are used"));
        break;
    case SettingsFile::Unreadable:
        SystemLog::log(QStringLiteral("The user defaults file %1 could not be read").arg(*m_path));
        break;
    }
}

UserDefaults::~UserDefaults()
{
    finishSaving();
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
        // The store lives until the process ends; what was set last reaches the file all the same,
        // once the windows are gone.
        std::atexit([] { instance->finishSaving(); });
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
    m_changed.insert(key, ++m_generation);
    m_setThisRun.insert(key);
    requestSave(false);
}

void UserDefaults::requestSave(bool urgent)
{
    if (m_stopping)
        return;
    if (!m_saver.joinable())
        m_saver = std::thread([this] { saveLoop(); });
    if (!m_saveRequested) {
        m_saveRequested = true;
        m_notBefore = QDeadlineTimer(kGatherMs);
    }
    m_urgent = m_urgent || urgent;
    m_wake.wakeAll();
}

bool UserDefaults::savedUpTo(quint64 generation) const
{
    return std::none_of(
        m_changed.cbegin(), m_changed.cend(), [generation](quint64 change) { return change <= generation; });
}

int UserDefaults::lockWaitMs() const
{
    QMutexLocker lock(&m_mutex);
    return m_lockWaitMs;
}

void UserDefaults::setSaveTiming(int lockWaitMs, int retryDelayMs)
{
    QMutexLocker lock(&m_mutex);
    m_lockWaitMs = lockWaitMs;
    m_retryDelayMs = retryDelayMs;
}

QStringList UserDefaults::takeSetAsideFiles()
{
    QMutexLocker lock(&m_mutex);
    return std::exchange(m_setAside, {});
}

bool UserDefaults::synchronize()
{
    QMutexLocker lock(&m_mutex);
    if (!m_path)
        return true;
    const quint64 asked = m_generation;
    if (savedUpTo(asked))
        return true;
    requestSave(true);
    // Until the changes are in the file, or a save begun after this call has failed.
    const quint64 attempt = m_savesBegun + 1;
    while (!m_stopping && !savedUpTo(asked) && m_savesEnded < attempt)
        m_saveDone.wait(&m_mutex);
    return savedUpTo(asked);
}

void UserDefaults::finishSaving()
{
    if (!m_path)
        return;
    // A save that found the lock held is tried again until one full wait has passed from now.
    const QDeadlineTimer deadline(lockWaitMs());
    {
        QMutexLocker lock(&m_mutex);
        m_finishDeadline = deadline;
    }
    while (!synchronize()) {
        QMutexLocker lock(&m_mutex);
        if (!m_lastSaveTimedOut || deadline.hasExpired())
            break;
    }
    QStringList lost;
    {
        QMutexLocker lock(&m_mutex);
        lost = m_changed.keys();
        m_stopping = true;
        m_wake.wakeAll();
        m_saveDone.wakeAll();
    }
    if (m_saver.joinable())
        m_saver.join();
    if (!lost.isEmpty()) {
        lost.sort();
        SystemLog::log(QStringLiteral("The user defaults could not be saved to %1: the changes of %2 are lost")
                           .arg(*m_path, lost.join(QStringLiteral(", "))));
    }
}

void UserDefaults::saveLoop()
{
    QMutexLocker lock(&m_mutex);
    for (;;) {
        while (!m_stopping && !(m_saveRequested && (m_urgent || m_notBefore.hasExpired()))) {
            if (m_saveRequested)
                m_wake.wait(&m_mutex, m_notBefore);
            else
                m_wake.wait(&m_mutex);
        }
        if (m_stopping)
            return;
        m_saveRequested = false;
        m_urgent = false;
        ++m_savesBegun;
        SaveResult result = SaveResult::Saved;
        if (!m_changed.isEmpty()) {
            lock.unlock();
            result = save();
            lock.relock();
        }
        ++m_savesEnded;
        if (result == SaveResult::Saved) {
            m_failures = 0;
        } else if (result == SaveResult::Failed && !m_changed.isEmpty()) {
            // Tried again later; each failure in a row waits twice as long (a disk that stays full
            // fills the log no faster than that).
            m_saveRequested = true;
            m_notBefore = QDeadlineTimer(qint64(m_retryDelayMs) << m_failures);
            m_failures = std::min(m_failures + 1, kMaxRetryDoublings);
        }
        m_saveDone.wakeAll();
    }
}

void UserDefaults::setAside(const QString &why, const QString &then)
{
    const QString keptAs = renameDamagedFile(*m_path);
    if (keptAs.isEmpty()) {
        SystemLog::log(QStringLiteral("The user defaults file %1 %2 and could not be set aside").arg(*m_path, why));
        return;
    }
    SystemLog::log(
        QStringLiteral("The user defaults file %1 %2: it was kept as %3, %4").arg(*m_path, why, keptAs, then));
    {
        QMutexLocker lock(&m_mutex);
        m_setAside.append(keptAs);
    }
    Q_EMIT fileSetAside(keptAs);
}

UserDefaults::SaveResult UserDefaults::save()
{
    const QString path = *m_path;
    qint64 lockWait = 0;
    {
        QMutexLocker lock(&m_mutex);
        lockWait = m_lockWaitMs;
        if (!m_finishDeadline.isForever())
            lockWait = std::min(lockWait, std::max<qint64>(m_finishDeadline.remainingTime(), 0));
    }
    const auto fail = [&path](const QString &reason) {
        // The file keeps what it held; the changes stay pending for the next try.
        SystemLog::log(QStringLiteral("The user defaults could not be saved to %1: %2").arg(path, reason));
    };
    // The folder may have gone since the store was opened.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const ExclusiveFileLock fileLock(path + QStringLiteral(".lock"), int(lockWait));
    {
        QMutexLocker lock(&m_mutex);
        m_lastSaveTimedOut = fileLock.state() == ExclusiveFileLock::State::TimedOut;
    }
    if (fileLock.state() == ExclusiveFileLock::State::TimedOut) {
        fail(QStringLiteral("another process held the file"));
        return SaveResult::Failed;
    }

    // Another process may have written the file since it was read: its values stay, with this
    // store's changes on top. The changes are taken now, with the lock held, so that every change
    // made while the lock was waited for is in this save.
    QVariantMap values;
    const SettingsFile found = readSettingsFile(path, &values);
    if (found == SettingsFile::Damaged)
        setAside(QStringLiteral("is damaged"), QStringLiteral("and this store's values are saved"));
    QHash<QString, quint64> changes;
    QVariantMap stored;
    QSet<QString> ownKeys;
    {
        QMutexLocker lock(&m_mutex);
        changes = m_changed;
        stored = m_stored;
        ownKeys = m_setThisRun;
        for (auto it = m_registered.cbegin(); it != m_registered.cend(); ++it)
            ownKeys.insert(it.key());
    }
    if (found != SettingsFile::Read)
        values = stored;
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        const auto value = stored.constFind(it.key());
        if (value == stored.cend())
            values.remove(it.key());
        else
            values.insert(it.key(), value.value());
    }
    QString writeRefusal;
    QByteArray data = PropertyList::toData(values, PropertyList::Format::Xml, &writeRefusal);
    const bool tooLarge = data.size() > kMaxFileSize;
    if (tooLarge || data.isEmpty()) {
        // The keys of the file would pass the limit with this store's, or one of them holds a value
        // the settings file cannot keep as it is (written, it would read as another value): when the
        // application's own keys can be written, the file is kept beside and they are written alone.
        // When even they cannot, the file stays and the changes wait.
        const QVariantMap own = onlyKeys(values, ownKeys);
        QString ownRefusal;
        const QByteArray ownData = PropertyList::toData(own, PropertyList::Format::Xml, &ownRefusal);
        if (ownData.isEmpty() || ownData.size() > kMaxFileSize) {
            fail(ownData.isEmpty() && !ownRefusal.isEmpty()
                    ? ownRefusal
                    : QStringLiteral("the settings would be larger than %1 KiB").arg(kMaxFileSize / 1024));
            return SaveResult::Refused;
        }
        if (found == SettingsFile::Read)
            setAside(tooLarge ? QStringLiteral("would be saved larger than %1 KiB").arg(kMaxFileSize / 1024)
                              : QStringLiteral("holds a value that cannot be saved as it is (%1)").arg(writeRefusal),
                QStringLiteral("and the application's own keys are saved"));
        values = own;
        data = ownData;
    }
    QString reason;
    if (data.isEmpty() || !FileReplacer::replace(path, data, &reason)) {
        fail(reason);
        return SaveResult::Failed;
    }

    // What the file holds now, with the changes made since the save began on top.
    QMutexLocker lock(&m_mutex);
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (m_changed.value(it.key()) == it.value())
            m_changed.remove(it.key());
    }
    for (auto it = m_changed.cbegin(); it != m_changed.cend(); ++it) {
        const auto value = m_stored.constFind(it.key());
        if (value == m_stored.cend())
            values.remove(it.key());
        else
            values.insert(it.key(), value.value());
    }
    m_stored = values;
    return SaveResult::Saved;
}
