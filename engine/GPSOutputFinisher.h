#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// The end of an output that touches the disk (mending, checking, syncing and putting the file in
// place) run on a worker thread of its own, so that a slow disk never holds up the window. The
// outcome comes back on the main thread, queued, unless cancel() came first or the
// context went: then nothing comes back, and the work sees isCancelled() at its next step (a step
// already under way, a sync, ends first). Work started at quit's time is waited for, within a bound,
// by waitForAll().
class GPSOutputFinisher
{
public:
    struct Outcome
    {
        bool succeeded = false;
        std::optional<QString> failure;
    };
    // Whether the work is still wanted; false once cancel() has been called.
    using StillWanted = std::function<bool()>;
    using Work = std::function<Outcome(const StillWanted &stillWanted)>;
    using Report = std::function<void(const Outcome &outcome)>;

    GPSOutputFinisher() = default;
    // Cancels the work, if any.
    ~GPSOutputFinisher();
    GPSOutputFinisher(const GPSOutputFinisher &) = delete;
    GPSOutputFinisher &operator=(const GPSOutputFinisher &) = delete;

    // Runs work on the worker and report with its outcome on the main thread, while context lives. A work already
    // started by this object is cancelled first.
    void start(QObject *context, Work work, Report report);
    void cancel();
    // Runs work on the worker with no report (a removal that nobody waits for); waitForAll() counts it.
    static void runDetached(std::function<void()> work);
    // Whether work started here has neither reported nor been cancelled.
    bool isRunning() const { return m_cancelled && !m_cancelled->load(); }

    // How long the application's end waits for work that a quit cancelled.
    static constexpr int kQuitWaitMs = 3000;
    // Waits until no work of any finisher runs, at most milliseconds; true when none does.
    static bool waitForAll(int milliseconds);
    // The number of works running now, in any finisher.
    static int runningCount();

private:
    std::shared_ptr<std::atomic<bool>> m_cancelled;
};
