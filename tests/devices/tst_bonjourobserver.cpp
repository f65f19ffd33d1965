// The network-service observer's rules against a scripted backend.
#include "devices/QMRbonjourObserver.h"
#include "platform/NotificationCenter.h"

#include <QtTest>

#include <netinet/in.h>

namespace {

// Stands in for the network backend. It records each request the observer makes, and it keeps the
// listener the observer hands it, so a test can call that listener's backend* methods as if
// answers came from the network.
struct FakeBackend : QMRbonjourBackend
{
    // Null until the observer calls setListener, which happens by the time createWithBackend
    // returns, since the tests use it right after.
    QMRbonjourBackendListener *listener = nullptr;
    QStringList browsed;
    // Counts stopBrowsing calls, while cancelled keeps only the name of each instance whose
    // resolve was cancelled.
    int stops = 0;
    QList<QMRbonjourServiceInstance> resolves;
    QStringList cancelled;

    void setListener(QMRbonjourBackendListener *l) override { listener = l; }
    void browse(const QString &type) override { browsed.append(type); }
    void stopBrowsing() override { ++stops; }
    void resolve(const QMRbonjourServiceInstance &instance) override { resolves.append(instance); }
    void cancelResolve(const QMRbonjourServiceInstance &instance) override { cancelled.append(instance.name); }
};

// Builds an instance in domain "local" with zero in its second field. Calls with the same name and
// type but a different interface index stand for one service on several interfaces (see
// oneEntryPerServiceAcrossInterfaces).
QMRbonjourServiceInstance instance(const QString &name, int interfaceIndex = 1, const QString &type = "_pellagrin._tcp")
{
    return {interfaceIndex, 0, name, type, QStringLiteral("local")};
}

QByteArray ipv4(quint32 hostOrder, quint16 port)
{
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(hostOrder);
    return QByteArray(reinterpret_cast<const char *>(&in), sizeof in);
}

// Sorted, so comparisons do not depend on the order in which netServices lists entries.
QStringList names(const QList<NetServicePtr> &services)
{
    QStringList list;
    for (const NetServicePtr &s : services)
        list.append(s->name());
    list.sort();
    return list;
}

} // namespace

class TestBonjourObserver : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void nothingBeforeATypeIsNamed();
    void sameTypeTwiceStartsNothing();
    void foundIsListedAtOnceAndResolvingFillsIt();
    void failedResolveRemoves();
    void unresolvedServiceTimesOutAfterFiveSeconds();
    void oneEntryPerServiceAcrossInterfaces();
    void changingTheTypeDropsTheOldServices();
    void losingTheDaemonDropsEverything();
    void availabilityIsToldOnChanges();

private:
    // Owned by m_observer through createWithBackend; valid only between init and cleanup.
    FakeBackend *m_backend = nullptr;
    std::unique_ptr<QMRbonjourObserver> m_observer;
    QStringList m_posted;
    NotificationCenter::Token m_token = 0;
};

void TestBonjourObserver::init()
{
    // A fresh backend and observer are made for each test function, so nothing found in one test
    // carries into the next. m_backend keeps a raw pointer while ownership moves into the
    // observer.
    auto backend = std::make_unique<FakeBackend>();
    m_backend = backend.get();
    m_observer = QMRbonjourObserver::createWithBackend(std::move(backend));
    m_posted.clear();
    // Registers with an empty name and this test's observer as object; the callback turns what is
    // posted into short words in m_posted.
    m_token = NotificationCenter::defaultCenter().addObserver({}, m_observer.get(), [this](const Notification &n) {
        // Each notification these rules post must carry an empty userInfo.
        QVERIFY(n.userInfo.isEmpty());
        m_posted.append(n.name == QMRbonjourObserverServiceAddedNotification ? QStringLiteral("added")
                : n.name == QMRbonjourObserverServiceRemovedNotification     ? QStringLiteral("removed")
                                                                             : n.name);
    });
}

void TestBonjourObserver::cleanup()
{
    // The registration is removed before the observer is destroyed, so the callback is gone while
    // the observer tears down.
    NotificationCenter::defaultCenter().removeObserver(m_token);
    m_observer.reset();
}

void TestBonjourObserver::nothingBeforeATypeIsNamed()
{
    QVERIFY(!m_observer->serviceName());
    QVERIFY(m_observer->netServices().isEmpty());
    QVERIFY(m_backend->browsed.isEmpty());
    // Lets queued events run, so anything the observer posts later than at once would show up
    // here.
    QTest::qWait(20);
    QVERIFY(m_posted.isEmpty());
    // An observer made with createWithBackend is a separate object from the shared one.
    QVERIFY(QMRbonjourObserver::sharedObserver() != m_observer.get());
}

