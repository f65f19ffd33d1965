/*
 * Collects blocks under a mutex, and main() runs them. main() swaps the list out under the lock,
 * then runs each block unlocked, in the order they were added.
 */
#include "platform/BlockOperation.h"

std::shared_ptr<BlockOperation> BlockOperation::blockOperationWithBlock(std::function<void()> block)
{
    auto operation = std::make_shared<BlockOperation>();
    operation->addExecutionBlock(std::move(block));
    return operation;
}

void BlockOperation::addExecutionBlock(std::function<void()> block)
{
    // An empty std::function is dropped, so main() never calls one.
    if (!block)
        return;
    std::lock_guard locker(m_blocksMutex);
    m_blocks.push_back(std::move(block));
}

void BlockOperation::main()
{
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard locker(m_blocksMutex);
        // The swap empties m_blocks, so no block runs twice, and a block that adds another does
        // not wait on this mutex.
        blocks.swap(m_blocks);
    }
    for (auto &block : blocks)
        block();
}
