#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <memory>

// Looks for the memory cards of Qstarz loggers on mounted volumes without ever blocking the main
// thread. Each volume is listed by a worker thread of its own; the findings come back to the main
// thread in volume order. A volume that has not answered by its deadline is skipped with a log line;
// its worker is left to finish (or to hang) on its own and holds nothing but its result slot, so it
// neither delays a later search nor the end of the process. While a volume's worker is still out,
// later searches wait for that same worker instead of starting another one.
class TRVMemoryCardScanner : public QObject
{
    Q_OBJECT
public:
    // What one volume announces: the user information of each notification it posts, in order.
    using Findings = QList<QVariantMap>;

    static constexpr int kDefaultDeadlineMs = 2000;
    // A card's device name file larger than this is not read: the card is announced without a name.
    static constexpr qint64 kMaximumDeviceNameSize = 4096;

    explicit TRVMemoryCardScanner(QObject *parent = nullptr);
    ~TRVMemoryCardScanner() override;

    int deadline() const { return m_deadlineMs; }

    // Starts a search of the given volume roots; a search still running is dropped (its workers are
    // kept for the volumes the new search lists again).
    void scan(const QStringList &volumes);

    // The search of one volume's root for the card layout; any thread. A card posts once for the root
    // entry that completes its pair of folders and once more for every root entry listed after it.
    static Findings findingsOnVolume(const QString &root);

Q_SIGNALS:
    // On the main thread, in the order of the volumes given to scan().
    void volumeScanned(const QString &volume, const TRVMemoryCardScanner::Findings &findings);
    void scanFinished();

private:
    struct Slot;

    std::shared_ptr<Slot> workerFor(const QString &volume);
    void advance();

    int m_deadlineMs = kDefaultDeadlineMs;
    QStringList m_volumes;
    QList<std::shared_ptr<Slot>> m_slots;
    qsizetype m_next = 0;
    // Workers that have not delivered yet, by volume root (main thread only).
    QHash<QString, std::shared_ptr<Slot>> m_outstanding;
    QTimer m_deadlineTimer;
};