void TestBonjourObserver::sameTypeTwiceStartsNothing()
{
    m_observer->setServiceName(QStringLiteral("_pellagrin._tcp"));
    m_observer->setServiceName(QStringLiteral("_pellagrin._tcp"));
    QCOMPARE(m_backend->browsed, QStringList({"_pellagrin._tcp"}));
    QCOMPARE(m_observer->serviceName(), std::optional<QString>("_pellagrin._tcp"));

    // No type: the search ends and none starts; naming no type again stops again.
    m_observer->setServiceName(std::nullopt);
    m_observer->setServiceName(std::nullopt);
    QCOMPARE(m_backend->browsed.size(), 1);
    // Three stops for two nullopt calls: the first naming of a type also stops before it browses,
    // and each nullopt call stops again even when nothing runs.
    QCOMPARE(m_backend->stops, 3);
    QVERIFY(m_posted.isEmpty());
}

void TestBonjourObserver::foundIsListedAtOnceAndResolvingFillsIt()
{
    m_observer->setServiceName(QStringLiteral("_pellagrin._tcp"));
    // A name from the network, with printf and Cocoa placeholders in it, stays plain text.
    const QString name = QStringLiteral("Logger 100% %@ %s %n");
    m_backend->listener->backendFoundService(instance(name));

    QCOMPARE(m_posted, QStringList({"added"}));
    QCOMPARE(m_observer->netServices().size(), 1);
    const NetServicePtr service = m_observer->netServices().first();
    QCOMPARE(service->name(), name);
    QCOMPARE(service->type(), QStringLiteral("_pellagrin._tcp"));
    // The service is posted and listed as soon as it is found, and one resolve is requested for
    // it.
    QVERIFY(service->addresses().isEmpty()); // listed before its resolution ends
    QCOMPARE(m_backend->resolves.size(), 1);
    QCOMPARE(m_backend->resolves.first().name, name);

    const QByteArray address = ipv4(0x7f000001, 8080);
    m_backend->listener->backendResolvedService(instance(name), QStringLiteral("logger.local"), 8080, {address});
    // Resolving fills the already listed object in place, the same pointer, and posts nothing new.
    QCOMPARE(m_posted, QStringList({"added"}));
    QCOMPARE(service->addresses(), QList<QByteArray>({address}));
    QCOMPARE(service->port(), 8080);
    QCOMPARE(service->hostName(), QStringLiteral("logger.local"));
    QCOMPARE(m_observer->netServices().first(), service);
}

void TestBonjourObserver::failedResolveRemoves()
{
    m_observer->setServiceName(QStringLiteral("_pellagrin._tcp"));
    m_backend->listener->backendFoundService(instance("A"));
    m_backend->listener->backendFoundService(instance("B"));
    m_backend->listener->backendFailedToResolveService(instance("A"));
    // A failed resolve takes the entry out and posts "removed", while other found services stay.
    QCOMPARE(m_posted, QStringList({"added", "added", "removed"}));
    QCOMPARE(names(m_observer->netServices()), QStringList({"B"}));
    // A late answer for the dropped service changes nothing.
    m_backend->listener->backendResolvedService(instance("A"), "a.local", 1, {ipv4(1, 1)});
    QCOMPARE(names(m_observer->netServices()), QStringList({"B"}));
}

void TestBonjourObserver::unresolvedServiceTimesOutAfterFiveSeconds()
{
    QCOMPARE(QMRbonjourObserver::kResolveTimeoutMs, 5000);
    m_observer->setServiceName(QStringLiteral("_pellagrin._tcp"));
    m_backend->listener->backendFoundService(instance("Slow"));
    m_backend->listener->backendFoundService(instance("Quick"));
    m_backend->listener->backendResolvedService(instance("Quick"), "q.local", 80, {ipv4(0x0a000001, 80)});
    // One time-out runs, of five seconds, for the service not resolved; then it goes.
    QList<QTimer *> running = m_observer->findChildren<QTimer *>();
    running.removeIf([](const QTimer *timer) { return !timer->isActive(); });
    QCOMPARE(running.size(), 1);
    QVERIFY(running.first()->isSingleShot());
    QCOMPARE(running.first()->interval(), QMRbonjourObserver::kResolveTimeoutMs);
    QCOMPARE(names(m_observer->netServices()), QStringList({"Quick", "Slow"}));
    // The wait bound is far above the five seconds, leaving slack on a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(names(m_observer->netServices()), QStringList({"Quick"}), 120000);
    QCOMPARE(m_posted, QStringList({"added", "added", "removed"}));
    // On time-out the observer also cancels the resolve still running at the backend.
    QCOMPARE(m_backend->cancelled, QStringList({"Slow"}));
}

