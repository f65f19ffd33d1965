#pragma once

#include <QString>

#include <sys/types.h>

// The list of the hidden staged files (GPSStagedOutputFile) that this user's instances have made
// and not yet removed: one small file in the data folder, a line per staged file with the instance
// that made it (ProcessInstance), the file's device and inode once it exists, and its path. An entry is
// written before its file is made and taken out once the file has been renamed or removed; every
// change holds an exclusive lock on the list, so instances running at once keep each other's
// entries.
//
// At start, removeLeftovers() removes the files of the entries whose instance no longer runs, and
// only those that are still the recorded file: a regular file (links are never followed) of the
// recorded device and inode whose name has the staged form ".<name>.<12 letters or digits>" (the name
// holds the instance too, FileStaging::hiddenPrefix()); an
// entry whose file was never known to exist has its file removed only when it is empty. Every such
// entry leaves the list, whatever became of its file. It also removes from the list's own folder (the
// data folder) the hidden files that the saves of instances that no longer run left there
// (FileStaging::removeLeftovers(): the list's and the preset store's).
class GPSStagedFileRecord
{
public:
    static void add(const QString &path);
    // An entry whose file is known before it has the path (a name given to a file that exists):
    // one change of the list instead of add() and setIdentity().
    static void add(const QString &path, dev_t device, ino_t inode);
    static void setIdentity(const QString &path, dev_t device, ino_t inode);
    static void remove(const QString &path);
    // The number of files removed.
    static int removeLeftovers();

    // Whether name has the staged form.
    static bool isStagedName(const QString &name);
    // The list's path: "Staged Files" in the data folder, or the path set (tests).
    static QString listPath();
    static void setListPath(const QString &path);
};
