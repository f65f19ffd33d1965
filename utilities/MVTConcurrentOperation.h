#pragma once

#include "platform/Operation.h"

// An operation whose work starts on the main thread and ends when it says so: start() runs process()
// on the main thread (waiting for it to return) and the operation stays executing until finish() is
// called, during process() or later. Made with std::make_shared.
// Nothing in the application derives from it or runs one; kept as a base, with its tests.
class MVTConcurrentOperation : public Operation
{
public:
    bool isConcurrent() const override { return true; }

    void start() override;
    // The work, or its start; the base does nothing.
    virtual void process() { }
    // Ends the operation.
    void finish();
    // Cancels, and ends the operation when it is executing.
    void cancel() override;
};
