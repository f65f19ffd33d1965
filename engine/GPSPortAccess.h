#pragma once

#include <QString>

#include <optional>

// Why this user may not open a serial port's device node, in words the user can act on. A port that
// belongs to a group (dialout on Debian) is opened by that group's members only, and a group joined
// during a session counts from the next login on.
class GPSPortAccess
{
public:
    // Absent when devicePath opens for reading and writing, or fails for another reason than a
    // denied permission (not there, busy): the tool's own text says what happened then. Otherwise
    // the message: it names the device and, where the device's group may read and write it, that
    // group and how to join it.
    static std::optional<QString> deniedMessage(const QString &devicePath);
    // A failed download's message with deniedMessage (when there is one) on the line before the
    // tool's own text.
    static std::optional<QString> withDeniedReason(const QString &devicePath, const std::optional<QString> &message);
};
