#include "platform/SideWindow.h"

#include "platform/ErrorPresenter.h"

#include <QWidget>
#include <QWindow>

void SideWindow::belongToMainWindow(QWidget *window)
{
    if (!window || !window->isWindow())
        return;
    QWidget *main = ErrorPresenter::mainWindow();
    if (!main || main == window)
        return;
    // Both native windows exist from here on: a transient parent is given to the window system
    // when the window is first mapped.
    main->winId();
    window->winId();
    QWindow *handle = window->windowHandle();
    QWindow *parent = main->windowHandle();
    if (handle && parent && handle->transientParent() != parent)
        handle->setTransientParent(parent);
}
