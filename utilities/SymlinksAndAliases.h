#pragma once

#include <QString>

#include <optional>

// Resolution of paths through symbolic links and Finder aliases. Linux has no aliases: the alias
// steps answer "not an alias", and only symbolic links are followed.

// The path with every link along it resolved, component by component; absent for a relative path,
// a dangling link, a link that is not followed, or a chain of links that does not end.
std::optional<QString> qmr_stringByResolvingSymlinksAndAliases(const QString &path);
// Follows links at the path's last component until a folder or a plain file is reached; absent
// when nothing is there.
std::optional<QString> qmr_stringByIterativelyResolvingSymlinkOrAlias(const QString &path);
// One link step: the link's target (a relative target taken from the link's folder), or absent when
// the path is not a readable link, or one that the kernel's rule for shared folders would not follow
// (FileStaging::mayFollowLink()).
std::optional<QString> qmr_stringByConditionallyResolvingSymlink(const QString &path);
// One alias step: always absent here (no file is an alias).
std::optional<QString> qmr_stringByConditionallyResolvingAlias(const QString &path);
// One link (alias) step, or the path itself.
QString qmr_stringByResolvingSymlink(const QString &path);
QString qmr_stringByResolvingAlias(const QString &path);

// Expands a leading tilde, drops empty and "." components and resolves ".." textually.
QString qmr_stringByStandardizingPath(const QString &path);