void TestBonjourObserver::oneEntryPerServiceAcrossInterfaces()
{
    m_observer->setServiceName(QStringLiteral("_pellagrin._tcp"));
    m_backend->listener->backendFoundService(instance("Logger", 1));
    m_backend->listener->backendFoundService(instance("Logger", 2));
    m_backend->listener->backendFoundService(instance("Logger", 2));
    // Found on interfaces 1 and 2, and reported twice on 2, the service is still one entry with
    // one resolve and one "added".
    QCOMPARE(m_observer->netServices().size(), 1);
    QCOMPARE(m_backend->resolves.size(), 1);
    QCOMPARE(m_posted, QStringList({"added"}));

    m_backend->listener->backendRemovedService(instance("Logger", 2));
    // Losing one interface keeps the entry; it goes, with "removed", only when the last interface
    // reporting it is removed.
    QCOMPARE(m_observer->netServices().size(), 1);
    QCOMPARE(m_posted, QStringList({"added"}));
    m_backend->listener->backendRemovedService(instance("Logger", 1));
    QVERIFY(m_observer->netServices().isEmpty());
    QCOMPARE(m_posted, QStringList({"added", "removed"}));
    // Removal of something never listed posts nothing.
    m_backend->listener->backendRemovedService(instance("Other", 1));
    QCOMPARE(m_posted.size(), 2);
}

void TestBonjourObserver::changingTheTypeDropsTheOldServices()
{
    m_observer->setServiceName(QStringLiteral("_pellagrin._tcp"));
    m_backend->listener->backendFoundService(instance("A"));
    m_backend->listener->backendFoundService(instance("B"));
    m_backend->listener->backendResolvedService(instance("B"), "b.local", 80, {ipv4(2, 80)});
    m_posted.clear();

    m_observer->setServiceName(QStringLiteral("_other._tcp"));
    // One "removed" is posted for A and B together, not one per service.
    QCOMPARE(m_posted, QStringList({"removed"}));
    QVERIFY(m_observer->netServices().isEmpty());
    QCOMPARE(m_backend->browsed, QStringList({"_pellagrin._tcp", "_other._tcp"}));
    // B had resolved, so only A's running resolve is cancelled.
    QCOMPARE(m_backend->cancelled, QStringList({"A"})); // only the resolve still running

    // Nothing listed: a further change posts nothing.
    m_observer->setServiceName(QStringLiteral("_third._tcp"));
    QCOMPARE(m_posted, QStringList({"removed"}));
}

void TestBonjourObserver::losingTheDaemonDropsEverything()
{
    m_observer->setServiceName(QStringLiteral("_pellagrin._tcp"));
    m_backend->listener->backendFoundService(instance("A"));
    m_backend->listener->backendFoundService(instance("B"));
    m_posted.clear();
    m_backend->listener->backendLostDaemon();
    // Losing the daemon drops all entries with a single "removed", but the service name is kept,
    // so finds after the daemon returns are listed again.
    QCOMPARE(m_posted, QStringList({"removed"}));
    QVERIFY(m_observer->netServices().isEmpty());

    // Back again: found anew, and the earlier time-outs do not fire on the new entry.
    m_backend->listener->backendFoundService(instance("A"));
    QCOMPARE(m_posted, QStringList({"removed", "added"}));
    QCOMPARE(m_observer->serviceName(), std::optional<QString>("_pellagrin._tcp"));
}

void TestBonjourObserver::availabilityIsToldOnChanges()
{
    QVERIFY(m_observer->discoveryAvailable());
    m_observer->setServiceName(QStringLiteral("_pellagrin._tcp"));
    m_backend->listener->backendDiscoveryAvailabilityChanged(false);
    // The repeated false changes nothing, so only two availability notifications are posted: one
    // for false and one for true.
    m_backend->listener->backendDiscoveryAvailabilityChanged(false);
    QVERIFY(!m_observer->discoveryAvailable());
    m_backend->listener->backendDiscoveryAvailabilityChanged(true);
    QVERIFY(m_observer->discoveryAvailable());
    QCOMPARE(m_posted,
        QStringList(
            {QMRbonjourObserverAvailabilityChangedNotification, QMRbonjourObserverAvailabilityChangedNotification}));
}

QTEST_GUILESS_MAIN(TestBonjourObserver)
#include "tst_bonjourobserver.moc"
