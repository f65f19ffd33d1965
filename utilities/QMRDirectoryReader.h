#pragma once

#include <QString>
#include <QStringList>

#include <memory>

// Lists the entries of a folder as full paths.
// Nothing in the application calls it; kept as part of the utilities, with its tests.
class QMRDirectoryReader
{
public:
    // Absent for an empty path. One trailing slash is removed ("/" lists the root folder).
    static std::unique_ptr<QMRDirectoryReader> initWithPath(const QString &path);

    // The full paths of the folder's entries (hidden ones included, not recursive, in the file
    // system's order); false when the folder cannot be listed, is empty, or no list was given.
    bool readDirectory(QStringList *list) const;

private:
    QString m_path;
};
