/*
 * Drives network service discovery through libavahi-client on the event loop of its AvahiQtPoll.
 * browse() connects a client if there is none, and starts a single service browser once the client
 * reports a running daemon. resolve() starts one resolver per instance and keeps it in m_resolvers
 * under a key made of name, type and domain. QMRavahiCallbacks turns Avahi's C callbacks into
 * calls on the backend, which passes found, removed and resolved services on to m_listener.
 * Availability and resolve failures that arise inside a call are reported on a later event-loop
 * turn.
 */
#include "devices/QMRavahiBackend.h"

#include "devices/AvahiQtPoll.h"
#include "platform/RunLoop.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// Avahi may hand over null strings; they become empty.
QString text(const char *value)
{
    return QString::fromUtf8(value ? value : "");
}

// Returns a raw sockaddr_in or sockaddr_in6 with the port in network order; any other protocol
// gives an empty array, which the resolver callback drops.
QByteArray socketAddress(const AvahiAddress &address, int interfaceIndex, uint16_t port)
{
    if (address.proto == AVAHI_PROTO_INET) {
        sockaddr_in in {};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = address.data.ipv4.address;
        return QByteArray(reinterpret_cast<const char *>(&in), sizeof in);
    }
    if (address.proto == AVAHI_PROTO_INET6) {
        sockaddr_in6 in6 {};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(in6.sin6_addr.s6_addr, address.data.ipv6.address, sizeof in6.sin6_addr.s6_addr);
        // The interface index becomes the IPv6 scope id; a non-positive index such as
        // AVAHI_IF_UNSPEC leaves it zero.
        in6.sin6_scope_id = interfaceIndex > 0 ? uint32_t(interfaceIndex) : 0;
        return QByteArray(reinterpret_cast<const char *>(&in6), sizeof in6);
    }
    return {};
}

} // namespace

// The C callbacks of libavahi-client, with the types it expects.
struct QMRavahiCallbacks
{
    static void client(AvahiClient *client, AvahiClientState state, void *userdata)
    {
        static_cast<QMRavahiBackend *>(userdata)->clientStateChanged(client, state);
    }

