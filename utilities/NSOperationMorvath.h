#pragma once

#include <QString>

#include <optional>

class Operation;

// Display names of operations. A named operation that starts executing makes the queue running it
// publish its name as the queue's current operation name (NSOperationQueueMorvath.h); a name given
// while the operation executes is published at once. Nothing clears a queue's name when its
// operation finishes.

inline const QString kQmrOperationNameKey = QStringLiteral("qmrOperationName");

// The operation's display name, or none.
std::optional<QString> qmrOperationName(const Operation *operation);
// Sets (none clears) the display name, announces "qmrOperationName", publishes it when the operation
// executes, and attaches one name observer to the operation the first time.
void setQmrOperationName(Operation *operation, const std::optional<QString> &name);
// While the operation executes: the queue running the calling code takes its display name.
void qmr_updateCurrentOperationName(Operation *operation);
