// The network-service observer against a real Avahi daemon. in-private-network.sh runs this program
// in its own network namespace with a private system bus and a daemon on loopback, so the services
// published here are the only ones there are.
#include "devices/QMRbonjourObserver.h"
#include "engine/GPSHelperDelegate.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSRunSettings.h"
#include "engine/helpers/GPSWiFiHelper.h"
#include "platform/NotificationCenter.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

namespace {

// Walks the observer's current list each time it is called, so tests can poll it inside QTRY
// macros; returns the first service with that exact name, or nullptr when none matches.
NetServicePtr findService(const QString &name)
{
    for (const NetServicePtr &service : QMRbonjourObserver::sharedObserver()->netServices()) {
        if (service->name() == name)
            return service;
    }
    return nullptr;
}

// Asks the daemon for its server state over the private system bus and waits up to 120 s for
// dbus-send; true only when the printed reply holds "int32 2", so a missing daemon or bus gives
// false.
bool daemonRunning()
{
    QProcess query;
    query.start(QStringLiteral("dbus-send"),
        {QStringLiteral("--system"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.Avahi"),
            QStringLiteral("/"), QStringLiteral("org.freedesktop.Avahi.Server.GetState")});
    query.waitForFinished(120000);
    return query.readAllStandardOutput().contains("int32 2");
}

// The body the loopback web server sends for every request; the download test compares the fetched
// file with it byte for byte.
const QByteArray kLog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<gpx version=\"1.0\" creator=\"namespace logger\"><wpt lat=\"47.5\" lon=\"8.25\">"
                        "<name>Gipfel</name></wpt></gpx>\n";

// Delegate that only records the outcome of a download, so the test can poll path and failed
// instead of waiting on a signal.
class DownloadRecorder : public GPSHelperDelegate
{
public:
    QString path;
    std::optional<QString> failure;
    // Kept apart from failure because a failure may come without a message, leaving failure as
    // nullopt.
    bool failed = false;
    void gpsHelperProgress(GPSHelper *, double) override { }
    void gpsHelperDidDownload(GPSHelper *, const QString &p) override { path = p; }
    void gpsHelperDidFail(GPSHelper *, const std::optional<QString> &message) override
    {
        failed = true;
        failure = message;
    }
};

} // namespace

// Qt Test runs these slots in declaration order and the later ones build on the earlier: the
// download uses the service the first slot resolved, the removal stops that publisher, and the
// restart publishes anew.
class TestAvahi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void publishedServiceIsFoundAndResolved();
    void wifiHelperDownloadsFromTheResolvedService();
    void stoppingThePublisherRemovesIt();
    void daemonRestartDropsAndFindsAgain();

private:
    void publish(const QString &name);
    void unpublish();

    // The logger's web server on loopback; its port is the one every published service advertises.
    QTcpServer m_server;
    QProcess *m_publisher = nullptr;
    // Set only by the restart test, for the daemon it starts in place of the one the launcher
    // script started.
    QProcess *m_daemon = nullptr;
    // Notification names in the order the observer posted them; tests clear it before the step
    // they check.
    QStringList m_posted;
    // The request line of each HTTP request, e.g. "GET /quelmar.gpx HTTP/1.1".
    QList<QByteArray> m_requests;
    NotificationCenter::Token m_token = 0;
};

void TestAvahi::initTestCase()
{
    const QString skip = qEnvironmentVariable("TRELVANE_AVAHI_SKIP");
    if (!skip.isEmpty())
        QSKIP(qPrintable(QStringLiteral("Avahi integration skipped: ") + skip));
    QVERIFY2(qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS"), "run through in-private-network.sh");
    QVERIFY(m_server.listen(QHostAddress::LocalHost));
    // The logger's web server: answers every request with its log.
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal may stand for several waiting sockets, so the loop takes them
        // all.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // Keeps the text before the first CRLF; with no CRLF, indexOf gives -1 and
                // left(-1) keeps the whole request.
                const QByteArray request = socket->readAll();
                m_requests.append(request.left(request.indexOf("\r\n")));
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/gpx+xml\r\nContent-Length: "
                    + QByteArray::number(kLog.size()) + "\r\nConnection: close\r\n\r\n" + kLog);
                socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    // Records the name of each notification received from the shared observer, so tests can
    // compare exact sequences.
    m_token = NotificationCenter::defaultCenter().addObserver(
        {}, QMRbonjourObserver::sharedObserver(), [this](const Notification &n) { m_posted.append(n.name); });
}