    static void browser(AvahiServiceBrowser *, AvahiIfIndex interfaceIndex, AvahiProtocol protocol,
        AvahiBrowserEvent event, const char *name, const char *type, const char *domain, AvahiLookupResultFlags,
        void *userdata)
    {
        auto *self = static_cast<QMRavahiBackend *>(userdata);
        const QMRbonjourServiceInstance instance {interfaceIndex, protocol, text(name), text(type), text(domain)};
        switch (event) {
        case AVAHI_BROWSER_NEW:
            if (self->m_listener)
                self->m_listener->backendFoundService(instance);
            break;
        case AVAHI_BROWSER_REMOVE:
            if (self->m_listener)
                self->m_listener->backendRemovedService(instance);
            break;
        case AVAHI_BROWSER_FAILURE:
            SystemLog::log(stringWithFormat(
                QStringLiteral("Network-service browser failed (error = %d)"), {avahi_client_errno(self->m_client)}));
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    static void resolver(AvahiServiceResolver *resolver, AvahiIfIndex interfaceIndex, AvahiProtocol protocol,
        AvahiResolverEvent event, const char *name, const char *type, const char *domain, const char *hostName,
        const AvahiAddress *address, uint16_t port, AvahiStringList *, AvahiLookupResultFlags, void *userdata)
    {
        auto *self = static_cast<QMRavahiBackend *>(userdata);
        const QMRbonjourServiceInstance instance {interfaceIndex, protocol, text(name), text(type), text(domain)};
        QList<QByteArray> addresses;
        // A failed lookup also reaches resolverFinished, with no addresses, so the resolver is
        // freed and the listener told.
        const bool found = event == AVAHI_RESOLVER_FOUND;
        if (found && address) {
            const QByteArray bytes = socketAddress(*address, interfaceIndex, port);
            if (!bytes.isEmpty())
                addresses.append(bytes);
        }
        self->resolverFinished(resolver, found, instance, text(hostName), port, addresses);
    }
};

QMRavahiBackend::QMRavahiBackend()
    : m_poll(new AvahiQtPoll(this))
{
}

QMRavahiBackend::~QMRavahiBackend()
{
    // Cleared first, so nothing done during teardown reaches the listener; the lookup pointers are
    // dropped rather than freed one by one.
    m_listener = nullptr;
    forgetLookups();
    if (m_client)
        avahi_client_free(m_client); // frees its browsers and resolvers
}

QString QMRavahiBackend::keyOf(const QMRbonjourServiceInstance &instance)
{
    // QChar(0) separates the parts, so distinct name, type and domain triples give distinct keys,
    // and resolverFinished splits on it to recover them.
    return instance.name + QChar(0) + instance.type + QChar(0) + instance.domain;
}

void QMRavahiBackend::connectClient()
{
    int error = 0;
    // Stays false until the client callback reports a registering, running or collision state.
    m_running = false;
    m_client = avahi_client_new(m_poll->poll(), AVAHI_CLIENT_NO_FAIL, QMRavahiCallbacks::client, this, &error);
    if (m_client)
        return;
    // Without a system bus there is no daemon to wait for; the next search tries again.
    setAvailable(false);
    // Logged once, until a running state clears the flag.
    if (!m_loggedUnavailable) {
        m_loggedUnavailable = true;
        SystemLog::log(stringWithFormat(
            QStringLiteral(
                "Network discovery is not available: failed to connect to the Avahi daemon: %@ (error = %d)"),
            {text(avahi_strerror(error)), error}));
    }
}

void QMRavahiBackend::setAvailable(bool available)
{
    // Only the latest value counts: with true last reported, a false then a true in the same turn
    // produce no report at all.
    m_available = available;
    if (m_availabilityReportPending)
        return;
    // Told from the event loop, never from inside a call into the backend or into libavahi.
    m_availabilityReportPending = true;
    RunLoop::nextTurn(this, [this] {
        m_availabilityReportPending = false;
        if (m_available == m_reportedAvailable)
            return;
        m_reportedAvailable = m_available;
        if (m_listener)
            m_listener->backendDiscoveryAvailabilityChanged(m_available);
    });
}

void QMRavahiBackend::clientStateChanged(AvahiClient *client, int state)
{
    switch (state) {
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_RUNNING:
    case AVAHI_CLIENT_S_COLLISION:
        m_running = true;
        m_loggedUnavailable = false;
        setAvailable(true);
        // Starts a browser that browse() asked for while the daemon was not yet running.
        if (!m_browser && m_type)
            startBrowser(client);
        break;
    case AVAHI_CLIENT_CONNECTING:
        m_running = false;
        setAvailable(false);
        if (!m_loggedUnavailable) {
            m_loggedUnavailable = true;
            SystemLog::log(QStringLiteral("Network discovery is not available: the Avahi daemon is not running; "
                                          "network services are found once it starts"));
        }
        break;
    case AVAHI_CLIENT_FAILURE: {
        m_running = false;
        setAvailable(false);
        const int error = avahi_client_errno(client);
        // Browsers and resolvers died with the connection; the client frees them.
        forgetLookups();
        if (m_listener)
            m_listener->backendLostDaemon();
        // The client is freed on the next turn, outside Avahi's own callback, and only if m_client
        // is still this client.
        RunLoop::nextTurn(this, [this, client, error] {
            if (m_client != client)
                return;
            avahi_client_free(m_client);
            m_client = nullptr;
            // Only a lost connection reconnects at once; after any other error m_client stays null
            // until the next browse() connects again.
            if (error == AVAHI_ERR_DISCONNECTED) {
                m_loggedUnavailable = false;
                connectClient();
            } else {
                // Searches made from now on try to connect again.
                SystemLog::log(stringWithFormat(
                    QStringLiteral("Network discovery is not available: the Avahi client failed: %@ (error = %d)"),
                    {text(avahi_strerror(error)), error}));
            }
        });
        break;
    }
    default:
        break;
    }
}

void QMRavahiBackend::startBrowser(AvahiClient *client)
{
    // The UTF-8 copy stays alive for the whole call that reads it.
    const QByteArray type = m_type->toUtf8();
    m_browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.constData(), nullptr,
        AvahiLookupFlags(0), QMRavahiCallbacks::browser, this);
    if (!m_browser)
        SystemLog::log(stringWithFormat(
            QStringLiteral("Failed to browse for network services (error = %d)"), {avahi_client_errno(client)}));
}

void QMRavahiBackend::forgetLookups()
{
    m_browser = nullptr;
    m_resolvers.clear();
}

void QMRavahiBackend::browse(const QString &type)
{
    // Replaces any earlier search; the type is set afterwards because stopBrowsing clears it.
    stopBrowsing();
    m_type = type;
    if (!m_client) {
        connectClient(); // starts the browser from its callback once the daemon runs
        return;
    }
    // When not running, clientStateChanged starts the browser later.
    if (m_running)
        startBrowser(m_client);
}

void QMRavahiBackend::stopBrowsing()
{
    m_type.reset();
    if (m_browser) {
        avahi_service_browser_free(m_browser);
        m_browser = nullptr;
    }
}

void QMRavahiBackend::resolve(const QMRbonjourServiceInstance &instance)
{
    // A second resolve of the same instance replaces the first.
    cancelResolve(instance);
    AvahiServiceResolver *resolver = nullptr;
    if (m_client && m_running) {
        const QByteArray name = instance.name.toUtf8();
        const QByteArray type = instance.type.toUtf8();
        const QByteArray domain = instance.domain.toUtf8();
        resolver = avahi_service_resolver_new(m_client, instance.interfaceIndex, instance.protocol, name.constData(),
            type.constData(), domain.constData(), AVAHI_PROTO_INET, AvahiLookupFlags(0), QMRavahiCallbacks::resolver,
            this);
    }
    // The failure is reported on a later turn, so the caller never hears of it from inside
    // resolve().
    if (!resolver) {
        RunLoop::nextTurn(this, [this, instance] {
            if (m_listener)
                m_listener->backendFailedToResolveService(instance);
        });
        return;
    }
    m_resolvers.insert(keyOf(instance), resolver);
}

void QMRavahiBackend::cancelResolve(const QMRbonjourServiceInstance &instance)
{
    // take() removes the entry and returns null when there is none.
    if (AvahiServiceResolver *resolver = m_resolvers.take(keyOf(instance)))
        avahi_service_resolver_free(resolver);
}

void QMRavahiBackend::resolverFinished(AvahiServiceResolver *resolver, bool found,
    const QMRbonjourServiceInstance &reported, const QString &hostName, int port, const QList<QByteArray> &addresses)
{
    // The request is known by its resolver; the name it reports may be spelled otherwise.
    const QString key = m_resolvers.key(resolver);
    // A resolver that is not in the map is freed and not reported.
    if (key.isNull()) {
        avahi_service_resolver_free(resolver);
        return;
    }
    // The entry is removed before the listener is called, so a listener that resolves the same
    // instance again starts fresh.
    m_resolvers.remove(key);
    avahi_service_resolver_free(resolver);
    const QStringList parts = key.split(QChar(0));
    QMRbonjourServiceInstance instance = reported;
    // The requested name, type and domain replace the reported ones; interface and protocol stay
    // as reported.
    instance.name = parts.value(0);
    instance.type = parts.value(1);
    instance.domain = parts.value(2);
    if (!m_listener)
        return;
    if (found)
        m_listener->backendResolvedService(instance, hostName, port, addresses);
    else
        m_listener->backendFailedToResolveService(instance);
}
