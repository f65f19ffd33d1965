#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class OperationQueue;

// Runs the convert screen's work on lists of files on a worker thread, so that a list of a great many
// files never holds up the window: the expansion of dropped or chosen files and folders, and the
// check of a list when Convert is pressed. One job counts at a time: starting another, or cancel(),
// drops the running one, which stops at its next entry and whose result is never delivered. The
// result reaches the completion on the main thread in the form the worker gave it, so taking it costs
// the main thread nothing per file; a result that no longer counts is freed on the worker, and so is
// whatever is handed to discard(). Destroying the object drops a running job and waits for its
// thread to stop.
class TRVFolderExpansion : public QObject
{
    Q_OBJECT
public:
    // What an expansion gives: the files, and what it left out that the user may have meant to give
    // (a message naming the first such file and why; absent when nothing was).
    struct Expanded
    {
        QStringList files;
        std::optional<QString> leftOut;
    };
    // The expansion itself, run on the worker: paths to files; it stops early once cancelled is set.
    using Expander = std::function<Expanded(const QStringList &paths, const std::atomic<bool> &cancelled)>;
    using Completion = std::function<void(const Expanded &expanded)>;
    // Any job, run on the worker; its result is handed to the delivery on the main thread.
    using Job = std::function<std::any(const std::atomic<bool> &cancelled)>;
    using Delivery = std::function<void(std::any &result)>;

    explicit TRVFolderExpansion(QObject *parent = nullptr);
    ~TRVFolderExpansion() override;

    void start(const QStringList &paths, Expander expander, Completion completion);
    void run(Job job, Delivery delivery);
    void cancel();
    bool isRunning() const { return static_cast<bool>(m_running); }
    // Frees something large (a list of files that was replaced) on the worker.
    void discard(std::any garbage);

private:
    std::unique_ptr<OperationQueue> m_queue;
    std::shared_ptr<std::atomic<bool>> m_running; // the running job's cancel flag
    Delivery m_delivery;
};
