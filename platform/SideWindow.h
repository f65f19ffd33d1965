#pragma once

class QWidget;

// The application's own windows beside the main window (Help, About, Preferences, the presets
// editor, the crash-report consent window) have no parent widget, so that they live on their own;
// for the window system they belong to the main window all the same. Named as its transient parent,
// the main window keeps them above it, and a tiling compositor (sway) floats them over it instead of
// tiling them beneath it.
class SideWindow
{
public:
    // Names the main window (ErrorPresenter::mainWindow) as window's transient parent; call before
    // each show. Nothing happens without a main window or for the main window itself.
    static void belongToMainWindow(QWidget *window);
};
