/*
 * Keeps a queue's current operation name as an attached value under a private key and announces
 * each set. Reading gives absent for a null queue or for a value that is not a string.
 */
#include "utilities/NSOperationQueueMorvath.h"

#include "platform/OperationQueue.h"

namespace {
const char kCurrentOperationNameKey = 0;
}

std::optional<QString> qmrCurrentOperationName(const OperationQueue *queue)
{
    if (!queue)
        return std::nullopt;
    const std::any value = queue->associatedValue(&kCurrentOperationNameKey);
    if (const auto *name = std::any_cast<QString>(&value))
        return *name;
    return std::nullopt;
}

void setQmrCurrentOperationName(OperationQueue *queue, const std::optional<QString> &name)
{
    if (!queue)
        return;
    queue->setAssociatedValue(&kCurrentOperationNameKey, name ? std::any(*name) : std::any());
    queue->didChangeValueForKey(kQmrCurrentOperationNameKey);
}
