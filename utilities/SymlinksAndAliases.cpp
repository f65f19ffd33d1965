/*
 * Turns paths into the real paths behind their symbolic links. resolveAll standardizes an absolute
 * path textually, then rebuilds it one component at a time, handing each prefix to resolveLast,
 * which follows links at that last component; a link's target is resolved again by resolveAll, so
 * links inside the target's folders are followed too. One budget of link steps is shared by
 * reference through this recursion, so a whole resolution follows at most kMaxLinkSteps links.
 * Alias steps take part in the walk but never find an alias.
 */
#include "utilities/SymlinksAndAliases.h"

#include "platform/FileStaging.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// As many links as the kernel follows in one lookup before it gives up with ELOOP.
constexpr int kMaxLinkSteps = 40;

enum class Kind { None, Link, Folder, Other };

// lstat looks at the entry itself, so a link reports Link rather than the kind of its target; a
// missing entry or a failing call gives None.
Kind kindOf(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return Kind::None;
    if (S_ISLNK(info.st_mode))
        return Kind::Link;
    if (S_ISDIR(info.st_mode))
        return Kind::Folder;
    return Kind::Other;
}

// An empty user means the current user's home; a named user is looked up in the password database,
// and an unknown user or a failed lookup gives an empty string, which leaves the tilde unexpanded.
QString homeOf(const QString &user)
{
    if (user.isEmpty())
        return QDir::homePath();
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd *result = nullptr;
    if (::getpwnam_r(QFile::encodeName(user).constData(), &entry, buffer.data(), buffer.size(), &result) != 0
        || !result)
        return QString();
    return QFile::decodeName(result->pw_dir);
}

std::optional<QString> resolveAll(const QString &path, int &budget);

// The last component, followed through links; a link's target has its own folders resolved too,
// so the result names the file by its real path. budget counts the link steps left.
std::optional<QString> resolveLast(const QString &start, int &budget)
{
    QString path = start;
    Kind kind = kindOf(path);
    if (kind == Kind::None)
        return std::nullopt;
    for (;;) {
        if (kind == Kind::Link) {
            const auto target = qmr_stringByConditionallyResolvingSymlink(path);
            if (!target)
                return std::nullopt;
            if (*target == path)
                return path; // a link to itself
            // Every link followed costs one step from the shared budget, including those followed
            // inside nested resolveAll calls, so a cycle such as a to b to a ends once the 40
            // steps are spent.
            if (--budget < 0)
                return std::nullopt; // a cycle of links
            const auto resolved = resolveAll(*target, budget);
            if (!resolved)
                return std::nullopt;
            path = *resolved;
        } else if (kind == Kind::Folder) {
            return path;
        } else {
            // A plain file is offered to the alias step, which here always answers absent, so the
            // path is returned as it is.
            const auto target = qmr_stringByConditionallyResolvingAlias(path);
            if (!target)
                return path;
            path = *target;
        }
        // The new path is checked again, so a dangling target yields absent and a target that is
        // itself a link goes round the loop.
        kind = kindOf(path);
        if (kind == Kind::None)
            return std::nullopt;
    }
}

std::optional<QString> resolveAll(const QString &path, int &budget)
{
    // ".." is removed textually before any link is followed, so "/a/link/.." becomes "/a" without
    // looking at where link points.
    const QString standardized = qmr_stringByStandardizingPath(path);
    if (!standardized.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QStringList components = standardized.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = QStringLiteral("/");
    for (const QString &component : components) {
        // Avoids a double slash after the root: "/" and "usr" join to "/usr".
        const QString joined
            = current == QLatin1String("/") ? current + component : current + QLatin1Char('/') + component;
        const auto resolved = resolveLast(joined, budget);
        if (!resolved)
            return std::nullopt;
        current = *resolved;
    }
    return current;
}

} // namespace

QString qmr_stringByStandardizingPath(const QString &path)
{
    QString expanded = path;
    if (expanded.startsWith(QLatin1Char('~'))) {
        const qsizetype slash = expanded.indexOf(QLatin1Char('/'));
        // "~bob/x" gives the user "bob" and the rest "/x"; a lone "~" or "~/x" gives an empty user
        // and so the current user's home.
        const QString user = expanded.mid(1, slash < 0 ? -1 : slash - 1);
        const QString home = homeOf(user);
        if (!home.isEmpty())
            expanded = home + (slash < 0 ? QString() : expanded.mid(slash));
    }
    if (expanded.isEmpty())
        return expanded;
    return QDir::cleanPath(expanded);
}

std::optional<QString> qmr_stringByResolvingSymlinksAndAliases(const QString &path)
{
    int budget = kMaxLinkSteps;
    return resolveAll(path, budget);
}

std::optional<QString> qmr_stringByIterativelyResolvingSymlinkOrAlias(const QString &path)
{
    int budget = kMaxLinkSteps;
    return resolveLast(path, budget);
}

std::optional<QString> qmr_stringByConditionallyResolvingSymlink(const QString &path)
{
    // Not a link the kernel's rule for shared folders would refuse to follow (another user's link
    // in a folder like /tmp), whatever the system's setting: it is read as unreadable.
    if (!FileStaging::mayFollowLink(path))
        return std::nullopt;
    const QByteArray native = QFile::encodeName(path);
    // readlink adds no terminating zero and truncates silently, so a length that fills the buffer
    // may be cut short; the buffer is then doubled and the read repeated.
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t length = ::readlink(native.constData(), buffer.data(), buffer.size());
        if (length < 0)
            return std::nullopt;
        if (static_cast<size_t>(length) < buffer.size()) {
            const QString target = QFile::decodeName(QByteArray(buffer.data(), static_cast<qsizetype>(length)));
            if (target.startsWith(QLatin1Char('/')))
                return target;
            // A relative target counts from the link's folder: "/a/b/link" pointing to "../c"
            // gives "/a/b/../c", standardized to "/a/c"; a link directly under the root, such as
            // "/link", uses "/".
            const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
            const QString folder = slash <= 0 ? QStringLiteral("/") : path.left(slash);
            return qmr_stringByStandardizingPath(folder + QLatin1Char('/') + target);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<QString> qmr_stringByConditionallyResolvingAlias(const QString &path)
{
    Q_UNUSED(path)
    return std::nullopt;
}

QString qmr_stringByResolvingSymlink(const QString &path)
{
    return qmr_stringByConditionallyResolvingSymlink(path).value_or(path);
}

QString qmr_stringByResolvingAlias(const QString &path)
{
    return qmr_stringByConditionallyResolvingAlias(path).value_or(path);
}
