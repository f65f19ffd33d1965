#pragma once

#include <QFile>
#include <QString>

#include <memory>
#include <optional>

// Places where the system keeps files of its own.
//
// The shared temporary folder "<process name>_Temporary" lies in the user's temporary directory. That
// directory is shared by every user on Linux, so the folder is made 0700 and checked to be a real
// folder owned by the user and open to nobody else; when it is not, a fresh private folder (mkdtemp)
// serves for the rest of the run. Files the system writes there are created 0600. Nothing here deletes
// a file except qmr_temporaryFile, and only the one it has just made (with removeOnClose, or when it
// cannot be opened), and qmr_removeLeftoverTemporaryFiles.

// A fresh path in the shared temporary folder; nothing exists there. With a non-empty name, a fresh
// folder is made and the path of the name inside it is returned. The unique name starts with the
// token of the running instance (ProcessInstance): "<instance>.<globally unique string>".
QString qmr_uniqueTemporaryFile(const std::optional<QString> &name = std::nullopt);
QString qmr_uniqueTemporaryFile(const std::optional<QString> &name, const QString &withinDirectory);

// An open file, newly and exclusively created from "<base>.XXXXXXXXXXXX[.<ext>]" in the private
// temporary folder "<process name>_QMRTemporary"; null on failure (logged). removeOnClose removes the
// directory entry at once.
std::unique_ptr<QFile> qmr_temporaryFile(
    const QString &name, QString *path = nullptr, bool closeOnDealloc = true, bool removeOnClose = false);
// A newly created folder "<prefix>.XXXXXXXXXXXX" in the private temporary folder, or absent (logged).
std::optional<QString> qmr_temporaryDirectory(const QString &prefix, bool create = true);

// The application's data folder, ~/.local/share/<bundle name> (XDG_DATA_HOME respected), created on
// first use; always a path, also when its check failed (the failure is presented once).
QString applicationSupportFolder();

// Removes from the shared temporary folder what instances that no longer run left there: the entries
// whose unique name starts with the token of such an instance (a file, or a named path's folder with
// all in it; links are removed, never followed). Anything else stays. The number of entries removed.
int qmr_removeLeftoverTemporaryFiles();

// The shared temporary folder itself (made and checked on every request; a private stand-in serves
// for the rest of the run once the shared name has been found unsafe).
QString qmr_sharedTemporaryFolder();

// Creates an empty file at path, exclusively and with mode 0600, for a tool to write into later;
// false when something is already there or the file cannot be made.
bool qmr_createPrivateFile(const QString &path);
