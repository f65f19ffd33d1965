#pragma once

#include <QIcon>

// The icon of the application's windows, which the window manager shows (on X11 as _NET_WM_ICON): the
// icon theme's icon named after the bundle identifier, as an install puts it below the prefix's
// share/icons beside the desktop entry, or the bundle's AppIcon.png where no theme folder has it (a
// build that was not installed, a prefix outside the desktop's data folders).
class ApplicationIcon
{
public:
    static QIcon icon();
    // Makes icon() the default icon of every window.
    static void install();
};
