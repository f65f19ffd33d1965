/*
 * Keeps the list of advertised services of the named type, built from the backend's reports.
 * setServiceName stops the current search, drops what it found and starts a new one. Each first
 * report of a name, type and domain becomes an entry that is announced at once and resolved with
 * its own single-shot timer. Later reports from other interfaces or protocols only add an
 * (interface, protocol) pair to that entry. A non-null entry timer means a resolve is pending, and
 * drop, the resolve answers and the time-out all test it. An entry is dropped when its last pair
 * is removed, when its resolve fails or times out, or when the daemon is lost.
 */
#include "devices/QMRbonjourObserver.h"

#include "devices/QMRavahiBackend.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QMutex>
#include <QTimer>

namespace {

// Timers go with deleteLater(): one may be the sender of the time-out being handled.
void releaseTimer(QTimer *&timer)
{
    if (!timer)
        return;
    // Stopped first so a pending time-out cannot fire between here and the deferred delete.
    timer->stop();
    timer->deleteLater();
    // Clearing the caller's field marks the entry as no longer resolving, which later resolve
    // answers check.
    timer = nullptr;
}

// Interface and protocol are left out, so reports of one service on several interfaces match the
// same entry.
bool sameService(const NetService &service, const QMRbonjourServiceInstance &instance)
{
    return service.name() == instance.name && service.type() == instance.type && service.domain() == instance.domain;
}

} // namespace

QMRbonjourObserver::QMRbonjourObserver(std::unique_ptr<QMRbonjourBackend> backend)
    : m_backend(std::move(backend))
{
    m_backend->setListener(this);
}

QMRbonjourObserver::~QMRbonjourObserver()
{
    // The backend holds only a raw pointer, so it is cleared before the observer goes away.
    m_backend->setListener(nullptr);
}

QMRbonjourObserver *QMRbonjourObserver::sharedObserver()
{
    static QMutex lock;
    static QMRbonjourObserver *instance = nullptr;
    QMutexLocker locker(&lock);
    if (!instance) {
        instance = new QMRbonjourObserver(std::make_unique<QMRavahiBackend>());
        if (QCoreApplication::instance())
            instance->moveToThread(QCoreApplication::instance()->thread());
    }
    return instance;
}

std::unique_ptr<QMRbonjourObserver> QMRbonjourObserver::createWithBackend(std::unique_ptr<QMRbonjourBackend> backend)
{
    return std::unique_ptr<QMRbonjourObserver>(new QMRbonjourObserver(std::move(backend)));
}

void QMRbonjourObserver::setServiceName(const std::optional<QString> &serviceName)
{
    // Returns early only when both names are set and equal. Two nullopt calls in a row fall
    // through: browsing is stopped again, nothing is dropped and nothing is posted.
    if (m_serviceName && serviceName && *m_serviceName == *serviceName)
        return;
    m_serviceName = serviceName;
    // Stopped before dropping, so no report for the old type can refill the list.
    m_backend->stopBrowsing();
    // The stopped search reports nothing more, so what it found would stay listed (and could be
    // imported from under a preset of another type).
    if (dropAll())
        postRemoved();
    if (m_serviceName)
        m_backend->browse(*m_serviceName);
}

QList<NetServicePtr> QMRbonjourObserver::netServices() const
{
    QList<NetServicePtr> services;
    services.reserve(qsizetype(m_entries.size()));
    for (const Entry &entry : m_entries)
        services.append(entry.service);
    return services;
}

std::vector<QMRbonjourObserver::Entry>::iterator QMRbonjourObserver::find(const QMRbonjourServiceInstance &instance)
{
    return std::find_if(
        m_entries.begin(), m_entries.end(), [&](const Entry &entry) { return sameService(*entry.service, instance); });
}

void QMRbonjourObserver::drop(std::vector<Entry>::iterator it)
{
    // Only an entry still resolving has a backend request to cancel, and it was made with the
    // stored report.
    if (it->timer) {
        m_backend->cancelResolve(it->resolving);
        releaseTimer(it->timer);
    }
    m_entries.erase(it);
}

