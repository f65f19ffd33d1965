/*
 * Maps the inotify records of one folder and of its parent onto the class's event bits. The
 * constructor opens one non-blocking descriptor that holds both watches, and puts a notifier on
 * it. Each readable signal drains the records into m_data through readEvents() and emits
 * eventsArrived() while bits are pending. takeData() drains once more, returns the bits and clears
 * them.
 */
#include "platform/FileSystemEventSource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

FileSystemEventSource::FileSystemEventSource(const QString &path, quint32 mask, QObject *parent)
    : QObject(parent)
    , m_path(QDir::cleanPath(path))
    , m_name(QFileInfo(m_path).fileName())
    , m_mask(mask)
{
    // Non-blocking, so the read loop ends when nothing is left instead of waiting. On failure no
    // notifier is made and isValid() is false.
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    const QByteArray native = QFile::encodeName(m_path);
    // IN_ONLYDIR makes the call fail when the path is not a folder.
    m_watch = ::inotify_add_watch(m_fd, native.constData(),
        IN_ATTRIB | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF
            | IN_ONLYDIR | IN_EXCL_UNLINK);
    if (m_watch < 0) {
        ::close(m_fd);
        // Reset so that cancel() in the destructor does not close the descriptor a second time.
        m_fd = -1;
        return;
    }
    const QString parentPath = QFileInfo(m_path).path();
    // For "/" the parent is the folder itself, so no second watch is added. For "/data/docs" the
    // parent "/data" is watched, and its entries are matched against "docs".
    if (parentPath != m_path) {
        m_parentWatch = ::inotify_add_watch(m_fd, QFile::encodeName(parentPath).constData(),
            IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        readEvents();
        if (!m_cancelled && m_data)
            Q_EMIT eventsArrived();
    });
}

FileSystemEventSource::~FileSystemEventSource()
{
    cancel();
}

void FileSystemEventSource::cancel()
{
    m_cancelled = true;
    // The notifier goes before the descriptor it watches is closed. Closing the descriptor also
    // ends both watches, and isValid() then turns false.
    m_notifier.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

quint32 FileSystemEventSource::takeData()
{
    // Records the notifier has not signalled yet are read in first.
    readEvents();
    const quint32 data = m_data;
    m_data = 0;
    return data;
}

void FileSystemEventSource::readEvents()
{
    if (m_fd < 0)
        return;
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
        if (length <= 0)
            break;
        quint32 bits = 0;
        for (ssize_t offset = 0; offset < length;) {
            struct inotify_event event;
            // Only the fixed header is copied. The name follows it, null-padded up to event.len
            // bytes, hence qstrnlen below.
            std::memcpy(&event, buffer + offset, sizeof event);
            const char *nameBytes = buffer + offset + sizeof(struct inotify_event);
            // The offset moves past the header and the name before any test, so the continue for
            // another name still reaches the next record.
            offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event.len);
            if (event.wd == m_watch) {
                if (event.mask & IN_DELETE_SELF)
                    bits |= Delete | Link;
                if (event.mask & IN_MOVE_SELF)
                    bits |= Rename;
                if (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
                    bits |= Write;
                if (event.mask & IN_MODIFY)
                    bits |= Write | Extend;
                if (event.mask & IN_ATTRIB)
                    bits |= Attrib;
                if (event.mask & IN_UNMOUNT)
                    bits |= Revoke;
            } else if (event.wd == m_parentWatch && event.len > 0) {
                const QString name
                    = QFile::decodeName(QByteArray(nameBytes, static_cast<int>(qstrnlen(nameBytes, event.len))));
                if (name != m_name)
                    continue;
                if (event.mask & IN_MOVED_FROM)
                    bits |= Rename;
                if (event.mask & IN_DELETE)
                    bits |= Delete;
                if (event.mask & (IN_MOVED_TO | IN_CREATE))
                    bits |= Delete; // something else stands at the path now
            }
        }
        // Only the bits asked for in the constructor's mask are kept, and they pile up across
        // reads until takeData().
        m_data |= bits & m_mask;
    }
}
