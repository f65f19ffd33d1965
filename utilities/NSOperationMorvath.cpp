/*
 * Stores an operation's display name as an attached value and announces the change. While the
 * operation executes, it also pushes the name to the queue running the calling code. Naming an
 * operation also attaches a name observer once per operation, guarded by a mutex.
 */
#include "utilities/NSOperationMorvath.h"

#include "platform/Operation.h"
#include "platform/OperationQueue.h"
#include "utilities/MVTOperationNameObserver.h"
#include "utilities/NSOperationQueueMorvath.h"

#include <QMutex>
#include <QMutexLocker>

#include <memory>

namespace {
// Attached-value keys: compared by address.
const char kOperationNameKey = 0;
// These are distinct objects, so the two keys have different addresses although both hold 0.
const char kOperationNameObserverKey = 0;

QMutex &observerAttachMutex()
{
    static QMutex mutex;
    return mutex;
}
} // namespace

std::optional<QString> qmrOperationName(const Operation *operation)
{
    if (!operation)
        return std::nullopt;
    const std::any value = operation->associatedValue(&kOperationNameKey);
    if (const auto *name = std::any_cast<QString>(&value))
        return *name;
    return std::nullopt;
}

void setQmrOperationName(Operation *operation, const std::optional<QString> &name)
{
    if (!operation)
        return;
    operation->setAssociatedValue(&kOperationNameKey, name ? std::any(*name) : std::any());
    operation->didChangeValueForKey(kQmrOperationNameKey);

    qmr_updateCurrentOperationName(operation);

    // The lock is held across the check and the attach so that two threads naming the same
    // operation at once attach only one observer.
    QMutexLocker lock(&observerAttachMutex());
    if (!operation->associatedValue(&kOperationNameObserverKey).has_value()) {
        operation->setAssociatedValue(
            &kOperationNameObserverKey, std::make_shared<MVTOperationNameObserver>(operation));
    }
}

void qmr_updateCurrentOperationName(Operation *operation)
{
    if (!operation || !operation->isExecuting())
        return;
    // The name may be absent, which clears the name the queue has published.
    if (OperationQueue *queue = OperationQueue::currentQueue())
        setQmrCurrentOperationName(queue, qmrOperationName(operation));
}
