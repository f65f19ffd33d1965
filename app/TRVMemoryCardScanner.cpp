#include "app/TRVMemoryCardScanner.h"

#include "app/TRVMainViewController.h"
#include "platform/RegularFile.h"
#include "platform/SystemLog.h"
#include "utilities/FileManagerTrelvane.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringDecoder>

#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

const QString kQstarzFormatName = QStringLiteral("qstarz-bin");

// Entries of one folder, not descending, hidden ones skipped, in the file system's order.
QFileInfoList folderEntries(const QString &folder)
{
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
}

// Whether the entry's kind can be read at all (a dangling link still has a kind of its own).
bool kindReadable(const QFileInfo &entry)
{
    return entry.exists() || entry.isSymLink();
}

bool isFolder(const QFileInfo &entry)
{
    return entry.isDir() && !entry.isSymLink();
}

// Whether an entry, links followed, is a FIFO, socket or device: opening one may wait for ever.
bool isSpecialFile(const QFileInfo &entry)
{
    return entry.exists() && !entry.isDir() && !qmr_isRegularFileAtPath(entry.filePath());
}

// A text file with its encoding detected: a byte-order mark, else UTF-8 when valid, else Latin-1.
// Only a regular file is read, and only when it holds at most maximumSize bytes: a larger one is no
// name, and its size is not taken from the file system's word but from what the read gives.
std::optional<QString> contentsOfTextFile(const QString &path, qint64 maximumSize)
{
    const std::optional<QByteArray> read = RegularFile::readAll(path, maximumSize);
    if (!read)
        return std::nullopt;
    const QByteArray &bytes = *read;
    if (bytes.size() > maximumSize) {
        SystemLog::log(QStringLiteral("The memory card's device name file %1 is larger than %2 bytes; not read")
                           .arg(path)
                           .arg(maximumSize));
        return std::nullopt;
    }
    if (const auto encoding = QStringConverter::encodingForData(bytes)) {
        QStringDecoder decoder(*encoding);
        QString text = decoder.decode(bytes);
        if (!decoder.hasError())
            return text;
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

} // namespace

// The result of one volume's worker, shared by the worker and the scanner. The worker fills it in and
// calls notify under the lock; the scanner clears notify under the lock before it goes.
struct TRVMemoryCardScanner::Slot
{
    std::mutex mutex;
    bool done = false;
    Findings findings;
    std::function<void()> notify;
    // Main thread only.
    QDeadlineTimer deadline;
    bool skipLogged = false;
};

TRVMemoryCardScanner::TRVMemoryCardScanner(QObject *parent)
    : QObject(parent)
{
    m_deadlineTimer.setSingleShot(true);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &TRVMemoryCardScanner::advance);
}

TRVMemoryCardScanner::~TRVMemoryCardScanner()
{
    // Workers still out may finish later: they must find no one to tell.
    for (const auto &group : {m_outstanding.values(), m_slots}) {
        for (const std::shared_ptr<Slot> &slot : group) {
            std::lock_guard lock(slot->mutex);
            slot->notify = nullptr;
        }
    }
}

TRVMemoryCardScanner::Findings TRVMemoryCardScanner::findingsOnVolume(const QString &root)
{
    Findings findings;
    std::optional<QString> deviceName;
    std::optional<QStringList> logFiles;
    bool configSeen = false;
    bool sessionSeen = false;
    const QFileInfoList rootEntries = folderEntries(root);
    for (const QFileInfo &entry : rootEntries) {
        if (kindReadable(entry) && isFolder(entry)) {
            const QString name = entry.fileName();
            if (name == QLatin1String("CONFIG")) {
                deviceName = contentsOfTextFile(
                    QDir(entry.filePath()).filePath(QStringLiteral("DeviceName.txt")), kMaximumDeviceNameSize);
                configSeen = true;
            } else if (name == QLatin1String("SESSION")) {
                QStringList files;
                const QFileInfoList logEntries
                    = folderEntries(QDir(entry.filePath()).filePath(QStringLiteral("GPSLog")));
                for (const QFileInfo &log : logEntries) {
                    if (kindReadable(log) && !isFolder(log) && !isSpecialFile(log)
                        && log.suffix() == QLatin1String("BIN"))
                        files.append(log.filePath());
                }
                logFiles = files;
                sessionSeen = true;
            }
        }
        // Tested after every root entry: a card is announced again for each entry after the pair.
        if (sessionSeen && configSeen && logFiles && !logFiles->isEmpty()) {
            QVariantMap userInfo {
                {TRVMassStorageDeviceFoundNotificationFormatNameKey, kQstarzFormatName},
                {TRVMassStorageDeviceFoundNotificationFilePathsKey, *logFiles},
            };
            if (deviceName && !deviceName->isEmpty())
                userInfo.insert(TRVMassStorageDeviceFoundNotificationDeviceNameKey, *deviceName);
            findings.append(userInfo);
        }
    }
    return findings;
}

