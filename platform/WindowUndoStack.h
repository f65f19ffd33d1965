#pragma once

class QUndoStack;
class QWidget;

// The undo history of a window. Whoever owns a window hands it the QUndoStack its edits are recorded
// on; anything shown on the window (a sheet) finds it from any widget inside the window. The stack is
// not owned, and a stack that goes away is no longer found.
namespace WindowUndoStack {

void setUndoStack(QWidget *window, QUndoStack *stack);
// The stack of the widget's window, or null.
QUndoStack *undoStack(const QWidget *widget);

} // namespace WindowUndoStack
