#pragma once

class QAction;
class QWidget;

// The keys that close a window as Linux desktops expect: the standard Close shortcut (Ctrl+W, and
// what the platform adds to it) for every window, and Escape for panels (small windows that show
// or set something and have no work of their own to lose).
class WindowShortcuts
{
public:
    enum class Kind { Window, Panel };

    // Adds the closing action to window (a top-level widget) and returns it; the window owns it.
    static QAction *installClose(QWidget *window, Kind kind);
};