// Reports whether anything went, so the caller posts one "removed" notification for the whole
// list.
bool QMRbonjourObserver::dropAll()
{
    if (m_entries.empty())
        return false;
    while (!m_entries.empty())
        drop(m_entries.begin());
    return true;
}

void QMRbonjourObserver::backendFoundService(const QMRbonjourServiceInstance &instance)
{
    const QPair<int, int> where(instance.interfaceIndex, instance.protocol);
    if (auto it = find(instance); it != m_entries.end()) {
        // A repeated report of the same pair adds nothing.
        if (!it->instances.contains(where))
            it->instances.append(where);
        return;
    }

    Entry entry;
    // Listed and announced before any address is known.
    entry.service = std::make_shared<NetService>(instance.name, instance.type, instance.domain);
    entry.instances.append(where);
    entry.resolving = instance;
    entry.timer = new QTimer(this);
    entry.timer->setSingleShot(true);
    // Keyed by the service pointer, not an iterator or index: the vector's iterators do not
    // survive push_back or erase, but the shared NetService stays put.
    const NetService *key = entry.service.get();
    // If the entry was already dropped, the time-out does nothing. With this as the context, the
    // connection ends with the observer.
    connect(entry.timer, &QTimer::timeout, this, [this, key] {
        auto it = std::find_if(
            m_entries.begin(), m_entries.end(), [key](const Entry &e) { return e.service.get() == key; });
        if (it == m_entries.end())
            return;
        drop(it);
        postRemoved();
    });
    entry.timer->start(kResolveTimeoutMs);
    // The answer comes on a later turn of the event loop, so the entry is already in the list when
    // it arrives.
    m_backend->resolve(instance);
    m_entries.push_back(std::move(entry));
    postAdded();
}

void QMRbonjourObserver::backendRemovedService(const QMRbonjourServiceInstance &instance)
{
    auto it = find(instance);
    if (it == m_entries.end())
        return;
    // The entry stays while any other interface or protocol still reports it.
    it->instances.removeAll(QPair<int, int>(instance.interfaceIndex, instance.protocol));
    if (!it->instances.isEmpty())
        return;
    drop(it);
    postRemoved();
}

void QMRbonjourObserver::backendResolvedService(
    const QMRbonjourServiceInstance &instance, const QString &hostName, int port, const QList<QByteArray> &addresses)
{
    auto it = find(instance);
    // An entry whose timer is already released (resolved or timed out) ignores further answers.
    if (it == m_entries.end() || !it->timer)
        return;
    // No notification follows: the entry was announced when found, and only its details change
    // here.
    releaseTimer(it->timer);
    it->service->setHostName(hostName);
    it->service->setPort(port);
    it->service->setAddresses(addresses);
}

void QMRbonjourObserver::backendFailedToResolveService(const QMRbonjourServiceInstance &instance)
{
    auto it = find(instance);
    if (it == m_entries.end() || !it->timer)
        return;
    releaseTimer(it->timer);
    // Erased directly rather than through drop, because the failed resolve has nothing left to
    // cancel.
    m_entries.erase(it);
    postRemoved();
}

void QMRbonjourObserver::backendLostDaemon()
{
    // The backend's resolvers went with the daemon; nothing is left to cancel.
    for (Entry &entry : m_entries) {
        releaseTimer(entry.timer);
    }
    if (!m_entries.empty()) {
        m_entries.clear();
        postRemoved();
    }
}

void QMRbonjourObserver::backendDiscoveryAvailabilityChanged(bool available)
{
    // Only changes are posted; the flag starts at true.
    if (m_discoveryAvailable == available)
        return;
    m_discoveryAvailable = available;
    NotificationCenter::defaultCenter().post(QMRbonjourObserverAvailabilityChangedNotification, this);
}

void QMRbonjourObserver::postAdded()
{
    NotificationCenter::defaultCenter().post(QMRbonjourObserverServiceAddedNotification, this);
}

void QMRbonjourObserver::postRemoved()
{
    NotificationCenter::defaultCenter().post(QMRbonjourObserverServiceRemovedNotification, this);
}
