/*
 * Runs one job at a time on a private operation queue and hands its result back on the main
 * thread. Each job gets its own shared cancel flag, and m_running holds the current job's flag, so
 * cancel() or a newer run() makes an older job's result count for nothing. Results that arrive too
 * late, and whatever a delivery leaves behind, are moved back onto the queue to be freed there.
 */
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
    // Setting the flag lets the old job stop early; dropping the pointer marks that no job is
    // current.
    if (m_running)
        m_running->store(true);
    m_running.reset();
    m_delivery = nullptr;
}

void TRVFolderExpansion::discard(std::any garbage)
{
    if (garbage.has_value())
        m_queue->addOperationWithBlock([garbage = std::move(garbage)]() mutable { garbage.reset(); });
}

void TRVFolderExpansion::start(const QStringList &paths, Expander expander, Completion completion)
{
    run([paths, expander = std::move(expander)](
            const std::atomic<bool> &cancelled) -> std::any { return expander(paths, cancelled); },
        [completion = std::move(completion)](std::any &result) {
            // The job built here always returns an Expanded, so the pointer cast finds one.
            if (completion)
                completion(*std::any_cast<Expanded>(&result));
        });
}

void TRVFolderExpansion::run(Job job, Delivery delivery)
{
    cancel();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_running = cancelled;
    m_delivery = std::move(delivery);
    m_queue->addOperationWithBlock([this, job = std::move(job), cancelled] {
        auto result = std::make_shared<std::any>(job(*cancelled));
        if (cancelled->load())
            return;
        // Queued to this object: whether the result still counts is decided on the main thread,
        // where run() and cancel() run.
        QMetaObject::invokeMethod(
            this,
            [this, result, cancelled]() mutable {
                // The flags are compared by pointer: a job that was cancelled or replaced no
                // longer holds m_running.
                if (m_running != cancelled) {
                    discard(std::move(*result));
                    return;
                }
                m_running.reset();
                // Taking the delivery out before calling it lets the delivery start another job
                // without its own callback being overwritten.
                const Delivery deliver = std::exchange(m_delivery, nullptr);
                if (deliver)
                    deliver(*result);
                // What the delivery did not take goes on the worker.
                discard(std::move(*result));
            },
            Qt::QueuedConnection);
    });
}
