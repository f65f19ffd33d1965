#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One report of an advertised service: the browsing daemon reports a service once per network
// interface and protocol.
struct QMRbonjourServiceInstance
{
    int interfaceIndex = -1;
    int protocol = -1;
    QString name;
    QString type;
    QString domain;
};

// What a browsing backend tells the network-service observer. Every call comes on the main thread
// from the event loop, never from inside a call into the backend.
class QMRbonjourBackendListener
{
public:
    virtual void backendFoundService(const QMRbonjourServiceInstance &instance) = 0;
    virtual void backendRemovedService(const QMRbonjourServiceInstance &instance) = 0;
    // addresses: raw socket-address structures (sockaddr_in, sockaddr_in6) with the port filled in.
    virtual void backendResolvedService(const QMRbonjourServiceInstance &instance, const QString &hostName, int port,
        const QList<QByteArray> &addresses)
        = 0;
    virtual void backendFailedToResolveService(const QMRbonjourServiceInstance &instance) = 0;
    // The daemon went away: every browser and resolver is gone. The backend browses again for the
    // last type once the daemon is back.
    virtual void backendLostDaemon() = 0;
    // Whether services can be looked for at all: false while there is no daemon to ask (none
    // running, or no system bus to reach it on), true again once there is. Told on changes only;
    // a backend is taken to be available until it says otherwise.
    virtual void backendDiscoveryAvailabilityChanged(bool available) = 0;

protected:
    ~QMRbonjourBackendListener() = default;
};

// Browsing and resolving of advertised services (Avahi in the application, a fake in tests).
class QMRbonjourBackend
{
public:
    virtual ~QMRbonjourBackend() = default;

    virtual void setListener(QMRbonjourBackendListener *listener) = 0;
    // Ends the current search, if any, and searches the default domains for the type.
    virtual void browse(const QString &type) = 0;
    virtual void stopBrowsing() = 0;
    // Looks up the IPv4 address, host and port of one instance; the answer comes later. A new
    // request for the same name, type and domain replaces the previous one.
    virtual void resolve(const QMRbonjourServiceInstance &instance) = 0;
    virtual void cancelResolve(const QMRbonjourServiceInstance &instance) = 0;
};
