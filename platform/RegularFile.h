#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Opening files that may be something else by now. A path the user, a card or an earlier run left
// may name a FIFO (opening one waits for a writer), a device (which may never end) or a folder; a
// look at the path beforehand does not help, since another file can be put there after the look.
class RegularFile
{
public:
    // Opens the path for reading only when it names a regular file, links followed: a descriptor
    // (close-on-exec, blocking again once open), or -1. The open itself never waits; the type is
    // judged on the opened file. On -1, error (when given) holds the open's errno, or 0 when the path
    // opened but is no regular file.
    static int openForReading(const QString &path, int *error = nullptr);
    // The regular file at path, read as BoundedRead reads: whole, but never more than limit + 1
    // bytes, so that a caller can tell a file above its limit. Nothing when it is no regular file or
    // cannot be read.
    static std::optional<QByteArray> readAll(const QString &path, qint64 limit);
};
