#pragma once

// The user's home folder and base folders in the process environment, set right before anything reads
// them, so that every folder the application and its tools use lies where the user's other runs keep
// theirs.
//
// Qt takes a missing HOME for "/", which would put the settings, the preset store, the log mirror and
// the crash reports below /.config and /.local/share (not creatable for a user; the file system's root
// for root). A process started without HOME (env -i, a service manager, a cron job) is given the home
// folder of its user's account entry as HOME.
//
// A base folder variable (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME) that holds a
// relative path is not a valid one and is removed: Qt would take it relative to the working folder, so
// the settings and the presets would be looked for in another folder at each start from elsewhere,
// while the log mirror and the crash reports already use the default.
class HomeFolder
{
public:
    // First thing in main(), while the process has one thread. Each change is logged. Without an
    // account entry that names an absolute folder, a missing HOME is left missing.
    static void settleEnvironment();
};
