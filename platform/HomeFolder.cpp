/*
 * Fills a missing HOME from the user's account entry through getpwuid_r and removes base-folder
 * variables that hold relative paths, logging each change through SystemLog.
 */
#include "platform/HomeFolder.h"

#include "platform/SystemLog.h"

#include <QFile>
#include <QString>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

void settleHome()
{
    if (!qEnvironmentVariableIsEmpty("HOME"))
        return;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit; a 16384-byte buffer is used then.
    std::vector<char> buffer(size > 0 ? size_t(size) : size_t(16384));
    struct passwd entry
    {
    };
    struct passwd *found = nullptr;
    // An entry whose home is missing or relative is refused, so HOME stays unset rather than
    // becoming relative.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir
        || found->pw_dir[0] != '/') {
        SystemLog::log(QStringLiteral("HOME is not set and the user's account names no home folder"));
        return;
    }
    ::setenv("HOME", found->pw_dir, 1);
    SystemLog::log(
        QStringLiteral("HOME is not set: using the account's home folder %1").arg(QFile::decodeName(found->pw_dir)));
}

} // namespace

void HomeFolder::settleEnvironment()
{
    // HOME first: the log lines below go to the mirror in the data folder below it.
    settleHome();
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const char *value = std::getenv(name);
        if (value && value[0] != '\0' && value[0] != '/') {
            // Decoded before unsetenv, which may invalidate the string getenv returned. An empty
            // value is left as it is.
            const QString text = QFile::decodeName(value);
            ::unsetenv(name);
            SystemLog::log(QStringLiteral("%1 is a relative path (%2): using the default instead")
                               .arg(QString::fromLatin1(name), text));
        }
    }
}
