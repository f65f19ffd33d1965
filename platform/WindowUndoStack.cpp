/*
 * Keeps the stack as a guarded QPointer in a dynamic property of the top-level window, so any
 * widget inside it finds the stack, and a stack that was deleted reads as null.
 */
#include "platform/WindowUndoStack.h"

#include <QPointer>
#include <QUndoStack>
#include <QVariant>
#include <QWidget>

namespace {
constexpr const char *kUndoStackProperty = "trelvaneUndoStack";
}

void WindowUndoStack::setUndoStack(QWidget *window, QUndoStack *stack)
{
    if (!window)
        return;
    window->window()->setProperty(kUndoStackProperty, QVariant::fromValue(QPointer<QUndoStack>(stack)));
}

QUndoStack *WindowUndoStack::undoStack(const QWidget *widget)
{
    if (!widget)
        return nullptr;
    const QVariant value = widget->window()->property(kUndoStackProperty);
    return value.isValid() ? value.value<QPointer<QUndoStack>>().data() : nullptr;
}
