#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class OperationQueue;

// Runs the expansion of dropped or chosen files and folders on a worker thread, so that a folder of
// a great many files never holds up the window. One expansion counts at a time: starting another,
// or cancel(), drops the running one, which stops at its next entry and whose result is never
// delivered. The result reaches the completion on the main thread. Destroying the object drops a
// running expansion and waits for its thread to stop.
class TRVFolderExpansion : public QObject
{
    Q_OBJECT
public:
    // The expansion itself, run on the worker: paths to files; it stops early once cancelled is set.
    using Expander = std::function<QStringList(const QStringList &paths, const std::atomic<bool> &cancelled)>;
    using Completion = std::function<void(const QStringList &files)>;

    explicit TRVFolderExpansion(QObject *parent = nullptr);
    ~TRVFolderExpansion() override;

    void start(const QStringList &paths, Expander expander, Completion completion);
    void cancel();
    bool isRunning() const { return static_cast<bool>(m_running); }

private:
    std::unique_ptr<OperationQueue> m_queue;
    std::shared_ptr<std::atomic<bool>> m_running; // the running expansion's cancel flag
    Completion m_completion;
};
