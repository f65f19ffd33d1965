#pragma once

#include "platform/Operation.h"

#include <functional>
#include <memory>
#include <vector>

// An operation whose work is one or more blocks, run one after the other on the worker thread.
class BlockOperation : public Operation
{
public:
    static std::shared_ptr<BlockOperation> blockOperationWithBlock(std::function<void()> block);

    // Blocks added after the operation has started are not run.
    void addExecutionBlock(std::function<void()> block);
    void main() override;

private:
    std::mutex m_blocksMutex;
    std::vector<std::function<void()>> m_blocks;
};
