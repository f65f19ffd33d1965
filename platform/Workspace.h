#pragma once

#include <QString>

#include <functional>

// The desktop's file manager. selectFile() opens a file-manager window on a folder with a file
// selected: through org.freedesktop.FileManager1 ShowItems on the session bus, or, where no file
// manager answers, by opening the folder itself. When that fails too (a desktop without a file
// manager) the caller hears of it, to tell the user where the file is. Tests install a revealer of
// their own to see what would be shown.
class Workspace
{
public:
    using Revealer = std::function<void(const QString &filePath, const QString &rootPath)>;

    // Reveals filePath; rootPath (the folder to open) defaults to the file's folder. An empty path
    // reveals nothing. notShown, when given, is called on the main thread, later, once neither a file
    // manager nor the desktop could show the file (never when a test's revealer stands in). Main
    // thread.
    static void selectFile(
        const QString &filePath, const QString &rootPath = QString(), std::function<void()> notShown = {});
    // Replaces the revealer (an empty function restores the default).
    static void setRevealer(Revealer revealer);
};
