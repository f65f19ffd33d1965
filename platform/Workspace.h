#pragma once

#include <QString>

#include <functional>

// The desktop's file manager. selectFile() opens a file-manager window on a folder with a file
// selected: through org.freedesktop.FileManager1 ShowItems on the session bus, or, where no file
// manager answers, by opening the folder itself. Tests install a revealer of their own to see what
// would be shown.
class Workspace
{
public:
    using Revealer = std::function<void(const QString &filePath, const QString &rootPath)>;

    // Reveals filePath; rootPath (the folder to open) defaults to the file's folder. An empty path
    // reveals nothing. Main thread.
    static void selectFile(const QString &filePath, const QString &rootPath = QString());
    // Replaces the revealer (an empty function restores the default).
    static void setRevealer(Revealer revealer);
};
