#pragma once

// The user's home folder in the process environment. Qt takes a missing HOME for "/", which would put
// the settings, the preset store, the log mirror and the crash reports below /.config and /.local/share
// (not creatable for a user; the file system's root for root). A process started without HOME (env -i,
// a service manager, a cron job) is given the home folder of its user's account entry as HOME, before
// anything reads it, so every folder the application and its tools use lies where the user's other
// runs keep theirs.
class HomeFolder
{
public:
    // First thing in main(), while the process has one thread: sets HOME from the account entry when it
    // is missing or empty (logged). Without an account entry that names an absolute folder, HOME is
    // left as it is.
    static void ensureHomeVariable();
};
