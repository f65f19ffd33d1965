#pragma once

#include <QString>

#include <optional>

class OperationQueue;

// The current operation name of a queue: the display name of the named operation it last started
// running. Observers watch it under "qmrCurrentOperationName"; the notice comes on the thread that
// sets it, which is the one running the operation.

inline const QString kQmrCurrentOperationNameKey = QStringLiteral("qmrCurrentOperationName");

std::optional<QString> qmrCurrentOperationName(const OperationQueue *queue);
void setQmrCurrentOperationName(OperationQueue *queue, const std::optional<QString> &name);
