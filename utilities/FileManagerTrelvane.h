#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

// Turns dropped or picked files and folders into a flat list of files.

// Asked about every file met, with its resolved path and its depth (0 for the paths given, 1 for the
// entries of a given folder, ...); true accepts the file.
using FilePathValidator = std::function<bool(const QString &path, quint64 depth)>;

// What an expansion leaves out that the user may have meant to give, as an observer is told of it.
enum class FilePathOmission {
    Unreadable, // a regular file that may not be read
    NotSearchable, // a folder that may not be read or searched
    BelowMaximumDepth, // a file the validator accepts, in a folder below the maximum depth
    NameNotUTF8, // an entry of a folder whose name is not valid UTF-8 (it cannot be named as text)
};
// Told of one omission: the path (resolved where it could be; for NameNotUTF8 the folder's path joined
// with the name as decoded, invalid bytes replaced), its depth, and the error number where there is
// one (0 otherwise). Answers whether it wants to hear of more; after false, nothing more is looked for
// (the expansion itself goes on).
using FilePathOmissionObserver
    = std::function<bool(const QString &path, quint64 depth, FilePathOmission omission, int error)>;

// Whether the path, links followed, names a regular file: not a folder, FIFO, socket or device.
// Only looks at the file's status; never opens it (opening a FIFO waits for a writer).
bool qmr_isRegularFileAtPath(const QString &path);

// Resolves every path through links, descends folders while depth + 1 does not exceed maxDepth
// (a negative maxDepth: without limit) and lists each accepted file once, at its first place, under
// its resolved path. The paths given keep their order; the entries of each folder are taken in the
// order of their names, as a file manager lists them (without regard to case, numbers by value:
// "log9" before "log10"), never in the order the file system happens to keep them. maxDepth then
// holds the deepest depth at which an entry was examined. Relative paths, dangling links,
// unreadable paths and folders that may not be searched are left out, and so is everything that is neither a folder nor
// a regular file (FIFOs, sockets, devices): the validator is asked about regular files only. Once cancelled (may be
// null; read from any thread) is set, the expansion stops at the next entry and returns what it had, which is to be
// dropped.
//
// An observer (may be null) is told, in the order they are met, of the unreadable files, the folders
// that may not be searched, the entries whose names are not valid UTF-8, and, for each folder the
// maximum depth keeps closed, of the first file below it that the validator accepts (looked for
// without a depth limit, each folder once; the validator is then asked with the file's depth, and an
// accepted file is not taken). What is dangling, relative or special is still left out unsaid.
QStringList resolveFilePaths(const QStringList &paths, qint64 &maxDepth, const FilePathValidator &validator,
    const std::atomic<bool> *cancelled = nullptr, const FilePathOmissionObserver &observer = {});

// The recursive step: the accepted files of paths at depth and of the folders below them.
// outMaxDepth (may be null) is raised to the deepest depth examined.
QStringList resolveFilePaths(const QStringList &paths, quint64 depth, qint64 maxDepth, quint64 *outMaxDepth,
    const FilePathValidator &validator, const std::atomic<bool> *cancelled = nullptr,
    const FilePathOmissionObserver &observer = {});
