/*
 * Builds a window-scoped close action that calls the window's close() from the platform's Close
 * keys, plus Escape for panels.
 */
#include "platform/WindowShortcuts.h"

#include <QAction>
#include <QKeySequence>
#include <QWidget>

QAction *WindowShortcuts::installClose(QWidget *window, Kind kind)
{
    auto *close = new QAction(window);
    close->setObjectName(QStringLiteral("closeWindowAction"));
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Close);
    // Ctrl+W stands in only where the platform binds nothing to Close.
    if (keys.isEmpty())
        keys.append(QKeySequence(Qt::CTRL | Qt::Key_W));
    if (kind == Kind::Panel)
        keys.append(QKeySequence(Qt::Key_Escape));
    close->setShortcuts(keys);
    close->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(close, &QAction::triggered, window, &QWidget::close);
    window->addAction(close);
    return close;
}
