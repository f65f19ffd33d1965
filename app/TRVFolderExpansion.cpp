#include "app/TRVFolderExpansion.h"

#include "platform/OperationQueue.h"

#include <utility>

TRVFolderExpansion::TRVFolderExpansion(QObject *parent)
    : QObject(parent)
    , m_queue(std::make_unique<OperationQueue>())
{
    m_queue->setName(QStringLiteral("TRVFolderExpansion"));
}

TRVFolderExpansion::~TRVFolderExpansion()
{
    cancel();
    // The workers post to this object: none may outlive it.
    m_queue->waitUntilAllOperationsAreFinished();
}

void TRVFolderExpansion::cancel()
{
    if (m_running)
        m_running->store(true);
    m_running.reset();
    m_completion = nullptr;
}

void TRVFolderExpansion::start(const QStringList &paths, Expander expander, Completion completion)
{
    cancel();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_running = cancelled;
    m_completion = std::move(completion);
    m_queue->addOperationWithBlock([this, paths, expander = std::move(expander), cancelled] {
        QStringList files = expander(paths, *cancelled);
        if (cancelled->load())
            return;
        // Queued to this object: whether the result still counts is decided on the main thread,
        // where start() and cancel() run.
        QMetaObject::invokeMethod(
            this,
            [this, files = std::move(files), cancelled] {
                if (m_running != cancelled)
                    return;
                m_running.reset();
                const Completion deliver = std::exchange(m_completion, nullptr);
                if (deliver)
                    deliver(files);
            },
            Qt::QueuedConnection);
    });
}
