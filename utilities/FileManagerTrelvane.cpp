#include "utilities/FileManagerTrelvane.h"

#include "utilities/SymlinksAndAliases.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool qmr_isRegularFileAtPath(const QString &path)
{
    struct stat info;
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

QStringList resolveFilePaths(const QStringList &paths, qint64 &maxDepth, const FilePathValidator &validator,
    const std::atomic<bool> *cancelled, const FilePathOmissionObserver &observer)
{
    quint64 deepest = 0;
    const QStringList result = resolveFilePaths(paths, 0, maxDepth, &deepest, validator, cancelled, observer);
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

// What one expansion shares across its folders.
struct Expansion
{
    qint64 maxDepth;
    quint64 *outMaxDepth;
    const FilePathValidator &validator;
    const FilePathOmissionObserver &observer;
    const QCollator &collator;
    const std::atomic<bool> *cancelled;
    // Whether the observer still wants to hear of omissions.
    bool observing;
    // The resolved folders being descended now. A folder reached again below itself (through a
    // link to one of its parents) is left out, so an unlimited descent ends.
    QSet<QString> ancestors;
    // The folders looked into below the maximum depth: each once, whatever links lead there again.
    QSet<QString> searchedBelow;

    bool isCancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
    void tell(const QString &path, quint64 depth, FilePathOmission omission, int error)
    {
        if (observing)
            observing = observer(path, depth, omission, error);
    }
};

// The names of a folder's entries, hidden ones included, in the order of sortByName; none when it
// cannot be listed. Read from the folder itself rather than through QDir, which drops a name that is
// not valid UTF-8 unsaid: such a name comes with its bad bytes replaced.
QStringList sortedEntryNames(const QString &folder, const QCollator &collator)
{
    QStringList names;
    DIR *listing = ::opendir(QFile::encodeName(folder).constData());
    if (!listing)
        return names;
    while (const struct dirent *entry = ::readdir(listing)) {
        const char *name = entry->d_name;
        if (qstrcmp(name, ".") == 0 || qstrcmp(name, "..") == 0)
            continue;
        names.append(QString::fromUtf8(name));
    }
    ::closedir(listing);
    sortByName(names, collator);
    return names;
}

// A name the file system gave that is not valid UTF-8 comes back with replacement characters, and
// so names no entry.
bool holdsReplacedBytes(const QString &name)
{
    return name.contains(QChar(QChar::ReplacementCharacter));
}

// The first file below a folder that the maximum depth keeps closed which the validator accepts, at
// its depth; searched without a limit (each folder once), in the order of the names.
struct Found
{
    QString path;
    quint64 depth;
};
std::optional<Found> firstAcceptedBelow(const QString &folder, const Lookup &lookup, quint64 depth, Expansion &run)
{
    if (run.searchedBelow.contains(folder))
        return std::nullopt;
    run.searchedBelow.insert(folder);
    const QStringList names = sortedEntryNames(folder, run.collator);
    ResolvedFolder below {::openat(lookup.fd, lookup.name.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
    std::optional<Found> found;
    const QDir listed(folder);
    QStringList folders;
    QList<Lookup> folderLookups;
    for (const QString &name : names) {
        if (run.isCancelled())
            break;
        QString resolved;
        struct stat info;
        Lookup entry;
        if (!examine(listed.filePath(name), name, &below, resolved, info, entry) || !mayAccess(entry, R_OK))
            continue;
        if (S_ISREG(info.st_mode) && run.validator && run.validator(resolved, depth + 1)) {
            found = Found {resolved, depth + 1};
            break;
        }
        if (S_ISDIR(info.st_mode) && mayAccess(entry, X_OK)) {
            folders.append(resolved);
            folderLookups.append(entry);
        }
    }
    // A folder's own files come before those of its sub-folders.
    for (qsizetype i = 0; !found && i < folders.size() && !run.isCancelled(); ++i)
        found = firstAcceptedBelow(folders.at(i), folderLookups.at(i), depth + 1, run);
    if (below.fd >= 0)
        ::close(below.fd);
    return found;
}

// paths: the paths given (folder null), or the entries of folder, named names.
QStringList resolveStep(
    const QStringList &paths, const QStringList &names, const ResolvedFolder *folder, quint64 depth, Expansion &run)
{
    QStringList result;
    QSet<QString> taken;
    const bool mayDescend = run.maxDepth < 0 || depth + 1 <= static_cast<quint64>(run.maxDepth);
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (run.isCancelled())
            return result;
        if (run.outMaxDepth && *run.outMaxDepth < depth)
            *run.outMaxDepth = depth;
        QString resolved;
        struct stat info;
        Lookup lookup;
        if (!examine(paths.at(i), folder ? names.at(i) : QString(), folder, resolved, info, lookup)) {
            if (folder && holdsReplacedBytes(names.at(i)))
                run.tell(paths.at(i), depth, FilePathOmission::NameNotUTF8, 0);
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            if (!mayAccess(lookup, R_OK) || !mayAccess(lookup, X_OK)) {
                run.tell(resolved, depth, FilePathOmission::NotSearchable, errno);
                continue;
            }
            if (run.ancestors.contains(resolved))
                continue;
            if (!mayDescend) {
                if (run.observing) {
                    if (const std::optional<Found> deeper = firstAcceptedBelow(resolved, lookup, depth, run))
                        run.tell(deeper->path, deeper->depth, FilePathOmission::BelowMaximumDepth, 0);
                }
                continue;
            }
            const QStringList entryNames = sortedEntryNames(resolved, run.collator);
            const QDir listed(resolved);
            QStringList entries;
            entries.reserve(entryNames.size());
            for (const QString &entryName : entryNames)
                entries.append(listed.filePath(entryName));
            // A handle for lookups only (O_PATH): it reads nothing and needs no permission.
            ResolvedFolder below {
                ::openat(lookup.fd, lookup.name.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
            run.ancestors.insert(resolved);
            const QStringList files = resolveStep(entries, entryNames, &below, depth + 1, run);
            run.ancestors.remove(resolved);
            if (below.fd >= 0)
                ::close(below.fd);
            for (const QString &file : files) {
                if (!taken.contains(file)) {
                    taken.insert(file);
                    result.append(file);
                }
            }
        } else if (S_ISREG(info.st_mode)) {
            if (!mayAccess(lookup, R_OK)) {
                run.tell(resolved, depth, FilePathOmission::Unreadable, errno);
                continue;
            }
            if (run.validator && run.validator(resolved, depth) && !taken.contains(resolved)) {
                taken.insert(resolved);
                result.append(resolved);
            }
        }
    }
    return result;
}

} // namespace

QStringList resolveFilePaths(const QStringList &paths, quint64 depth, qint64 maxDepth, quint64 *outMaxDepth,
    const FilePathValidator &validator, const std::atomic<bool> *cancelled, const FilePathOmissionObserver &observer)
{
    // The C locale has no collation rules (names would compare by their code units, numbers as
    // text): a file manager there sorts as in English.
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    Expansion run {
        maxDepth, outMaxDepth, validator, observer, collator, cancelled, static_cast<bool>(observer), {}, {}};
    return resolveStep(paths, {}, nullptr, depth, run);
}
