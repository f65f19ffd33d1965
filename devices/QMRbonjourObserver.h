#pragma once

#include "devices/QMRbonjourBackend.h"
#include "platform/NetService.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QTimer;

inline const QString QMRbonjourObserverServiceAddedNotification
    = QStringLiteral("QMRbonjourObserverServiceAddedNotification");
inline const QString QMRbonjourObserverServiceRemovedNotification
    = QStringLiteral("QMRbonjourObserverServiceRemovedNotification");
// Network discovery became available or unavailable (discoveryAvailable()).
inline const QString QMRbonjourObserverAvailabilityChangedNotification
    = QStringLiteral("QMRbonjourObserverAvailabilityChangedNotification");

// The live list of advertised network services of one type. Nothing is browsed until a type is
// named; a service found is listed and announced at once and resolved (IPv4) with a 5-second
// time-out; one that fails or times out is dropped again. A service reported on several interfaces
// or protocols is one entry, removed when its last report goes. Notifications go through the default
// NotificationCenter with the observer as the object and no user information. Main thread only.
class QMRbonjourObserver : public QObject, private QMRbonjourBackendListener
{
    Q_OBJECT

public:
    static constexpr int kResolveTimeoutMs = 5000;

    // The single instance, browsing through the system's Avahi daemon.
    static QMRbonjourObserver *sharedObserver();
    // An observer over another backend (tests); the shared instance is not affected.
    static std::unique_ptr<QMRbonjourObserver> createWithBackend(std::unique_ptr<QMRbonjourBackend> backend);

    ~QMRbonjourObserver() override;

    std::optional<QString> serviceName() const { return m_serviceName; }
    // Browses for the type. The same type again changes nothing; another type (or none) ends the
    // search and drops the services found for the previous type with one "removed" notification.
    void setServiceName(const std::optional<QString> &serviceName);

    // The services listed now, in no particular order.
    QList<NetServicePtr> netServices() const;

    // False while no service can be found at all (no daemon to ask); the reason is in the system
    // log. True until the first search tells otherwise.
    bool discoveryAvailable() const { return m_discoveryAvailable; }

private:
    struct Entry
    {
        NetServicePtr service;
        QList<QPair<int, int>> instances; // interface index, protocol
        QMRbonjourServiceInstance resolving;
        QTimer *timer = nullptr; // while resolving
    };

    explicit QMRbonjourObserver(std::unique_ptr<QMRbonjourBackend> backend);

    void backendFoundService(const QMRbonjourServiceInstance &instance) override;
    void backendRemovedService(const QMRbonjourServiceInstance &instance) override;
    void backendResolvedService(const QMRbonjourServiceInstance &instance, const QString &hostName, int port,
        const QList<QByteArray> &addresses) override;
    void backendFailedToResolveService(const QMRbonjourServiceInstance &instance) override;
    void backendLostDaemon() override;
    void backendDiscoveryAvailabilityChanged(bool available) override;

    std::vector<Entry>::iterator find(const QMRbonjourServiceInstance &instance);
    void drop(std::vector<Entry>::iterator it);
    bool dropAll();
    void postAdded();
    void postRemoved();

    std::unique_ptr<QMRbonjourBackend> m_backend;
    std::optional<QString> m_serviceName;
    std::vector<Entry> m_entries;
    bool m_discoveryAvailable = true;
};
