/*
 * Keeps at most one observer registration on an operation's executing key, which updates the
 * current operation name at each change; the registration is dropped before switching operations
 * and on destruction.
 */
#include "utilities/MVTOperationNameObserver.h"

#include "platform/Operation.h"
#include "utilities/NSOperationMorvath.h"

MVTOperationNameObserver::MVTOperationNameObserver(Operation *operation)
{
    setOperation(operation);
}

MVTOperationNameObserver::~MVTOperationNameObserver()
{
    stopObserving();
}

void MVTOperationNameObserver::setOperation(Operation *operation)
{
    // Drops the previous registration first, so a token of 0 always means nothing is registered.
    stopObserving();
    m_observed = operation;
    m_operation = operation ? operation->weak_from_this() : std::weak_ptr<Operation>();
    if (!operation)
        return;
    // The lambda holds the raw pointer and stays registered until stopObserving() removes it.
    m_token = operation->addObserver(
        Operation::kIsExecutingKey, [operation](const QString &) { qmr_updateCurrentOperationName(operation); });
}

void MVTOperationNameObserver::stopObserving()
{
    // Unregister only from an operation that still exists; one being destroyed drops its observers.
    if (m_token != 0) {
        if (const std::shared_ptr<Operation> operation = m_operation.lock())
            operation->removeObserver(m_token);
    }
    m_token = 0;
    m_observed = nullptr;
    m_operation.reset();
}
