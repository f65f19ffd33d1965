/*
 * Builds the permission-denied text for a serial device node. access() decides whether this user
 * is denied, and stat() decides whether the device's group could grant access. The user and group
 * names come from the reentrant passwd and group lookups, so that the text can spell out the
 * command that joins the group.
 */
#include "engine/GPSPortAccess.h"

#include "platform/Localization.h"
#include "platform/StringFormat.h"

#include <QFile>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// The name of a group, or its number when the system has no name for it.
QString groupName(gid_t gid)
{
    // 16 KiB fits ordinary entries; a larger one makes getgrgid_r fail with ERANGE, and the
    // group's number is shown instead.
    std::vector<char> buffer(16384);
    group entry {};
    group *found = nullptr;
    // A zero return with found null means no such group, and a nonzero return is an error; both
    // fall back to the number.
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(gid);
}

// The login name of this process's user, for the command that adds it to a group.
QString userName()
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    // The fallback leaves the shell to fill in the user, quoted so the pasted command keeps it as
    // one argument.
    return QStringLiteral("\"$USER\"");
}

} // namespace

std::optional<QString> GPSPortAccess::deniedMessage(const QString &devicePath)
{
    if (devicePath.isEmpty())
        return std::nullopt;
    const QByteArray path = QFile::encodeName(devicePath);
    // The kernel's own judgement for this user, access control lists included.
    if (::access(path.constData(), R_OK | W_OK) == 0 || errno != EACCES)
        return std::nullopt;
    struct stat status
    {
    };
    constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
    // Without group read and write, or when stat fails, joining the group would not help, so only
    // the plain denial is given.
    if (::stat(path.constData(), &status) != 0 || (status.st_mode & kGroupReadWrite) != kGroupReadWrite)
        return stringWithFormat(
            Localization::localizedString(QStringLiteral("You may not open the serial port %@: permission denied.")),
            {devicePath});
    const QString group = groupName(status.st_gid);
    return stringWithFormat(Localization::localizedString(QStringLiteral(
                                "You may not open the serial port %@: only members of the group \u201c%@\u201d may. "
                                "Add yourself to it (sudo adduser %@ %@), then log out and back in: a group "
                                "joined during a session counts from the next login on.")),
        {devicePath, group, userName(), group});
}

std::optional<QString> GPSPortAccess::withDeniedReason(const QString &devicePath, const std::optional<QString> &message)
{
    const std::optional<QString> denied = deniedMessage(devicePath);
    if (!denied)
        return message;
    // A message "No data" becomes the denial, a newline, then "No data"; with no message the
    // denial stands alone.
    return message ? *denied + QLatin1Char('\n') + *message : *denied;
}
