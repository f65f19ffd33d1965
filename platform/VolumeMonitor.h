#pragma once

#include "platform/NotificationCenter.h"

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <memory>

// Posted on VolumeMonitor::notificationCenter() on the main thread after a volume was mounted,
// unmounted or moved to another mount point (a rename). The object is the monitor; the user
// information holds the volume's root under "NSDevicePath".
inline const QString NSWorkspaceDidMountNotification = QStringLiteral("NSWorkspaceDidMountNotification");
inline const QString NSWorkspaceDidUnmountNotification = QStringLiteral("NSWorkspaceDidUnmountNotification");
inline const QString NSWorkspaceDidRenameVolumeNotification = QStringLiteral("NSWorkspaceDidRenameVolumeNotification");

// One entry of the mount table.
struct MountedVolume
{
    int mountId = -1;
    QString mountPoint;
    QString fileSystemType;
    QString source;
};

// The mounted volumes and their changes. The kernel flags every change of the mount table on
// /proc/self/mountinfo; the monitor then reads the table again and posts a notification for each
// volume that came, went or moved.
class VolumeMonitor : public QObject
{
    Q_OBJECT
public:
    static VolumeMonitor &shared();
    // The center the volume notifications are posted on (the workspace's, not the default one).
    static NotificationCenter &notificationCenter();

    // The root folders of the mounted volumes that a user sees, in mount-table order: "/" and every
    // mount of a disk-like file system outside the system's own trees (/proc, /sys, /dev, /run apart
    // from /run/media), hidden mount points skipped.
    QStringList mountedVolumeURLs() const;

    // The root folders of the user's volumes that live on a local block device, the only ones that
    // can be a memory card: the mount at the top of each mount point of mountedVolumeURLs() whose
    // source is a device node. Network shares and FUSE file systems other than fuseblk are left out,
    // so nothing here waits on a server.
    QStringList mountedLocalVolumeURLs() const;

    // The mount table is read up to this size and this many mounts (the kernel's usual cap of
    // mounts, of ordinary paths): past either, only the first whole lines are read, and that is
    // logged.
    static constexpr qsizetype kMaximumMountTableSize = qsizetype(16) << 20;
    static constexpr qsizetype kMaximumMounts = 100000;

    // The whole mount table as read now.
    QList<MountedVolume> readMountTable() const;
    // Parses mountinfo text (one mount per line), up to kMaximumMounts of them; lines that are not a
    // mount entry are skipped.
    static QList<MountedVolume> parseMountInfo(const QByteArray &text);
    static bool isUserVisible(const MountedVolume &volume);
    // Whether the volume is a file system on a local block device: its source is a node under /dev
    // and its type is not a FUSE type other than fuseblk (a FUSE file system backed by a block
    // device).
    static bool isOnLocalBlockDevice(const MountedVolume &volume);

    // Reads another file in place of /proc/self/mountinfo (tests); empty restores it. The watch on
    // the file is armed again.
    void setMountInfoPath(const QString &path);
    QString mountInfoPath() const { return m_path; }

    // Reads the table and posts the notifications for what changed since the last read.
    void rescan();

private:
    VolumeMonitor();
    void arm();

    QString m_path;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QList<MountedVolume> m_last;
};
