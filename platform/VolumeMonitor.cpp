/*
 * Reads the kernel's mount table in mountinfo format, bounded in size and in mounts, and turns
 * each line into a MountedVolume. The constructor reads the table into m_last and then arms a
 * notifier on an open descriptor of the same file. Each change event drains the file and calls
 * rescan, which compares the new table with m_last by mount id and posts mount, rename and unmount
 * notifications through one shared center. The volume lists filter mounts with isUserVisible and
 * reread the file on every call instead of using m_last.
 */
#include "platform/VolumeMonitor.h"

#include "platform/BoundedRead.h"
#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QSet>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kDefaultMountInfo = QStringLiteral("/proc/self/mountinfo");

// mountinfo escapes blanks, tabs, newlines and backslashes as octal.
QString unescape(QByteArrayView field)
{
    // An escape is a backslash and exactly three octal digits, for example "My\040Disk" gives 0<<6
    // | 4<<3 | 0 = 32, a blank, so "My Disk"; a backslash with fewer digits after it is copied
    // unchanged.
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2])
            && octal(field[i + 3])) {
            out.append(static_cast<char>((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 | (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.append(field[i]);
    }
    return QString::fromUtf8(out);
}

const QSet<QString> &virtualFileSystems()
{
    // isUserVisible hides mounts of these types unless they lie under /run/media, /media or /mnt,
    // so tmpfs on /tmp is hidden but tmpfs on /media/ram is shown.
    static const QSet<QString> types {
        QStringLiteral("proc"),
        QStringLiteral("sysfs"),
        QStringLiteral("devtmpfs"),
        QStringLiteral("devpts"),
        QStringLiteral("cgroup"),
        QStringLiteral("cgroup2"),
        QStringLiteral("securityfs"),
        QStringLiteral("debugfs"),
        QStringLiteral("tracefs"),
        QStringLiteral("pstore"),
        QStringLiteral("bpf"),
        QStringLiteral("mqueue"),
        QStringLiteral("hugetlbfs"),
        QStringLiteral("configfs"),
        QStringLiteral("fusectl"),
        QStringLiteral("autofs"),
        QStringLiteral("binfmt_misc"),
        QStringLiteral("efivarfs"),
        QStringLiteral("nsfs"),
        QStringLiteral("rpc_pipefs"),
        QStringLiteral("selinuxfs"),
        QStringLiteral("tmpfs"),
        QStringLiteral("ramfs"),
        QStringLiteral("squashfs"),
        QStringLiteral("overlay"),
        QStringLiteral("fuse.portal"),
        QStringLiteral("fuse.gvfsd-fuse"),
    };
    return types;
}

bool under(const QString &path, const QString &root)
{
    // The added slash makes "/mnt" cover "/mnt" and "/mnt/usb" but not "/mnt2".
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

} // namespace

VolumeMonitor &VolumeMonitor::shared()
{
    // Allocated once and never deleted, so it lives until the process ends.
    static VolumeMonitor *monitor = new VolumeMonitor;
    return *monitor;
}

NotificationCenter &VolumeMonitor::notificationCenter()
{
    static NotificationCenter center;
    return center;
}

VolumeMonitor::VolumeMonitor()
    : m_path(kDefaultMountInfo)
{
    // The table is read before arming, so the first rescan compares against the mounts at
    // construction.
    m_last = readMountTable();
    arm();
}

void VolumeMonitor::arm()
{
    // The notifier is dropped before its descriptor is closed, so it never watches a closed
    // descriptor.
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    // Without a descriptor no change events arrive, but the reads on each call still work.
    if (m_fd < 0) {
        SystemLog::log(QStringLiteral("Cannot watch the mount table"));
        return;
    }
    // A change of the mount table shows as an exceptional condition (POLLPRI) on the open file.
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Exception);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        // Reading the file to its end acknowledges the change.
        char buffer[4096];
        ::lseek(m_fd, 0, SEEK_SET);
        // Reads until the end of the file or an error.
        while (::read(m_fd, buffer, sizeof buffer) > 0) { }
        rescan();
    });
}

void VolumeMonitor::setMountInfoPath(const QString &path)
{
    m_path = path.isEmpty() ? kDefaultMountInfo : path;
    // Rereading here keeps m_last in step with the watched file; otherwise the next rescan would
    // report the two files' differences as mounts and unmounts.
    m_last = readMountTable();
    arm();
}

QList<MountedVolume> VolumeMonitor::parseMountInfo(const QByteArray &text)
{
    // Fields: id parent major:minor root mount-point options [optional...] - type source super-options
    // Lines and fields are walked in place: a table of blanks or line ends makes no list of pieces.
    QList<MountedVolume> volumes;
    const QByteArrayView all(text);
    // Parsing stops once kMaximumMounts volumes are kept.
    for (qsizetype start = 0; start < all.size() && volumes.size() < kMaximumMounts;) {
        qsizetype end = all.indexOf('\n', start);
        if (end < 0)
            end = all.size();
        const QByteArrayView line = all.sliced(start, end - start);
        // A last line with no newline ends at the text's size, and start then passes the end.
        start = end + 1;

        QByteArrayView id, mountPoint, type, source;
        int index = 0;
        bool separated = false;
        int afterSeparator = 0;
        // "<=" visits an empty field after a trailing blank; at the line's end indexOf returns -1
        // and the field is empty.
        for (qsizetype at = 0; at <= line.size();) {
            qsizetype next = line.indexOf(' ', at);
            if (next < 0)
                next = line.size();
            const QByteArrayView field = line.sliced(at, next - at);
            at = next + 1;
            if (separated) {
                if (++afterSeparator == 1)
                    type = field;
                else {
                    source = field;
                    break;
                }
            } else if (index == 0) {
                id = field;
            } else if (index == 4) {
                mountPoint = field;
            } else if (index >= 6 && field == "-") {
                separated = true;
            }
            ++index;
        }
        // Blank lines and lines with no separator or no type after it are skipped.
        if (!separated || afterSeparator == 0)
            continue;
        bool ok = false;
        MountedVolume volume;
        // A line whose first field is not a number is skipped.
        volume.mountId = id.toInt(&ok);
        if (!ok)
            continue;
        volume.mountPoint = unescape(mountPoint);
        volume.fileSystemType = unescape(type);
        // A line that ends after the type leaves the source empty.
        if (afterSeparator > 1)
            volume.source = unescape(source);
        volumes.append(volume);
    }
    return volumes;
}

