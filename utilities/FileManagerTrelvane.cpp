#include "utilities/FileManagerTrelvane.h"

#include "utilities/SymlinksAndAliases.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <numeric>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool qmr_isRegularFileAtPath(const QString &path)
{
    struct stat info;
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

QStringList resolveFilePaths(
    const QStringList &paths, qint64 &maxDepth, const FilePathValidator &validator, const std::atomic<bool> *cancelled)
{
    quint64 deepest = 0;
    const QStringList result = resolveFilePaths(paths, 0, maxDepth, &deepest, validator, cancelled);
    maxDepth = static_cast<qint64>(deepest);
    return result;
}

namespace {

// A folder being descended, whose path is resolved (no link along it, no "." or ".."): a descriptor
// its entries are looked up through, or -1 when it could not be opened.
struct ResolvedFolder
{
    int fd = -1;
};

// Where one path's status and permissions are read: through its folder's descriptor by name, or by
// its whole path.
struct Lookup
{
    int fd = AT_FDCWD;
    QByteArray name;
};

// The resolved path of one path of the list, with its status (links followed) and where to check
// its permissions. An entry of a resolved folder needs no resolution along its folder's path: it
// resolves to itself unless it is a link, and then only its last component is followed. Looked up
// through the folder's descriptor, that costs one short lookup per entry instead of one walk of the
// whole path for every component of it, which is most of the time a large folder takes.
bool examine(const QString &path, const QString &name, const ResolvedFolder *folder, QString &resolved,
    struct stat &info, Lookup &lookup)
{
    if (folder && folder->fd >= 0) {
        const QByteArray native = QFile::encodeName(name);
        if (::fstatat(folder->fd, native.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (!S_ISLNK(info.st_mode)) {
            resolved = path;
            lookup = {folder->fd, native};
            return true;
        }
    }
    const auto found
        = folder ? qmr_stringByIterativelyResolvingSymlinkOrAlias(path) : qmr_stringByResolvingSymlinksAndAliases(path);
    if (!found)
        return false;
    resolved = *found;
    lookup = {AT_FDCWD, QFile::encodeName(resolved)};
    return ::stat(lookup.name.constData(), &info) == 0;
}

bool mayAccess(const Lookup &lookup, int mode)
{
    // Checked for the real user, as access() does.
    return ::faccessat(lookup.fd, lookup.name.constData(), mode, 0) == 0;
}

// The names of a folder's entries in the order a file manager shows them: without regard to case,
// and numbers by their value ("track9" before "track10"); names the collator finds equal keep a
// fixed order by their characters. Sort keys are made once per name, so a large folder costs one
// key per entry and cheap comparisons.
void sortByName(QStringList &names, const QCollator &collator)
{
    if (names.size() < 2)
        return;
    std::vector<QCollatorSortKey> keys;
    keys.reserve(size_t(names.size()));
    for (const QString &name : std::as_const(names))
        keys.push_back(collator.sortKey(name));
    std::vector<qsizetype> order(size_t(names.size()));
    std::iota(order.begin(), order.end(), qsizetype(0));
    std::sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        const int byKey = keys[size_t(a)].compare(keys[size_t(b)]);
        return byKey != 0 ? byKey < 0 : names.at(a) < names.at(b);
    });
    QStringList sorted;
    sorted.reserve(names.size());
    for (const qsizetype at : order)
        sorted.append(std::move(names[at]));
    names = std::move(sorted);
}

// paths: the paths given (folder null), or the entries of folder, named names.
// ancestors: the resolved folders being descended now. A folder reached again below itself (through
// a link to one of its parents) is left out, so an unlimited descent ends.
QStringList resolveStep(const QStringList &paths, const QStringList &names, const ResolvedFolder *folder, quint64 depth,
    qint64 maxDepth, quint64 *outMaxDepth, const FilePathValidator &validator, QSet<QString> &ancestors,
    const QCollator &collator, const std::atomic<bool> *cancelled)
{
    QStringList result;
    QSet<QString> taken;
    const bool mayDescend = maxDepth < 0 || depth + 1 <= static_cast<quint64>(maxDepth);
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (cancelled && cancelled->load(std::memory_order_relaxed))
            return result;
        if (outMaxDepth && *outMaxDepth < depth)
            *outMaxDepth = depth;
        QString resolved;
        struct stat info;
        Lookup lookup;
        if (!examine(paths.at(i), folder ? names.at(i) : QString(), folder, resolved, info, lookup)
            || !mayAccess(lookup, R_OK))
            continue;
        if (S_ISDIR(info.st_mode)) {
            if (!mayDescend || !mayAccess(lookup, X_OK) || ancestors.contains(resolved))
                continue;
            const QDir listed(resolved);
            QStringList entryNames = listed.entryList(
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
            sortByName(entryNames, collator);
            QStringList entries;
            entries.reserve(entryNames.size());
            for (const QString &entryName : entryNames)
                entries.append(listed.filePath(entryName));
            // A handle for lookups only (O_PATH): it reads nothing and needs no permission.
            ResolvedFolder below {
                ::openat(lookup.fd, lookup.name.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
            ancestors.insert(resolved);
            const QStringList files = resolveStep(entries, entryNames, &below, depth + 1, maxDepth, outMaxDepth,
                validator, ancestors, collator, cancelled);
            ancestors.remove(resolved);
            if (below.fd >= 0)
                ::close(below.fd);
            for (const QString &file : files) {
                if (!taken.contains(file)) {
                    taken.insert(file);
                    result.append(file);
                }
            }
        } else if (S_ISREG(info.st_mode) && validator && validator(resolved, depth) && !taken.contains(resolved)) {
            taken.insert(resolved);
            result.append(resolved);
        }
    }
    return result;
}

} // namespace

QStringList resolveFilePaths(const QStringList &paths, quint64 depth, qint64 maxDepth, quint64 *outMaxDepth,
    const FilePathValidator &validator, const std::atomic<bool> *cancelled)
{
    QSet<QString> ancestors;
    // The C locale has no collation rules (names would compare by their code units, numbers as
    // text): a file manager there sorts as in English.
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return resolveStep(paths, {}, nullptr, depth, maxDepth, outMaxDepth, validator, ancestors, collator, cancelled);
}