void TestAvahi::cleanupTestCase()
{
    // The publisher goes first, while the daemon it registered with is still running.
    unpublish();
    NotificationCenter::defaultCenter().removeObserver(m_token);
    if (m_daemon) {
        m_daemon->terminate();
        m_daemon->waitForFinished(120000);
        delete m_daemon;
    }
}

// Stops any earlier publisher, so at most one runs; waitForStarted proves only that avahi-publish
// started, so callers wait for the observer with QTRY.
void TestAvahi::publish(const QString &name)
{
    unpublish();
    m_publisher = new QProcess;
    m_publisher->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_publisher->start(QStringLiteral("avahi-publish"),
        {QStringLiteral("-s"), name, QStringLiteral("_pellagrin._tcp"), QString::number(m_server.serverPort())});
    QVERIFY(m_publisher->waitForStarted());
}

void TestAvahi::unpublish()
{
    if (!m_publisher)
        return;
    // The next test expects the service to disappear once this process has ended.
    m_publisher->terminate();
    m_publisher->waitForFinished(120000);
    delete m_publisher;
    m_publisher = nullptr;
}

void TestAvahi::publishedServiceIsFoundAndResolved()
{
    publish(QStringLiteral("Test Logger"));
    // The service is already being published when browsing for its type begins.
    QMRbonjourObserver::sharedObserver()->setServiceName(QStringLiteral("_pellagrin._tcp"));

    // Waits for the service to be both found and resolved, since a found service may still have no
    // addresses.
    QTRY_VERIFY_WITH_TIMEOUT(findService("Test Logger") && !findService("Test Logger")->addresses().isEmpty(), 120000);
    const NetServicePtr service = findService("Test Logger");
    // The private namespace makes this the only service of the type.
    QCOMPARE(QMRbonjourObserver::sharedObserver()->netServices().size(), 1);
    QCOMPARE(service->type(), QStringLiteral("_pellagrin._tcp"));
    QCOMPARE(service->port(), int(m_server.serverPort()));
    const QByteArray address = service->addresses().first();
    // Each address is raw socket-address bytes; a size of sockaddr_in shows an IPv4 address.
    QCOMPARE(address.size(), qsizetype(sizeof(sockaddr_in)));
    sockaddr_in in {};
    // Copied into an aligned struct rather than read through a cast of the byte array's data.
    memcpy(&in, address.constData(), sizeof in);
    QCOMPARE(in.sin_family, sa_family_t(AF_INET));
    QCOMPARE(ntohs(in.sin_port), m_server.serverPort());
    QCOMPARE(ntohl(in.sin_addr.s_addr), quint32(INADDR_LOOPBACK));
    // Exactly one added notification: no removal or availability change happened on the way.
    QCOMPARE(m_posted, QStringList({QMRbonjourObserverServiceAddedNotification}));
}