QList<MountedVolume> VolumeMonitor::readMountTable() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray text = BoundedRead::readAll(file, kMaximumMountTableSize);
    if (text.size() > kMaximumMountTableSize) {
        SystemLog::log(QStringLiteral("The mount table is larger than %1 bytes: only its first mounts are read")
                           .arg(kMaximumMountTableSize));
        // The text is cut after the last newline within the first kMaximumMountTableSize bytes, so
        // no partial line is parsed; with no newline there, nothing is.
        const qsizetype end = text.lastIndexOf('\n', kMaximumMountTableSize - 1);
        text.truncate(end < 0 ? 0 : end + 1);
    }
    QList<MountedVolume> volumes = parseMountInfo(text);
    // A list that reached the cap is logged as cut short.
    if (volumes.size() >= kMaximumMounts)
        SystemLog::log(
            QStringLiteral("The mount table holds more than %1 mounts: only the first are read").arg(kMaximumMounts));
    return volumes;
}

bool VolumeMonitor::isUserVisible(const MountedVolume &volume)
{
    const QString &point = volume.mountPoint;
    if (!point.startsWith(QLatin1Char('/')))
        return false;
    if (point == QLatin1String("/"))
        return true;
    // Both conditions must hold: a virtual type outside the removable-media trees.
    if (virtualFileSystems().contains(volume.fileSystemType) && !under(point, QStringLiteral("/run/media"))
        && !under(point, QStringLiteral("/media")) && !under(point, QStringLiteral("/mnt")))
        return false;
    // These system trees are hidden whatever their file system type.
    for (const char *system : {"/proc", "/sys", "/dev", "/boot", "/efi"}) {
        if (under(point, QString::fromLatin1(system)))
            return false;
    }
    if (under(point, QStringLiteral("/run")) && !under(point, QStringLiteral("/run/media")))
        return false;
    const QStringList components = point.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &component : components) {
        // Any dot-prefixed component hides the mount, for example "/home/u/.cache/fuse".
        if (component.startsWith(QLatin1Char('.')))
            return false;
    }
    return true;
}

QStringList VolumeMonitor::mountedVolumeURLs() const
{
    QStringList roots;
    QSet<QString> listed;
    const QList<MountedVolume> table = readMountTable();
    for (const MountedVolume &volume : table) {
        // A mount point mounted over again is listed once, at its first place.
        if (isUserVisible(volume) && !listed.contains(volume.mountPoint)) {
            listed.insert(volume.mountPoint);
            roots.append(volume.mountPoint);
        }
    }
    return roots;
}

bool VolumeMonitor::isOnLocalBlockDevice(const MountedVolume &volume)
{
    const QString &type = volume.fileSystemType;
    // FUSE mounts never count as local, even with a "/dev/" source.
    if (type == QLatin1String("fuse") || type.startsWith(QLatin1String("fuse.")))
        return false;
    // "/dev/" and at least one character: a device node by its path, never "server:/share",
    // "//server/share" or a name such as "tmpfs".
    return volume.source.size() > 5 && volume.source.startsWith(QLatin1String("/dev/"));
}

QStringList VolumeMonitor::mountedLocalVolumeURLs() const
{
    // The mount that a path reaches is the last one made on its mount point.
    const QList<MountedVolume> table = readMountTable();
    QStringList roots;
    // top ends with the last mount made on each point, while roots keeps the order in which points
    // were first seen.
    QHash<QString, MountedVolume> top;
    for (const MountedVolume &volume : table) {
        if (!isUserVisible(volume))
            continue;
        if (!top.contains(volume.mountPoint))
            roots.append(volume.mountPoint);
        top.insert(volume.mountPoint, volume);
    }
    QStringList local;
    for (const QString &root : roots) {
        if (isOnLocalBlockDevice(top.value(root)))
            local.append(root);
    }
    return local;
}

void VolumeMonitor::rescan()
{
    const QList<MountedVolume> now = readMountTable();
    const QList<MountedVolume> last = m_last;
    // Keyed by mount id: the same id at a new mount point is a rename, not an unmount and a mount.
    QHash<int, MountedVolume> before;
    for (const MountedVolume &volume : last)
        before.insert(volume.mountId, volume);
    QHash<int, MountedVolume> after;
    for (const MountedVolume &volume : now)
        after.insert(volume.mountId, volume);
    m_last = now;

    NotificationCenter &center = notificationCenter();
    auto post = [&](const QString &name, const MountedVolume &volume) {
        // The unmount notification carries the mount point from the previous table.
        center.post(name, this, {{QStringLiteral("NSDevicePath"), volume.mountPoint}});
    };
    for (const MountedVolume &volume : now) {
        const auto it = before.constFind(volume.mountId);
        if (it == before.constEnd())
            post(NSWorkspaceDidMountNotification, volume);
        else if (it->mountPoint != volume.mountPoint)
            post(NSWorkspaceDidRenameVolumeNotification, volume);
    }
    for (const MountedVolume &volume : last) {
        if (!after.contains(volume.mountId))
            post(NSWorkspaceDidUnmountNotification, volume);
    }
}
