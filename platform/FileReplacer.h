#pragma once

#include <QByteArray>
#include <QString>

// Replaces a file's contents as one step, through the staging steps of FileStaging: the new contents
// go to a hidden file beside it, and only one that took every byte (each write, the sync to the
// device and the close checked, its size read back) is renamed over the old one, the folder synced
// after. Anything short of that removes the hidden file and leaves the old file as it was, byte for
// byte; the caller keeps its change and may try again.
//
// A symbolic link at the path is followed (the link stays, its target is replaced, or made when
// missing); a chain of links that does not end is refused, and so is a link that the rule for shared
// folders does not let this user follow, and anything but a regular file at its end, also one that
// came there while the file was written. A new file gets newFileMode less the umask, a replaced one
// keeps its owner and group where this process may give them, and its permission bits without the
// set-ID and sticky bits.
class FileReplacer
{
public:
    // True when the file at path now holds data. On false, reason (when given) says why: in the
    // file system's words for a failed write ("No space left on device"), in words naming the file
    // or folder for a path refused or a file that could not be made (FileStaging).
    static bool replace(
        const QString &path, const QByteArray &data, QString *reason = nullptr, unsigned newFileMode = 0666);
};
