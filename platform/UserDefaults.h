#pragma once

#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

// The update framework's switch for installing updates without asking. The factory defaults force
// it off; nothing here reads it, since the updater installs nothing.
inline const QString kUpdaterAutomaticallyUpdateKey = QStringLiteral("UpdaterAutomaticallyUpdate");

// User defaults: the values the user (or the application on the user's behalf) has set, kept in a
// settings file, over a registration domain of fallback values that lives only in memory and is
// never stored. A value read is the stored one when there is one, else the registered one.
//
// standard() is the application's store: the file "<bundle name>.plist" in ~/.config/<bundle name>
// (XDG_CONFIG_HOME respected), a property list, so every value keeps its kind (a boolean stays a
// boolean, an integer an integer). On first use it removes the hidden files that saves of instances
// no longer running left in that folder (FileStaging), and registers the factory defaults: the bundle's
// "UserDefaults" property list, the automatic-update switch forced off and "KMLUseMetricUnits" from
// the locale's measurement system.
//
// A settings file that is damaged (not a property-list dictionary, larger than kMaxFileSize, or not
// a regular file at all: a folder, a FIFO) is renamed to "<file>.damaged-<UTC time>"
// with a line in the system log, and the store starts empty over the defaults: the next write does
// not destroy what the file held.
//
// A defaults object made with no file stores nothing: the screens' reset actions register the
// factory defaults with such an object and read their keys' factory values from it.
class UserDefaults : public QObject
{
    Q_OBJECT
public:
    // The largest settings file read. The file holds a few dozen keys, a few KB; 1 MiB leaves room for
    // hundreds of times that, and keeps what a damaged or hostile file can cost at each start (and at
    // each save, which reads the file again) to milliseconds. Values that would make a larger file
    // are not written.
    static constexpr qint64 kMaxFileSize = 1024 * 1024;

    // With a path: stored values live in that file. Without: an empty, volatile store.
    explicit UserDefaults(const std::optional<QString> &settingsPath = std::nullopt, QObject *parent = nullptr);
    ~UserDefaults() override;

    static UserDefaults &standard();
    // The file behind standard().
    static QString standardSettingsPath();

    // The factory defaults, built once per process (see above).
    static QVariantMap factoryDefaults();
    // What factoryDefaults() is built from: the dictionary at defaultsFilePath (missing or not a
    // dictionary: empty), with the two forced keys set for the given locale's measurement system.
    static QVariantMap buildFactoryDefaults(const std::optional<QString> &defaultsFilePath, const QLocale &locale);

    // Adds to the registration domain (a later value for a key replaces an earlier one).
    void registerDefaults(const QVariantMap &defaults);
    QVariantMap registeredDefaults() const;

    // The stored value, else the registered one, else absent.
    std::optional<QVariant> objectForKey(const QString &key) const;
    // Only the stored value.
    std::optional<QVariant> persistentObjectForKey(const QString &key) const;

    // Typed reads: a missing value, or one of another kind, reads as false, 0, empty or absent. A
    // real read as an integer is truncated; NaN, an infinity or a real beyond the 64-bit range
    // reads as absent (0).
    bool boolForKey(const QString &key) const;
    qint64 integerForKey(const QString &key) const;
    double doubleForKey(const QString &key) const;
    std::optional<QString> stringForKey(const QString &key) const;
    std::optional<QStringList> stringArrayForKey(const QString &key) const;
    std::optional<QVariantMap> dictionaryForKey(const QString &key) const;

    // Stores a value (kinds a property list cannot hold are refused with a system-log line).
    void setObject(const QVariant &value, const QString &key);
    void setBool(bool value, const QString &key) { setObject(QVariant(value), key); }
    void setInteger(qint64 value, const QString &key) { setObject(QVariant(qlonglong(value)), key); }
    void setDouble(double value, const QString &key) { setObject(QVariant(value), key); }
    void removeObjectForKey(const QString &key);

    // Writes pending changes to the file now (they are also written on destruction and by the
    // event loop soon after each change), over what the file holds by then: read, merge and rename
    // hold an exclusive lock (flock) on "<file>.lock" beside it, so that another process saving the
    // same file at once loses none of its keys; a save waits up to 10 seconds for it. A write that
    // fails (a full disk, a read-only folder, a lock held all that while) leaves the file as it was,
    // byte for byte, and the changes pending, and is logged with the file system's reason.
    bool synchronize();

Q_SIGNALS:
    // A stored value was set or removed.
    void valueChanged(const QString &key);

private:
    // Called with the mutex held.
    void noteChange(const QString &key);

    mutable QMutex m_mutex;
    std::optional<QString> m_path; // absent: volatile
    QVariantMap m_stored;
    QSet<QString> m_changed; // set or removed since the file was last written
    bool m_writeScheduled = false;
    QVariantMap m_registered;
};
