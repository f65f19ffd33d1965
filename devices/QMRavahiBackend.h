#pragma once

#include "devices/QMRbonjourBackend.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;
class AvahiQtPoll;

// Browsing and resolving through the system's Avahi daemon (libavahi-client on our Qt poll
// adapter). The client is made at the first search and does not fail when the daemon is missing: it
// waits for it, and tells the listener that discovery is not available meanwhile. Without a system
// bus no client can be made: discovery is not available, and each new search tries again. The browser is made when the
// daemon is running, and made again after the daemon restarts (which ends every browser and resolver). Reports reach
// the listener on the next turn of the event loop. Main thread only.
class QMRavahiBackend : public QObject, public QMRbonjourBackend
{
    Q_OBJECT

public:
    QMRavahiBackend();
    ~QMRavahiBackend() override;

    void setListener(QMRbonjourBackendListener *listener) override { m_listener = listener; }
    void browse(const QString &type) override;
    void stopBrowsing() override;
    void resolve(const QMRbonjourServiceInstance &instance) override;
    void cancelResolve(const QMRbonjourServiceInstance &instance) override;

private:
    friend struct QMRavahiCallbacks;

    static QString keyOf(const QMRbonjourServiceInstance &instance);

    void connectClient();
    void clientStateChanged(AvahiClient *client, int state);
    void startBrowser(AvahiClient *client);
    void forgetLookups();
    void setAvailable(bool available);
    void resolverFinished(AvahiServiceResolver *resolver, bool found, const QMRbonjourServiceInstance &instance,
        const QString &hostName, int port, const QList<QByteArray> &addresses);

    QMRbonjourBackendListener *m_listener = nullptr;
    AvahiQtPoll *m_poll = nullptr;
    AvahiClient *m_client = nullptr;
    bool m_running = false;
    bool m_loggedUnavailable = false;
    bool m_available = true;
    bool m_reportedAvailable = true;
    bool m_availabilityReportPending = false;
    std::optional<QString> m_type;
    AvahiServiceBrowser *m_browser = nullptr;
    QHash<QString, AvahiServiceResolver *> m_resolvers;
};
