/*
 * Keeps a folder path without its trailing slash and lists the folder with opendir and readdir,
 * joining each entry name to that path.
 */
#include "utilities/QMRDirectoryReader.h"

#include <QDir>

#include <dirent.h>

std::unique_ptr<QMRDirectoryReader> QMRDirectoryReader::initWithPath(const QString &path)
{
    if (path.isEmpty())
        return nullptr;
    auto reader = std::make_unique<QMRDirectoryReader>();
    reader->m_path = path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
    return reader;
}

bool QMRDirectoryReader::readDirectory(QStringList *list) const
{
    if (!list)
        return false;
    // The root "/" is stored as an empty path, so it is opened as "/" while its entries come out
    // as "/name" rather than "//name".
    const QString folder = m_path.isEmpty() ? QStringLiteral("/") : m_path;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return false;
    QStringList paths;
    while (const dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        paths << m_path + QLatin1Char('/') + name;
    }
    ::closedir(dir);
    if (paths.isEmpty())
        return false;
    *list = paths;
    return true;
}
