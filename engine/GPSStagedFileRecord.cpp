#include "engine/GPSStagedFileRecord.h"

#include "platform/FileReplacer.h"
#include "platform/FileStaging.h"
#include "platform/ProcessInstance.h"
#include "platform/SystemLog.h"
#include "utilities/QMRTemporary.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString &listPathOverride()
{
    static QString path;
    return path;
}

struct Entry
{
    QString instance;
    QByteArray device; // "-" until the file is known to exist
    QByteArray inode;
    QString path;
};

QByteArray encoded(const Entry &entry)
{
    return entry.instance.toLatin1() + ' ' + entry.device + ' ' + entry.inode + ' '
        + QFile::encodeName(entry.path).toPercentEncoding() + '\n';
}

QList<Entry> parsed(const QByteArray &text)
{
    QList<Entry> entries;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 4)
            continue;
        entries.append({QString::fromLatin1(fields.at(0)), fields.at(1), fields.at(2),
            QFile::decodeName(QByteArray::fromPercentEncoding(fields.at(3)))});
    }
    return entries;
}

// Opens the list and locks it exclusively; -1 when it cannot be opened. The list is replaced by a
// new file on every change, so a lock taken on a file that has been replaced meanwhile is taken
// again on the file now at the path.
int openLocked(const QByteArray &path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return -1;
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
        struct stat held
        {
        };
        struct stat named
        {
        };
        if (::fstat(fd, &held) == 0 && ::lstat(path.constData(), &named) == 0 && held.st_dev == named.st_dev
            && held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    return -1;
}

// Reads the list under an exclusive lock, lets change edit it and writes it back when change says
// so. The new list replaces the old one whole: a write that fails (a full disk) leaves the old
// list as it was. False when the list cannot be opened.
bool editList(const std::function<bool(QList<Entry> &)> &change)
{
    const QString listPath = GPSStagedFileRecord::listPath();
    const QByteArray path = QFile::encodeName(listPath);
    const int fd = openLocked(path);
    if (fd < 0) {
        SystemLog::log(
            QStringLiteral("Could not open the list of staged files: %1").arg(FileStaging::errorText(errno)));
        return false;
    }
    QByteArray text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, n);
    }
    QList<Entry> entries = parsed(text);
    if (change(entries)) {
        QByteArray out;
        for (const Entry &entry : entries)
            out += encoded(entry);
        QString reason;
        if (!FileReplacer::replace(listPath, out, &reason, 0600))
            SystemLog::log(QStringLiteral("Could not write the list of staged files: %1").arg(reason));
    }
    // The lock ends with the old file's descriptor, after the new file took its place.
    ::close(fd);
    return true;
}

// Whether the file at path is still the one entry recorded; it is removed then.
bool removeRecorded(const Entry &entry)
{
    if (!GPSStagedFileRecord::isStagedName(QFileInfo(entry.path).fileName()))
        return false;
    const QByteArray path = QFile::encodeName(entry.path);
    struct stat st
    {
    };
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if (entry.device == "-") {
        if (st.st_size != 0)
            return false;
    } else if (entry.device != QByteArray::number(quint64(st.st_dev))
        || entry.inode != QByteArray::number(quint64(st.st_ino))) {
        return false;
    }
    return ::unlink(path.constData()) == 0;
}

} // namespace

QString GPSStagedFileRecord::listPath()
{
    if (!listPathOverride().isEmpty())
        return listPathOverride();
    return applicationSupportFolder() + QStringLiteral("/Staged Files");
}

void GPSStagedFileRecord::setListPath(const QString &path)
{
    listPathOverride() = path;
}

bool GPSStagedFileRecord::isStagedName(const QString &name)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A\\..+\\.[A-Za-z0-9]{12}\\z"), QRegularExpression::DotMatchesEverythingOption);
    return pattern.match(name).hasMatch();
}

void GPSStagedFileRecord::add(const QString &path)
{
    editList([&path](QList<Entry> &entries) {
        entries.append({ProcessInstance::currentToken(), "-", "-", path});
        return true;
    });
}

void GPSStagedFileRecord::add(const QString &path, dev_t device, ino_t inode)
{
    editList([&](QList<Entry> &entries) {
        entries.append({ProcessInstance::currentToken(), QByteArray::number(quint64(device)),
            QByteArray::number(quint64(inode)), path});
        return true;
    });
}

void GPSStagedFileRecord::setIdentity(const QString &path, dev_t device, ino_t inode)
{
    editList([&](QList<Entry> &entries) {
        for (Entry &entry : entries) {
            if (entry.path == path && entry.instance == ProcessInstance::currentToken()) {
                entry.device = QByteArray::number(quint64(device));
                entry.inode = QByteArray::number(quint64(inode));
                return true;
            }
        }
        return false;
    });
}

void GPSStagedFileRecord::remove(const QString &path)
{
    editList([&path](QList<Entry> &entries) {
        return entries.removeIf([&path](const Entry &entry) {
            return entry.path == path && entry.instance == ProcessInstance::currentToken();
        }) > 0;
    });
}

int GPSStagedFileRecord::removeLeftovers()
{
    // The hidden files the list's own saves and the preset store's leave in the data folder.
    int removed = FileStaging::removeLeftovers(QFileInfo(listPath()).absolutePath());
    // A list that does not exist has nothing in it; do not make one.
    if (!QFileInfo::exists(listPath()))
        return removed;
    editList([&removed](QList<Entry> &entries) {
        return entries.removeIf([&removed](const Entry &entry) {
            if (ProcessInstance::isRunning(entry.instance))
                return false;
            if (removeRecorded(entry))
                ++removed;
            return true;
        }) > 0;
    });
    return removed;
}