void TestAvahi::wifiHelperDownloadsFromTheResolvedService()
{
    // The whole Wi-Fi road on real parts: the service the daemon resolved, handed to the helper
    // registered for the Wi-Fi preset, fetched over HTTP from the address it advertises.
    registerGPSHelpers();
    const GPSHelperClass *helperClass = GPSHelperManager::helperClassWithName(QStringLiteral("pellagrin"));
    QVERIFY(helperClass && helperClass->makeDownloadHelper);
    // Depends on the first test: run alone, no service is found and this fails.
    const NetServicePtr service = findService("Test Logger");
    QVERIFY(service);
    std::unique_ptr<GPSHelper> helper = helperClass->makeDownloadHelper();
    DownloadRecorder recorder;
    helper->setDelegate(&recorder);
    const QVariantMap settings {
        {GPSRunSettingsDeviceKey, 2}, {GPSRunSettingsWifiServiceKey, QVariant::fromValue(service)}};
    QString message;
    // On refusal processProtocol returns false and fills message, which is then printed.
    QVERIFY2(
        helper->processProtocol(QStringLiteral("pellagrin"), std::nullopt, settings, &message), qPrintable(message));
    // Waits for either outcome, so a failure ends the wait early.
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.path.isEmpty() || recorder.failed, 120000);
    QVERIFY2(!recorder.failed, qPrintable(recorder.failure.value_or(QStringLiteral("(no message)"))));
    QCOMPARE(m_requests, QList<QByteArray>({"GET /quelmar.gpx HTTP/1.1"}));
    QFile file(recorder.path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), kLog);
}

void TestAvahi::stoppingThePublisherRemovesIt()
{
    QVERIFY(findService("Test Logger"));
    // Cleared so that only what the unpublish causes is compared.
    m_posted.clear();
    unpublish();
    QTRY_VERIFY_WITH_TIMEOUT(QMRbonjourObserver::sharedObserver()->netServices().isEmpty(), 120000);
    QCOMPARE(m_posted, QStringList({QMRbonjourObserverServiceRemovedNotification}));
}

void TestAvahi::daemonRestartDropsAndFindsAgain()
{
    // The previous test stopped the publisher, so the service is published again.
    publish(QStringLiteral("Test Logger"));
    QTRY_VERIFY_WITH_TIMEOUT(findService("Test Logger"), 120000);
    m_posted.clear();

    // The daemon goes: every service is dropped at once.
    QFile pidFile(qEnvironmentVariable("TRELVANE_AVAHI_PIDFILE"));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    // toInt gives 0 for unreadable text, which the next check rejects.
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    QVERIFY(pid > 0);
    QCOMPARE(kill(pid, SIGTERM), 0);
    // Signal 0 only tests whether the process exists; the wait ends once the daemon is gone.
    QTRY_VERIFY_WITH_TIMEOUT(kill(pid, 0) != 0, 120000);
    QTRY_VERIFY_WITH_TIMEOUT(QMRbonjourObserver::sharedObserver()->netServices().isEmpty(), 120000);
    // Without a daemon, discovery says it is not available (the screen shows that in the list).
    QTRY_VERIFY_WITH_TIMEOUT(!QMRbonjourObserver::sharedObserver()->discoveryAvailable(), 120000);
    // The removal is posted before the availability change.
    QCOMPARE(m_posted,
        QStringList({QMRbonjourObserverServiceRemovedNotification, QMRbonjourObserverAvailabilityChangedNotification}));
    // Its daemon is gone, so the old publisher is stopped before a new daemon comes.
    unpublish();

    // A new daemon: browsing starts again by itself.
    m_daemon = new QProcess;
    m_daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon->start(QStringLiteral("avahi-daemon"),
        {QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"), QStringLiteral("--no-rlimits"),
            QStringLiteral("-f"), qEnvironmentVariable("TRELVANE_AVAHI_CONF")});
    QVERIFY(m_daemon->waitForStarted());
    // Started is not ready: the bus is polled until the daemon answers with its state.
    QTRY_VERIFY_WITH_TIMEOUT(daemonRunning(), 120000);
    QTRY_VERIFY_WITH_TIMEOUT(QMRbonjourObserver::sharedObserver()->discoveryAvailable(), 120000);
    // A new name, so finding it shows that browsing resumed and not that a stale entry stayed.
    publish(QStringLiteral("Second Logger"));
    QTRY_VERIFY_WITH_TIMEOUT(
        findService("Second Logger") && !findService("Second Logger")->addresses().isEmpty(), 120000);
}

QTEST_GUILESS_MAIN(TestAvahi)
#include "tst_avahi.moc"
