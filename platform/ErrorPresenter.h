#pragma once

#include "platform/PlatformError.h"

#include <functional>

// The application's standard error presentation. The default shows an alert on the main window
// (window-modal, opened without a nested event loop) and writes the error to the system log; tests
// install their own presenter to see what would be shown.
class ErrorPresenter
{
public:
    using Presenter = std::function<void(const PlatformError &)>;

    // Presents on the main thread; from another thread the error is handed over first.
    static void present(const PlatformError &error);
    // Replaces the presenter (an empty function restores the default).
    static void setPresenter(Presenter presenter);
};