std::shared_ptr<TRVMemoryCardScanner::Slot> TRVMemoryCardScanner::workerFor(const QString &volume)
{
    if (const auto it = m_outstanding.constFind(volume); it != m_outstanding.constEnd()) {
        const std::shared_ptr<Slot> &slot = it.value();
        std::lock_guard lock(slot->mutex);
        // A worker still out serves this search too; one that has delivered meanwhile is stale.
        if (!slot->done)
            return slot;
    }
    auto slot = std::make_shared<Slot>();
    slot->deadline = QDeadlineTimer(m_deadlineMs);
    slot->notify = [this] { QMetaObject::invokeMethod(this, &TRVMemoryCardScanner::advance, Qt::QueuedConnection); };
    try {
        std::thread([slot, volume] {
            Findings findings = findingsOnVolume(volume);
            std::lock_guard lock(slot->mutex);
            slot->findings = std::move(findings);
            slot->done = true;
            if (slot->notify)
                slot->notify();
        }).detach();
    } catch (const std::system_error &) {
        SystemLog::log(QStringLiteral("Cannot start the memory-card search of a volume"));
        slot->notify = nullptr;
        slot->done = true;
        return slot;
    }
    m_outstanding.insert(volume, slot);
    return slot;
}

void TRVMemoryCardScanner::scan(const QStringList &volumes)
{
    m_deadlineTimer.stop();
    m_volumes = volumes;
    m_slots.clear();
    m_next = 0;
    for (const QString &volume : volumes)
        m_slots.append(workerFor(volume));
    if (volumes.isEmpty()) {
        Q_EMIT scanFinished();
        return;
    }
    // Results arrive through queued calls; a search of volumes that all answer at once still ends on a
    // later turn of the event loop.
    QMetaObject::invokeMethod(this, &TRVMemoryCardScanner::advance, Qt::QueuedConnection);
}

void TRVMemoryCardScanner::advance()
{
    if (m_volumes.isEmpty())
        return;
    const QPointer<TRVMemoryCardScanner> self(this);
    const QStringList volumes = m_volumes;
    while (m_next < m_slots.size()) {
        const std::shared_ptr<Slot> slot = m_slots[m_next];
        const QString volume = volumes[m_next];
        std::optional<Findings> findings;
        {
            std::lock_guard lock(slot->mutex);
            if (slot->done)
                findings = slot->findings;
        }
        if (findings) {
            if (m_outstanding.value(volume) == slot)
                m_outstanding.remove(volume);
            ++m_next;
            Q_EMIT volumeScanned(volume, *findings);
            // A receiver may have started another search, or destroyed this scanner.
            if (!self || m_volumes != volumes || m_slots.value(m_next - 1) != slot)
                return;
            continue;
        }
        if (slot->deadline.hasExpired()) {
            if (!slot->skipLogged) {
                slot->skipLogged = true;
                SystemLog::log(
                    QStringLiteral("Volume %1 did not answer in time; not searched for a memory card").arg(volume));
            }
            ++m_next;
            continue;
        }
        m_deadlineTimer.start(qMax<qint64>(1, slot->deadline.remainingTime()));
        return;
    }
    m_volumes.clear();
    m_slots.clear();
    m_next = 0;
    Q_EMIT scanFinished();
}
