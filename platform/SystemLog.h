#pragma once

#include <QString>

// The system log: fixed messages go to syslog(3) under the process name (journald keeps them) and
// are mirrored to a size-capped file in the application's data folder, which the crash-report
// prompt reads back where journalctl is missing. Safe to call from any thread.
class SystemLog
{
public:
    static void log(const QString &message);

    // The mirror file, "<bundle name>.log" in the application's data folder.
    static QString mirrorFilePath();
    // Points the mirror somewhere else (tests); empty restores the default.
    static void setMirrorFilePath(const QString &path);
    // The mirror grows to this many bytes before it is rotated to "<file>.1".
    static constexpr qint64 kMirrorLimit = 1024 * 1024;
};
