#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QWaitCondition>

#include <memory>
#include <optional>
#include <thread>

// The update framework's switch for installing updates without asking. The factory defaults force
// it off; nothing here reads it, since the updater installs nothing.
inline const QString kUpdaterAutomaticallyUpdateKey = QStringLiteral("UpdaterAutomaticallyUpdate");

// User defaults: the values the user (or the application on the user's behalf) has set, kept in a
// settings file, over a registration domain of fallback values that lives only in memory and is
// never stored. A value read is the stored one when there is one, else the registered one.
//
// standard() is the application's store: the file "<bundle name>.plist" in ~/.config/<bundle name>
// (XDG_CONFIG_HOME respected), a property list, so every value keeps its kind (a boolean stays a
// boolean, an integer an integer). On first use it registers the factory defaults: the bundle's
// "UserDefaults" property list, the automatic-update switch forced off and "KMLUseMetricUnits" from
// the locale's measurement system.
//
// A settings file that is damaged (not a property-list dictionary, larger than kMaxFileSize, or not
// a regular file at all: a folder, a FIFO) is renamed to "<file>.damaged-<UTC time>"
// with a line in the system log, and the store starts empty over the defaults: the next write does
// not destroy what the file held. So is one that can be read but that, merged with this store's
// changes, would be saved larger than kMaxFileSize: the save then writes the application's own keys
// (those it registers defaults for and those set in this run) and leaves the rest in the file kept
// beside. Every file set aside is listed for the user's notice (takeSetAsideFiles, fileSetAside).
//
// Saves never make the caller wait: a change is in memory at once (every read sees it) and reaches
// the file from a thread of the store's own, soon after, together with the changes made meanwhile.
// A save that fails (another process held the file's lock for the whole wait, a full disk) keeps its
// changes and is tried again later. finishSaving() (at the end of the process for standard(), at
// destruction for the others) saves what is pending, waiting for the lock, and names in the system
// log the keys whose changes could still not be saved.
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
    void removeObjectForKey(const QString &key);

    // Saves the pending changes now and waits for the outcome: true when every change made before the
    // call is in the file. Read, merge and rename hold an exclusive lock (flock) on "<file>.lock"
    // beside it, so that another process saving the same file at once loses none of its keys; a save
    // waits up to lockWaitMs() for it. A save that fails (a full disk, a read-only folder, the lock
    // held all that while) leaves the file as it was, byte for byte, keeps the changes pending for the
    // next try, and is logged with the file system's reason. It waits (for the lock, the disk): for
    // tests and the end of the process, never for the GUI's main thread.
    bool synchronize();

    // Saves what is pending as synchronize() does (while another process holds the lock, until one
    // full lock wait from the call has passed), then ends the store's saving thread; changes that
    // could still not be saved are logged by key. Later changes stay in memory only.
    void finishSaving();

    // The files set aside as damaged since the last call, as they were renamed ("<file>.damaged-…").
    QStringList takeSetAsideFiles();

    // How long a save waits for another process's lock, and how long after a failed save the next
    // try starts (doubling with each failure in a row, up to 32 times that).
    static constexpr int kLockWaitMs = 10000;
    static constexpr int kRetryDelayMs = 2000;
    int lockWaitMs() const;
    // Shorter waits, for tests.
    void setSaveTiming(int lockWaitMs, int retryDelayMs);

Q_SIGNALS:
    // A stored value was set or removed.
    void valueChanged(const QString &key);
    // The settings file was set aside as damaged and kept at keptAs; may come from the saving thread.
    void fileSetAside(const QString &keptAs);

private:
    enum class SaveResult { Saved, Failed, Refused };

    // Called with the mutex held.
    void noteChange(const QString &key);
    void requestSave(bool urgent);
    bool savedUpTo(quint64 generation) const;
    // The saving thread's loop, and one save on it (called without the mutex).
    void saveLoop();
    SaveResult save();
    // Renames the file to "<file>.damaged-<UTC time>", logs why and what follows, and notes it.
    void setAside(const QString &why, const QString &then);

    mutable QMutex m_mutex;
    std::optional<QString> m_path; // absent: volatile
    QVariantMap m_stored;
    // Keys set or removed since the file was last written, each with the number of its last change.
    QHash<QString, quint64> m_changed;
    quint64 m_generation = 0;
    QSet<QString> m_setThisRun;
    QVariantMap m_registered;
    QStringList m_setAside;

    // The saving thread: started at the first change, ended by finishSaving().
    std::thread m_saver;
    QWaitCondition m_wake; // a save was asked for, or the thread is to end
    QWaitCondition m_saveDone; // a save ended, saved or not
    bool m_saveRequested = false;
    bool m_urgent = false;
    bool m_stopping = false;
    QDeadlineTimer m_notBefore;
    // Saves begun and ended on the saving thread, saved or not.
    quint64 m_savesBegun = 0;
    quint64 m_savesEnded = 0;
    int m_failures = 0;
    bool m_lastSaveTimedOut = false;
    // Set by finishSaving(): no save waits for the lock beyond it.
    QDeadlineTimer m_finishDeadline {QDeadlineTimer::Forever};
    int m_lockWaitMs = kLockWaitMs;
    int m_retryDelayMs = kRetryDelayMs;
};
