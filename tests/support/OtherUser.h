#pragma once

#include <QFile>
#include <QString>

#include <optional>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

// The user "nobody", for files that belong to another user than the one running the tests. Only root
// can give a file to another user: otherUserSkipReason() says why a test cannot, or is empty.
struct OtherUser
{
    uid_t uid;
    gid_t gid;
};

inline std::optional<OtherUser> nobodyUser()
{
    const struct passwd *entry = ::getpwnam("nobody");
    if (!entry)
        return std::nullopt;
    return OtherUser {entry->pw_uid, entry->pw_gid};
}

inline QString otherUserSkipReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("only root can give a file to another user");
    if (!nobodyUser())
        return QStringLiteral("there is no user nobody");
    return {};
}

// Gives the file (or link itself) at path to nobody; true on success.
inline bool giveToNobody(const QString &path)
{
    const std::optional<OtherUser> nobody = nobodyUser();
    return nobody && ::lchown(QFile::encodeName(path).constData(), nobody->uid, nobody->gid) == 0;
}
