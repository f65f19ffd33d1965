#pragma once

#include "platform/KeyValueObservable.h"

#include <memory>

class Operation;

// Watches one operation's "isExecuting" and, at each change, has the operation publish its display
// name to the queue running it. Attached to the operation it watches, so it lives exactly as long as
// the operation; it holds the operation only weakly.
class MVTOperationNameObserver
{
public:
    explicit MVTOperationNameObserver(Operation *operation);
    ~MVTOperationNameObserver();

    MVTOperationNameObserver(const MVTOperationNameObserver &) = delete;
    MVTOperationNameObserver &operator=(const MVTOperationNameObserver &) = delete;

    // The observed operation, or null once it is gone.
    std::shared_ptr<Operation> operation() const { return m_operation.lock(); }
    void setOperation(Operation *operation);

private:
    void stopObserving();

    std::weak_ptr<Operation> m_operation;
    Operation *m_observed = nullptr;
    KeyValueObservable::Token m_token = 0;
};
