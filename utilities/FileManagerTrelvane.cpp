#include "utilities/FileManagerTrelvane.h"

#include "utilities/SymlinksAndAliases.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool qmr_isRegularFileAtPath(const QString &path)
{
    struct stat info;
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

int qmr_openRegularFileForReading(const QString &path)
{
    if (path.isEmpty())
        return -1;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

QStringList resolveFilePaths(const QStringList &paths, qint64 &maxDepth, const FilePathValidator &validator)
{
    quint64 deepest = 0;
    const QStringList result = resolveFilePaths(paths, 0, maxDepth, &deepest, validator);
    maxDepth = static_cast<qint64>(deepest);
    return result;
}

namespace {

// ancestors: the resolved folders being descended now. A folder reached again below itself (through
// a link to one of its parents) is left out, so an unlimited descent ends.
QStringList resolveStep(const QStringList &paths, quint64 depth, qint64 maxDepth, quint64 *outMaxDepth,
    const FilePathValidator &validator, QSet<QString> &ancestors)
{
    QStringList result;
    QSet<QString> taken;
    const bool mayDescend = maxDepth < 0 || depth + 1 <= static_cast<quint64>(maxDepth);
    for (const QString &path : paths) {
        const auto resolved = qmr_stringByResolvingSymlinksAndAliases(path);
        if (outMaxDepth && *outMaxDepth < depth)
            *outMaxDepth = depth;
        if (!resolved)
            continue;
        const QFileInfo info(*resolved);
        if (!info.exists() || !info.isReadable())
            continue;
        if (info.isDir()) {
            if (!mayDescend || !info.isExecutable() || ancestors.contains(*resolved))
                continue;
            QStringList entries;
            const QDir folder(*resolved);
            const QStringList names = folder.entryList(
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
            for (const QString &name : names)
                entries.append(folder.filePath(name));
            ancestors.insert(*resolved);
            const QStringList below = resolveStep(entries, depth + 1, maxDepth, outMaxDepth, validator, ancestors);
            ancestors.remove(*resolved);
            for (const QString &file : below) {
                if (!taken.contains(file)) {
                    taken.insert(file);
                    result.append(file);
                }
            }
        } else if (qmr_isRegularFileAtPath(*resolved) && validator && validator(*resolved, depth)
            && !taken.contains(*resolved)) {
            taken.insert(*resolved);
            result.append(*resolved);
        }
    }
    return result;
}

} // namespace

QStringList resolveFilePaths(
    const QStringList &paths, quint64 depth, qint64 maxDepth, quint64 *outMaxDepth, const FilePathValidator &validator)
{
    QSet<QString> ancestors;
    return resolveStep(paths, depth, maxDepth, outMaxDepth, validator, ancestors);
}
