#include "engine/GPSOutputFinisher.h"

#include "platform/OperationQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct Running
{
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

Running &running()
{
    // Left alive at exit: a work still syncing when the process ends may touch it.
    static Running *state = new Running;
    return *state;
}

OperationQueue &queue()
{
    // Never destroyed: destroying a queue waits for its operations, which a process at its end must
    // not do for a slow disk.
    static OperationQueue *q = [] {
        auto *made = new OperationQueue;
        made->setName(QStringLiteral("GPSOutputFinisher"));
        return made;
    }();
    return *q;
}

} // namespace

GPSOutputFinisher::~GPSOutputFinisher()
{
    cancel();
}

void GPSOutputFinisher::cancel()
{
    if (m_cancelled)
        m_cancelled->store(true);
    m_cancelled.reset();
}

void GPSOutputFinisher::start(QObject *context, Work work, Report report)
{
    cancel();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_cancelled = cancelled;
    {
        const std::lock_guard<std::mutex> lock(running().mutex);
        ++running().count;
    }
    QPointer<QObject> receiver(context);
    queue().addOperationWithBlock([cancelled, receiver, work = std::move(work), report = std::move(report)] {
        const StillWanted stillWanted = [cancelled] { return !cancelled->load(); };
        const Outcome outcome = work(stillWanted);
        // Through the application object, which outlives every context: whether the context is
        // still there is asked on its own thread, where it is destroyed.
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app,
                [cancelled, receiver, report, outcome] {
                    if (cancelled->exchange(true) || !receiver)
                        return;
                    report(outcome);
                },
                Qt::QueuedConnection);
        }
        const std::lock_guard<std::mutex> lock(running().mutex);
        --running().count;
        running().changed.notify_all();
    });
}

void GPSOutputFinisher::runDetached(std::function<void()> work)
{
    {
        const std::lock_guard<std::mutex> lock(running().mutex);
        ++running().count;
    }
    queue().addOperationWithBlock([work = std::move(work)] {
        work();
        const std::lock_guard<std::mutex> lock(running().mutex);
        --running().count;
        running().changed.notify_all();
    });
}

bool GPSOutputFinisher::waitForAll(int milliseconds)
{
    std::unique_lock<std::mutex> lock(running().mutex);
    return running().changed.wait_for(
        lock, std::chrono::milliseconds(milliseconds), [] { return running().count == 0; });
}

int GPSOutputFinisher::runningCount()
{
    const std::lock_guard<std::mutex> lock(running().mutex);
    return running().count;
}
