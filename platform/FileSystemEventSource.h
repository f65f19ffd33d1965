#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>

// Events of one folder, watched with inotify on the folder and on its parent (a move or deletion of
// the folder shows there under its name). The event bits:
//   0x01 deleted, 0x02 written (its entries changed), 0x04 extended, 0x08 attributes changed,
//   0x10 link count changed, 0x20 renamed or moved, 0x40 access revoked (its file system went away).
// A folder replaced by another one under the same name (moved or created over it) reports "deleted":
// the old folder is gone from that place.
class FileSystemEventSource : public QObject
{
    Q_OBJECT
public:
    static constexpr quint32 Delete = 0x01;
    static constexpr quint32 Write = 0x02;
    static constexpr quint32 Extend = 0x04;
    static constexpr quint32 Attrib = 0x08;
    static constexpr quint32 Link = 0x10;
    static constexpr quint32 Rename = 0x20;
    static constexpr quint32 Revoke = 0x40;
    static constexpr quint32 AllEvents = 0x7F;

    // Arms the watch at once; isValid() tells whether the folder could be watched.
    FileSystemEventSource(const QString &path, quint32 mask, QObject *parent = nullptr);
    ~FileSystemEventSource() override;

    bool isValid() const { return m_fd >= 0 && m_watch >= 0; }
    const QString &path() const { return m_path; }

    // The event bits seen since the last call (reading the pending events first), then cleared.
    quint32 takeData();

    // Ends the watch; no eventsArrived() follows. Safe to call more than once.
    void cancel();
    bool isCancelled() const { return m_cancelled; }

Q_SIGNALS:
    // Some events arrived (on the thread that owns the source).
    void eventsArrived();

private:
    void readEvents();

    QString m_path;
    QString m_name;
    quint32 m_mask = 0;
    int m_fd = -1;
    int m_watch = -1;
    int m_parentWatch = -1;
    quint32 m_data = 0;
    bool m_cancelled = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
