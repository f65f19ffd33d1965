#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

// The steps every file that takes another file's place goes through, in one place: the settings, the
// preset store and its lists (FileReplacer), and every output a run writes (GPSStagedOutputFile).
//
// - The path is written through: its chain of symbolic links is followed to the file it ends in, each
//   link read relative to its own folder, and that file is replaced (the links stay). A chain that
//   does not end within 40 links is refused with ELOOP. The path given back is absolute, so that it
//   means the same from any working folder.
// - A link is followed only where the kernel's rule for shared folders would follow it, whatever the
//   system's setting for that rule: not a link in a sticky folder that others may write, unless the
//   link belongs to this user or to the folder's owner. That holds for every link on the way, in the
//   folders of the path as at its end; such a link is refused (EACCES), naming it.
// - Only a regular file, or nothing, is replaced: a FIFO, a device, a socket or a folder at the end of
//   the chain is refused before anything is made, in words that name the file and what it is.
// - The new contents go to a hidden file beside the target, ".<name>.<instance>.<12 random
//   characters>", where <instance> is the token of this process (ProcessInstance): a start of the
//   application removes the hidden files of instances that no longer run (removeLeftovers()).
// - A replaced file's owner and group pass to its successor where this process may give them (root;
//   the group alone for a member of it), and its read, write and execute bits; set-user-ID,
//   set-group-ID and sticky bits never do.
// - Before the new file takes the path it is synced to the device (data and size) and its descriptor
//   closed, both checked; after the rename the folder is synced, so that the new name outlasts a
//   power cut too. A file system that cannot sync (it answers EINVAL, ENOTSUP or ENOSYS) has nothing
//   held back, and counts as synced.
class FileStaging
{
public:
    static constexpr int kRandomCharacters = 12;
    static constexpr int kCreationAttempts = 100;

    // The system's words for an errno value ("No space left on device").
    static QString errorText(int error);

    // Writes all of data (a write cut short is continued, EINTR retried); false with errno, and error
    // when given, set.
    static bool writeAll(int fd, const char *data, size_t size, int *error = nullptr);
    static bool writeAll(int fd, const QByteArray &data, int *error = nullptr)
    {
        return writeAll(fd, data.constData(), size_t(data.size()), error);
    }

    // Twelve letters and digits from the system's random source.
    static QByteArray randomCharacters();
    // Makes "<prefix><12 random characters><suffix>" with create(path), which answers a descriptor
    // (or 0) on success and -1 with errno on failure; a name that is taken (EEXIST) is drawn again.
    // The result of create, the path made through created; -1 with errno set when nothing was made.
    static int createUnique(const QByteArray &prefix, const QByteArray &suffix,
        const std::function<int(const QByteArray &)> &create, QByteArray *created);

    // Where a write to path ends up, or why it reaches no file.
    struct Resolution
    {
        QString target; // absolute; empty when error is set
        int error = 0; // ELOOP: a chain of links that does not end; EACCES: a link not followed
        QString unfollowedLink; // with EACCES: the link the rule does not let this user follow
    };
    static Resolution resolve(const QString &path);
    // The absolute path of the file a write to path reaches (see above); absent with errno ELOOP
    // for a chain of links that does not end, EACCES for a link that is not followed.
    static std::optional<QString> resolveLinks(const QString &path);
    // Whether the rule above lets this user follow the link at link (true for anything but a link).
    static bool mayFollowLink(const QString &link);
    // The first link on the way to path (its folders, then path itself) that may not be followed;
    // absent when there is none.
    static std::optional<QString> unfollowableLink(const QString &path);
    // What stands at target, in words ("a FIFO", "a character device", "a folder"), when it is
    // neither a regular file nor missing; absent otherwise. Links are not followed.
    static std::optional<QString> nonRegularKind(const QString &target);
    // Why the file at path (whose links end at target) may not be replaced: "“<path>” is a FIFO,
    // not a regular file", or for a link "“<path>” leads to “<target>”, a FIFO, not a regular
    // file"; absent when target is a regular file or nothing.
    static std::optional<QString> refusal(const QString &path, const QString &target);
    // Why no file may be staged for path at all: a chain of links that does not end ("“<path>”:
    // Too many levels of symbolic links"), a link that is not followed ("“<link>” is a link in a
    // folder others can write, owned by another user; it is not followed", or "“<path>” leads to
    // “<link>”, a link …"), or the refusal above for the file the links end in; absent when one may.
    static std::optional<QString> refusal(const QString &path, const Resolution &resolution);
    // Why a file staged for path (whose links ended at target when it was made) may not take
    // target's place now: something else than a regular file or nothing stands there, or a link
    // that may not be followed came on the way. "“<target>” was changed during the run and was left
    // as it is" (for a link at path: "“<path>” leads to “<target>”, which was changed …"); absent
    // when it may.
    static std::optional<QString> changedRefusal(const QString &path, const QString &target);
    // "“<file>”: <the system's words for error>", for a failure in writing file.
    static QString fileErrorText(const QString &file, int error);

    // Why a file could not be made beside target (the errno of the attempt), in words that name the
    // file or folder: a missing folder ("The folder “<folder>” does not exist"), a file on the way
    // ("“<file>” is not a folder"), a folder the user may not write ("The folder “<folder>” cannot
    // be written", and for a file there the user may write: "…, so the file “<name>” in it cannot be
    // replaced safely"), any other reason after the file's name ("“<target>”: Read-only file
    // system"). No final full stop.
    static QString creationReason(int error, const QString &target);

    // "<folder of target>/.<name of target>.<instance>." with the name cut so that the whole name
    // stays within 255 bytes.
    static QString hiddenPrefix(const QString &target);
    // Whether name is a hidden name made by hiddenPrefix() and randomCharacters(); the instance's
    // token through instance.
    static bool isHiddenName(const QString &name, QString *instance = nullptr);
    // Removes from folder the hidden files of instances that no longer run: regular files of this
    // user only, links never followed. The number removed.
    static int removeLeftovers(const QString &folder);

    // Passes the owner and group (where this process may) and the permission bits, without the
    // set-ID and sticky bits, of a regular file at target to the file open at fd; true when there is
    // none. False with errno set.
    static bool keepMode(int fd, const QString &target);
    // Syncs the file open at fd (data and size); false with errno set.
    static bool sync(int fd);
    // Closes fd; false with errno set when the close reports a lost write.
    static bool closeChecked(int fd);
    // Syncs the folder, so that a name just made or changed in it is on the device; false with
    // errno set. A folder that cannot be opened for reading (write-only for this user) is not synced.
    static bool syncFolder(const QString &folder);
    // Renames staged over target, then syncs target's folder; false with errno set (staged is still
    // there when the rename itself failed).
    static bool renameIntoPlace(const QString &staged, const QString &target);

    // Test hook: called with the descriptor of every file that sync() syncs, before it does.
    static void setSyncObserver(std::function<void(int fd)> observer);
};
