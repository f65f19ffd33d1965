// The Wi-Fi download against HTTP servers on the loopback interface, and the IPv4 addresses of a
// resolved network service.

#include "engine/GPSHelperDelegate.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSRunSettings.h"
#include "engine/helpers/GPSWiFiHelper.h"
#include "platform/NetService.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "support/PrivateMountChild.h"
#include "utilities/NSNetServiceIpv4.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

// Packs an IPv4 socket address as raw bytes, the form a resolved service holds its addresses in;
// htons puts the port in network byte order.
QByteArray v4(const char *ip, quint16 port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return QByteArray(reinterpret_cast<const char *>(&a), sizeof a);
}

// The IPv6 counterpart of v4.
QByteArray v6(const char *ip, quint16 port)
{
    sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return QByteArray(reinterpret_cast<const char *>(&a), sizeof a);
}

// Builds a service with the given raw addresses; its name comes back in the helper's failure
// messages, as refusals shows.
NetServicePtr service(const QList<QByteArray> &addresses)
{
    auto s = std::make_shared<NetService>(
        QStringLiteral("Quelmar on desk"), QStringLiteral("_pellagrin._tcp."), QStringLiteral("local."));
    s->setAddresses(addresses);
    return s;
}

// Run settings with the service under the Wi-Fi key and device 2, as processProtocol expects them.
QVariantMap settingsWith(const NetServicePtr &s)
{
    return {{GPSRunSettingsWifiServiceKey, QVariant::fromValue(s)}, {GPSRunSettingsDeviceKey, 2}};
}

// Records every delegate call. results counts downloads and failures together, so tests wait for
// results == 1 and then check which of the two happened.
struct Recorder : GPSHelperDelegate
{
    QList<double> progress;
    std::optional<QString> downloaded;
    bool failed = false;
    std::optional<QString> failure;
    int results = 0;
    // Called after each value has been appended, so progress.constLast() inside it is the newest
    // value; cancelInTheMiddle cancels from here.
    std::function<void()> onProgress;

    void gpsHelperProgress(GPSHelper *, double value) override
    {
        progress.append(value);
        if (onProgress)
            onProgress();
    }
    void gpsHelperDidDownload(GPSHelper *, const QString &path) override
    {
        downloaded = path;
        ++results;
    }
    // message may be nullopt, which is a failure without a text; failures_data rows with an empty
    // message expect exactly that.
    void gpsHelperDidFail(GPSHelper *, const std::optional<QString> &message) override
    {
        failed = true;
        failure = message;
        ++results;
    }
};

// A small HTTP server: records each request's head and answers as respond says.
class Server : public QObject
{
public:
    using Respond = std::function<void(QTcpSocket *, const QByteArray &head)>;

    explicit Server(const char *address = "127.0.0.1")
    {
        // Port 0 is implied by QHostAddress alone, so the server takes a free port; tests read it
        // back with port().
        QVERIFY(m_server.listen(QHostAddress(QLatin1String(address))));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection, since one newConnection signal may stand for
            // several.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                // Each socket gets its own buffer, shared with its readyRead handler, so a head
                // that arrives in pieces is joined until the blank line.
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    // No blank line yet: wait for more bytes without recording anything.
                    if (end < 0)
                        return;
                    const QByteArray head = buffer->left(end);
                    // The head is taken without its terminator; whatever followed it is dropped,
                    // which is enough for bodiless GET requests.
                    buffer->clear();
                    // Recorded before answering, so a server with no respond still logs requests,
                    // as stalledServerTimesOut checks.
                    requests.append(head);
                    if (respond)
                        respond(socket, head);
                });
            }
        });
    }

    quint16 port() const { return m_server.serverPort(); }

    // How an answer ends once its pieces are written.
    enum class End { Close, KeepOpen, Reset };

    // Writes the head, then each piece a little apart, then ends as asked.
    static void answer(
        QTcpSocket *socket, const QByteArray &head, const QList<QByteArray> &pieces, int gapMs = 0, bool close = true)
    {
        // close selects Close or KeepOpen; Reset is only reachable through the overload below.
        answer(socket, head, pieces, gapMs, close ? End::Close : End::KeepOpen);
    }
    static void answer(QTcpSocket *socket, const QByteArray &head, const QList<QByteArray> &pieces, int gapMs, End end)
    {
        // Callers pass header lines that each end in CRLF; this adds the blank line, so ok() plus
        // this forms a complete head.
        socket->write(head + "\r\n");
        socket->flush();
        // The pending timer holds the next step; the step itself holds only a weak reference, so the
        // chain is freed once it has run.
        auto next = std::make_shared<std::function<void(int)>>();
        // If the socket is destroyed between steps, guard turns null and the chain stops.
        QPointer<QTcpSocket> guard(socket);
        *next = [guard, pieces, gapMs, end, weak = std::weak_ptr(next)](int i) {
            QTcpSocket *target = guard.data();
            if (!target)
                return;
            // After the last piece i equals pieces.size() and the answer ends; with no pieces this
            // happens on the first step.
            if (i == pieces.size()) {
                if (end == End::Close) {
                    target->disconnectFromHost();
                } else if (end == End::Reset) {
                    // Linger on with a zero timeout makes the close send a reset instead of an
                    // orderly end, so the client sees the connection reset.
                    const linger hard {1, 0};
                    ::setsockopt(int(target->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    target->abort();
                }
                return;
            }
            target->write(pieces[i]);
            target->flush();
            // The next step runs gapMs later with the socket as context. weak.lock() keeps the
            // step alive only for that call, so once the final step has run nothing holds the
            // chain.
            QTimer::singleShot(gapMs, target, [step = weak.lock(), i] {
                if (step)
                    (*step)(i + 1);
            });
        };
        // This first timer holds next strongly, keeping the chain alive until step 0 runs; the
        // first piece also waits gapMs after the head.
        QTimer::singleShot(gapMs, socket, [next] { (*next)(0); });
    }

    Respond respond;
    QList<QByteArray> requests;
    int connections = 0;

private:
    QTcpServer m_server;
};

// A peer in a thread of its own that sends an endless body as fast as the connection takes it, the
// way a hostile logger on the network would, whatever the main thread is doing.
class Flood
{
public:
    // Binds to port 0 on loopback and reads the chosen port back with getsockname. On any failure
    // it returns with m_port 0 and no thread, which endlessBodyStaysSmall checks.
    Flood()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
            || ::listen(m_listener, 1) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &size) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~Flood()
    {
        // shutdown wakes a thread still blocked in accept4 when nobody connected, so the join
        // below cannot hang; the listener is closed only after the join.
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    void run()
    {
        // Accepts a single connection only.
        const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            return;
        QByteArray request;
        char buffer[4096];
        // Reads until the request head is complete, or the peer closes or an error occurs.
        while (!request.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, n);
        }
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/gpx+xml\r\nConnection: close\r\n\r\n";
        ::send(peer, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
        const QByteArray block(1 << 20, 'x');
        // Sends 1 MiB blocks until told to stop or until a send fails, for example once the helper
        // has closed the connection.
        while (!m_stop && ::send(peer, block.constData(), size_t(block.size()), MSG_NOSIGNAL) > 0) { }
        ::close(peer);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// Builds a 200 head. A length of -1 leaves out Content-Length, so the body ends only when the
// connection closes; ok(0) announces an empty body.
QByteArray ok(qint64 length = -1)
{
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/gpx+xml\r\nConnection: close\r\n";
    if (length >= 0)
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    return head;
}

// A small GPX document with non-ASCII bytes in the track name; saved files are compared to it byte
// for byte.
const QByteArray kGpx = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.0\" creator=\"Quelmar\">"
                        "<trk><name>Caf\xc3\xa9 \xe2\x86\x92 Berg</name><trkseg><trkpt lat=\"47.1\" lon=\"8.2\"/>"
                        "</trkseg></trk></gpx>\n";

// Returns an empty array when the file cannot be opened, so a missing file never compares equal to
// a body.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class WiFiTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void ipv4addresses_data();
    void ipv4addresses();
    void registered();
    void refusals();
    void requestGoesToTheFirstIPv4AddressOnly();
    void refusedConnectionTriesNoOtherAddress();
    void progress_data();
    void progress();
    void failures_data();
    void failures();
    void stalledServerTimesOut();
    void cancelInTheMiddle();
    void redirects();
    void endlessBodyStaysSmall();
    void worstBodiesWithinTheLimit_data();
    void worstBodiesWithinTheLimit();
    void fullDiskSaysSo();

private:
    bool start(GPSWiFiHelper &helper, Recorder &recorder, const NetServicePtr &s);

    // Created once for the whole run and used as TMPDIR, config home and system log path.
    QTemporaryDir m_dir;
};

void WiFiTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    SystemLog::setMirrorFilePath(m_dir.filePath(QStringLiteral("system.log")));
    // Temporary files the helper makes land inside m_dir; fullDiskSaysSo relies on the same
    // variable.
    qputenv("TMPDIR", m_dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toUtf8());
    // Loopback only, whatever the machine's proxy settings say.
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    // With the proxy variables unset, requests go straight to the loopback servers.
    qunsetenv("all_proxy");
}

void WiFiTest::ipv4addresses_data()
{
    QTest::addColumn<QList<QByteArray>>("addresses");
    QTest::addColumn<QStringList>("expected");

    // IPv6 entries are skipped, and each IPv4 entry becomes "address:port".
    QTest::newRow("one IPv4, one IPv6") << QList<QByteArray> {v4("192.0.2.10", 8080), v6("2001:db8::1", 8080)}
                                        << QStringList {"192.0.2.10:8080"};
    // Order is kept, and the top port 65535 comes through whole.
    QTest::newRow("two IPv4 in order") << QList<QByteArray> {v4("192.0.2.20", 80), v4("10.0.0.1", 65535)}
                                       << QStringList {"192.0.2.20:80", "10.0.0.1:65535"};
    QTest::newRow("IPv6 only") << QList<QByteArray> {v6("::1", 80)} << QStringList {};
    // An empty entry and one cut to 6 bytes, too short to be a socket address, are both skipped.
    QTest::newRow("empty and short entries")
        << QList<QByteArray> {QByteArray(), v4("192.0.2.1", 1).left(6)} << QStringList {};
    QTest::newRow("not resolved") << QList<QByteArray> {} << QStringList {};
}

void WiFiTest::ipv4addresses()
{
    QFETCH(QList<QByteArray>, addresses);
    QFETCH(QStringList, expected);
    QCOMPARE(qmr_ipv4addresses(*service(addresses)), expected);

    // The port is read in network byte order: bytes 0x1F 0x90 are 8080.
    QByteArray raw = v4("192.0.2.10", 0);
    raw[2] = char(0x1F);
    // Writes sin_port directly, right after the two-byte family field.
    raw[3] = char(0x90);
    QCOMPARE(qmr_ipv4addresses(*service({raw})), QStringList {QStringLiteral("192.0.2.10:8080")});
}

void WiFiTest::registered()
{
    // The helpers must be registered before a lookup by name can find this one.
    registerGPSHelpers();
    const GPSHelperClass *c = GPSHelperManager::helperClassWithName(QStringLiteral("pellagrin"));
    QCOMPARE(c, &GPSWiFiHelper::classDescriptor());
    QVERIFY(!c->respondsToCreditString());
    const QStringList protocols = c->supportedProtocols();
    QVERIFY(!protocols.isEmpty());
    const auto properties = c->propertiesForProtocol(protocols.constFirst());
    QVERIFY(properties);
    // The protocol's properties give the service type without the trailing dot that service()
    // uses.
    QCOMPARE(properties->value(QStringLiteral("service")).toString(), QStringLiteral("_pellagrin._tcp"));
}

void WiFiTest::refusals()
{
    GPSWiFiHelper helper;
    Recorder recorder;
    helper.setDelegate(&recorder);
    QString message;
    // With no service in the settings, the call fails at once with a message and no out path is
    // chosen.
    QVERIFY(!helper.processProtocol(QString(), std::nullopt, {{GPSRunSettingsDeviceKey, 2}}, &message));
    QCOMPARE(message, QStringLiteral("No service was specified"));
    QVERIFY(helper.outPath().isEmpty());
    // A service that has only IPv6 addresses is refused at once too, with a message that names it.
    QVERIFY(!helper.processProtocol(QString(), std::nullopt, settingsWith(service({v6("::1", 80)})), &message));
    QCOMPARE(message, QStringLiteral("Failed to connect to Quelmar on desk"));
    QVERIFY(helper.outPath().isEmpty());
    QVERIFY(!helper.processProtocol(QString(), std::nullopt, settingsWith(service({}))));
    // Refusals come back from the call itself; the wait confirms that no delegate call follows
    // later.
    QTest::qWait(50);
    QCOMPARE(recorder.results, 0);
}

// Returns false with a warning instead of failing, so callers wrap it in QVERIFY and the message
// is still logged.
bool WiFiTest::start(GPSWiFiHelper &helper, Recorder &recorder, const NetServicePtr &s)
{
    helper.setDelegate(&recorder);
    QString message;
    if (!helper.processProtocol(QStringLiteral("pellagrin"), std::nullopt, settingsWith(s), &message)) {
        qWarning("not started: %s", qPrintable(message));
        return false;
    }
    return true;
}

void WiFiTest::requestGoesToTheFirstIPv4AddressOnly()
{
    Server first;
    Server second("127.0.0.2");
    first.respond = [](QTcpSocket *s, const QByteArray &) { Server::answer(s, ok(kGpx.size()), {kGpx}); };
    second.respond = first.respond;

    GPSWiFiHelper helper;
    Recorder recorder;
    // The IPv6 entry comes first and must be skipped; only the first IPv4 address may be asked, so
    // second must see no connection.
    QVERIFY(start(helper, recorder,
        service({v6("::1", first.port()), v4("127.0.0.1", first.port()), v4("127.0.0.2", second.port())})));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results, 1, 120000);
    QVERIFY2(recorder.downloaded, qPrintable(recorder.failure.value_or(QString())));
    QCOMPARE(*recorder.downloaded, helper.outPath());
    QVERIFY(recorder.downloaded->endsWith(QLatin1String(".gpx")));
    QCOMPARE(readFile(*recorder.downloaded), kGpx);
    // The saved log must be readable by neither group nor others.
    QCOMPARE(QFileInfo(*recorder.downloaded).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
        QFileDevice::Permissions());

    QCOMPARE(first.requests.size(), 1);
    const QList<QByteArray> lines = first.requests.constFirst().split('\n');
    // Splitting on '\n' leaves the '\r' at the end of the request line.
    QCOMPARE(lines.constFirst(), QByteArray("GET /quelmar.gpx HTTP/1.1\r"));
    QVERIFY(first.requests.constFirst().contains("\r\nHost: 127.0.0.1:" + QByteArray::number(first.port())));
    QCOMPARE(second.connections, 0);
    QVERIFY(!helper.connection());
    // After finishing, the helper has let go of its connection and its expected length reads 0.
    QCOMPARE(helper.expectedContentLength(), 0);
}

void WiFiTest::refusedConnectionTriesNoOtherAddress()
{
    quint16 closedPort = 0;
    {
        QTcpServer gone;
        QVERIFY(gone.listen(QHostAddress::LocalHost));
        // The listener closes at the end of this scope, leaving a port on which connections are
        // refused.
        closedPort = gone.serverPort();
    }
    Server second("127.0.0.2");
    GPSWiFiHelper helper;
    Recorder recorder;
    // The first address refuses; the helper must fail rather than go on to the second.
    QVERIFY(start(helper, recorder, service({v4("127.0.0.1", closedPort), v4("127.0.0.2", second.port())})));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results, 1, 120000);
    QVERIFY(recorder.failed);
    QVERIFY2(recorder.failure && recorder.failure->contains(QLatin1String("refused"), Qt::CaseInsensitive),
        qPrintable(recorder.failure.value_or(QString())));
    // Gives a late attempt on the second address time to show up before its connection count is
    // checked.
    QTest::qWait(100);
    QCOMPARE(second.connections, 0);
    QVERIFY(!QFileInfo::exists(helper.outPath()));
}

void WiFiTest::progress_data()
{
    QTest::addColumn<bool>("announced");
    QTest::newRow("Content-Length") << true;
    QTest::newRow("no Content-Length") << false;
}

void WiFiTest::progress()
{
    QFETCH(bool, announced);
    // 5 + 989 + 6 = 1000 bytes, sent as four 250-byte pieces 40 ms apart.
    const QByteArray body = "<gpx>" + QByteArray(989, 'a') + "</gpx>";
    Server server;
    server.respond = [&](QTcpSocket *s, const QByteArray &) {
        Server::answer(s, ok(announced ? 1000 : -1),
            {body.mid(0, 250), body.mid(250, 250), body.mid(500, 250), body.mid(750, 250)}, 40);
    };
    GPSWiFiHelper helper;
    Recorder recorder;
    QVERIFY(start(helper, recorder, service({v4("127.0.0.1", server.port())})));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results, 1, 120000);
    QVERIFY(recorder.downloaded);
    QCOMPARE(readFile(*recorder.downloaded), body);

    // 0 at the response, then a fraction after each piece as it arrives.
    QVERIFY(recorder.progress.size() >= 2);
    QCOMPARE(recorder.progress.constFirst(), 0.0);
    if (announced) {
        // With Content-Length 1000, each piece adds 250 / 1000 = 0.25. Pieces may arrive together,
        // so only the allowed values and their order are checked.
        QCOMPARE(recorder.progress.constLast(), 1.0);
        for (qsizetype i = 1; i < recorder.progress.size(); ++i) {
            const double p = recorder.progress[i];
            QVERIFY(p >= recorder.progress[i - 1]);
            QVERIFY2(p == 0.25 || p == 0.5 || p == 0.75 || p == 1.0, qPrintable(QString::number(p)));
        }
    } else {
        // Without an announced length no fraction can be computed, so every report stays 0.
        for (double p : recorder.progress)
            QCOMPARE(p, 0.0);
    }
}

void WiFiTest::failures_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("message"); // empty: a failure without a message
    // Stored as int so the row holds a plain type; failures() casts it back to Server::End.
    QTest::addColumn<int>("end"); // Server::End

    const QByteArray html = "<html><body>Not here</body></html>";
    QTest::newRow("404") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 34\r\nConnection: close\r\n")
                         << QList<QByteArray> {html} << qint64(0) << "The logger answered HTTP 404 Not Found" << 0;
    QTest::newRow("500") << QByteArray("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n")
                         << QList<QByteArray> {"oops"} << qint64(0)
                         << "The logger answered HTTP 500 Internal Server Error" << 0;
    // A body that is not valid UTF-8 fails without a message.
    QTest::newRow("Latin-1 body") << ok() << QList<QByteArray> {"<gpx><name>Caf\xe9 au lait</name></gpx>"} << qint64(0)
                                  << "" << 0;
    QTest::newRow("character cut off at the end")
        << ok() << QList<QByteArray> {"<gpx/>\xe2\x86"} << qint64(0) << "" << 0;
    QTest::newRow("UTF-8 encoded surrogate") << ok() << QList<QByteArray> {"\xed\xa0\x80"} << qint64(0) << "" << 0;
    // Two pieces of 3000 bytes pass the 4096-byte limit during the second; the message gives 4096
    // / 1024 = 4 KiB.
    QTest::newRow("over the limit, unannounced")
        << ok() << QList<QByteArray> {QByteArray(3000, 'x'), QByteArray(3000, 'x')} << qint64(4096)
        << "The log is larger than 4 KiB." << 0;
    // An announced 10000 bytes is refused against the 4096 limit, even though only 100 bytes are
    // sent.
    QTest::newRow("over the limit, announced") << ok(10000) << QList<QByteArray> {QByteArray(100, 'x')} << qint64(4096)
                                               << "The log is larger than 4 KiB." << 0;

    // Broken answers: each a failure, whatever arrived removed.
    const int close = int(Server::End::Close);
    const int reset = int(Server::End::Reset);
    const QString cutOff = QStringLiteral("The download was cut off");
    const QString noData = QStringLiteral("The logger sent no data");
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n";
    // 1000 bytes are announced, but kGpx is shorter before the close.
    QTest::newRow("shorter than announced, closed")
        << ok(1000) << QList<QByteArray> {kGpx} << qint64(0) << cutOff << close;
    QTest::newRow("shorter than announced, reset")
        << ok(1000) << QList<QByteArray> {kGpx} << qint64(0) << cutOff << reset;
    QTest::newRow("unannounced, reset") << ok() << QList<QByteArray> {kGpx.left(90)} << qint64(0) << cutOff << reset;
    QTest::newRow("unannounced, closed in the middle")
        << ok() << QList<QByteArray> {kGpx.left(90)} << qint64(0) << cutOff << close;
    // The chunk size 10 is hexadecimal, 16 bytes, matching the 16 bytes sent; the connection then
    // closes before the final zero-size chunk.
    QTest::newRow("chunked, closed before the last chunk")
        << chunked << QList<QByteArray> {"10\r\n<gpx version=\"1.\r\n"} << qint64(0) << cutOff << close;
    // "zz" is not a hexadecimal chunk size.
    QTest::newRow("chunked, bad chunk size")
        << chunked << QList<QByteArray> {"5\r\n<gpx>\r\nzz\r\n</gpx>\r\n0\r\n\r\n"} << qint64(0) << cutOff << close;
    // An announced length of 0, a 204 and a close before any byte all count as no data.
    QTest::newRow("Content-Length 0") << ok(0) << QList<QByteArray> {} << qint64(0) << noData << close;
    QTest::newRow("204") << QByteArray("HTTP/1.1 204 No Content\r\nConnection: close\r\n") << QList<QByteArray> {}
                         << qint64(0) << noData << close;
    QTest::newRow("closed before any byte") << ok() << QList<QByteArray> {} << qint64(0) << noData << close;
    // Twenty bytes declared gzip that do not unpack.
    QTest::newRow("gzip that does not unpack")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\nConnection: close\r\n")
        << QList<QByteArray> {QByteArray("\x1f\x8b\x08\x00 this is not gzip", 20)} << qint64(0)
        << "The logger sent compressed data that could not be unpacked" << close;
}

void WiFiTest::failures()
{
    QFETCH(QByteArray, head);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(qint64, limit);
    QFETCH(QString, message);
    QFETCH(int, end);

    // A limit of 0 in a row means the default applies; rows with a limit set it for this run only,
    // and the end of the test restores it.
    UserDefaults::standard().registerDefaults({{GPSWiFiHelper::kMaximumDownloadSizeKey,
        qlonglong(limit > 0 ? limit : GPSWiFiHelper::kDefaultMaximumDownloadSize)}});
    Server server;
    // Pieces go out 20 ms apart and the answer ends as the row's end column says.
    server.respond = [&](QTcpSocket *s, const QByteArray &) { Server::answer(s, head, pieces, 20, Server::End(end)); };
    GPSWiFiHelper helper;
    Recorder recorder;
    QVERIFY(start(helper, recorder, service({v4("127.0.0.1", server.port())})));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results, 1, 120000);
    QVERIFY(recorder.failed);
    if (message.isEmpty())
        QVERIFY2(!recorder.failure, qPrintable(recorder.failure.value_or(QString())));
    else
        QVERIFY2(recorder.failure == message, qPrintable(recorder.failure.value_or(QStringLiteral("(none)"))));
    QVERIFY(!helper.outPath().isEmpty());
    // The out path was chosen, but the partial file has been removed.
    QVERIFY(!QFileInfo::exists(helper.outPath()));
    QTest::qWait(100);
    // Exactly one result even after waiting, so a failure is never followed by a second report.
    QCOMPARE(recorder.results, 1);
    UserDefaults::standard().registerDefaults(
        {{GPSWiFiHelper::kMaximumDownloadSizeKey, qlonglong(GPSWiFiHelper::kDefaultMaximumDownloadSize)}});
}

void WiFiTest::stalledServerTimesOut()
{
    Server server; // accepts, reads the request, never answers
    GPSWiFiHelper helper;
    // A short timeout makes a server that never answers fail quickly.
    helper.setTimeoutInterval(300);
    Recorder recorder;
    QVERIFY(start(helper, recorder, service({v4("127.0.0.1", server.port())})));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results, 1, 120000);
    QVERIFY(recorder.failed);
    QCOMPARE(recorder.failure, std::optional<QString>(QStringLiteral("The logger did not answer in time")));
    // The request was sent before the time ran out; this thread may take it in only now.
    QTRY_COMPARE(server.requests.size(), 1);
    QVERIFY(!QFileInfo::exists(helper.outPath()));
}

void WiFiTest::cancelInTheMiddle()
{
    Server server;
    server.respond = [](QTcpSocket *s, const QByteArray &) {
        // Half of the body, then nothing for a long while.
        Server::answer(s, ok(1000), {QByteArray(500, 'a')}, 0, false);
    };
    GPSWiFiHelper helper;
    Recorder recorder;
    // Cancels from inside the first report with a fraction above 0, in the middle of the body.
    recorder.onProgress = [&] {
        if (recorder.progress.constLast() > 0)
            helper.cancel();
    };
    QVERIFY(start(helper, recorder, service({v4("127.0.0.1", server.port())})));
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.progress.isEmpty() && recorder.progress.constLast() > 0, 120000);
    const qsizetype reports = recorder.progress.size();
    QTest::qWait(300);
    QCOMPARE(recorder.results, 0);
    // After the cancel no result and no further progress arrive, the connection is gone and the
    // partial file is removed.
    QCOMPARE(recorder.progress.size(), reports);
    QVERIFY(!helper.connection());
    QVERIFY(!QFileInfo::exists(helper.outPath()));
}

void WiFiTest::redirects()
{
    // A second server that no redirect may ever reach.
    Server other("127.0.0.2");
    Server server;
    server.respond = [&](QTcpSocket *s, const QByteArray &head) {
        // A relative Location on the same server is followed, and the file from there is saved.
        if (head.startsWith("GET /quelmar.gpx "))
            Server::answer(s, "HTTP/1.1 302 Found\r\nLocation: /logs/today.gpx\r\nContent-Length: 0\r\n", {});
        else if (head.startsWith("GET /logs/today.gpx "))
            Server::answer(s, ok(kGpx.size()), {kGpx});
        else
            Server::answer(s,
                "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:" + QByteArray::number(other.port())
                    + "/x.gpx\r\nContent-Length: 0\r\n",
                {});
    };
    {
        GPSWiFiHelper helper;
        Recorder recorder;
        QVERIFY(start(helper, recorder, service({v4("127.0.0.1", server.port())})));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.results, 1, 120000);
        QVERIFY2(recorder.downloaded, qPrintable(recorder.failure.value_or(QString())));
        QCOMPARE(readFile(*recorder.downloaded), kGpx);
    }
    // Only the same scheme, host and port: another host, another port of the same host, another
    // scheme all end the download before anything is asked there.
    Server samehost;
    // Another host, another port on the same host, and another scheme on the same port.
    const QList<QByteArray> elsewhere {"http://127.0.0.2:" + QByteArray::number(other.port()) + "/x.gpx",
        "http://127.0.0.1:" + QByteArray::number(samehost.port()) + "/x.gpx",
        "https://127.0.0.1:" + QByteArray::number(server.port()) + "/x.gpx"};
    for (const QByteArray &location : elsewhere) {
        server.respond = [&](QTcpSocket *s, const QByteArray &) {
            Server::answer(s, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n", {});
        };
        GPSWiFiHelper helper;
        Recorder recorder;
        QVERIFY(start(helper, recorder, service({v4("127.0.0.1", server.port())})));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.results, 1, 120000);
        QVERIFY(recorder.failed);
        // The message quotes the Location exactly as the server sent it.
        QCOMPARE(recorder.failure,
            std::optional<QString>(QStringLiteral("The logger sent the download to another place (%1)")
                                       .arg(QString::fromLatin1(location))));
        QTest::qWait(100);
        QCOMPARE(other.connections, 0);
        QCOMPARE(samehost.connections, 0);
        QVERIFY(!QFileInfo::exists(helper.outPath()));
    }

    // A loop says so.
    server.respond = [&](QTcpSocket *s, const QByteArray &) {
        Server::answer(s, "HTTP/1.1 302 Found\r\nLocation: /quelmar.gpx\r\nContent-Length: 0\r\n", {});
    };
    GPSWiFiHelper helper;
    Recorder recorder;
    QVERIFY(start(helper, recorder, service({v4("127.0.0.1", server.port())})));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results, 1, 120000);
    QVERIFY2(recorder.failure == QStringLiteral("The logger redirected the download too many times"),
        qPrintable(recorder.failure.value_or(QStringLiteral("(none)"))));
    QVERIFY(!QFileInfo::exists(helper.outPath()));
}

// An endless body ends at the size limit, and the reply's buffer stays small on the way: the
// process never holds more than a few megabytes of it.
void WiFiTest::endlessBodyStaysSmall()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address sanitizer keeps freed memory in quarantine");
#endif
    // 128 << 20 bytes is 128 MiB.
    const qint64 limit = qint64(128) << 20;
    UserDefaults::standard().registerDefaults({{GPSWiFiHelper::kMaximumDownloadSizeKey, qlonglong(limit)}});
    Flood server;
    // Port 0 means the flood server could not be set up.
    QVERIFY(server.port());
    GPSWiFiHelper helper;
    Recorder recorder;
    QVERIFY(start(helper, recorder, service({v4("127.0.0.1", server.port())})));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results, 1, 120000);
    UserDefaults::standard().registerDefaults(
        {{GPSWiFiHelper::kMaximumDownloadSizeKey, qlonglong(GPSWiFiHelper::kDefaultMaximumDownloadSize)}});
    QCOMPARE(recorder.failure, std::optional<QString>(QStringLiteral("The log is larger than 128 MiB.")));
    QVERIFY(!QFileInfo::exists(helper.outPath()));
    rusage usage {};
    QCOMPARE(::getrusage(RUSAGE_SELF, &usage), 0);
    // ru_maxrss is in kilobytes on Linux; times 1024 gives bytes. A peak below 64 MiB, half the
    // limit, shows the body was never held whole.
    const qint64 peak = qint64(usage.ru_maxrss) * 1024;
    qInfo("peak %lld MiB", peak >> 20);
    QVERIFY2(peak < (qint64(64) << 20), qPrintable(QStringLiteral("peak %1 MiB").arg(peak >> 20)));
}

// Hostile bodies at a limit of 32 MiB are checked and saved, or refused: one line of four-byte
// characters, a bad byte at its very end, bytes the check lets through, and a body in chunks of one
// byte each. bench_readers' "wifi-" cases time them.
namespace {
// The size of the chunked body in bytes, one chunk per byte.
constexpr int kOneByteChunks = 50000;
} // namespace

void WiFiTest::worstBodiesWithinTheLimit_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("saved");
    const qsizetype limit = qsizetype(32) << 20;
    // 11 is the length of "<gpx>" plus "</gpx>". With 32 MiB = 33554432, (33554432 − 11) / 4 =
    // 8388605 four-byte sequences give 33554420 bytes, and the whole body is 33554431, one byte
    // under the limit.
    const QByteArray characters = QByteArray("\xf4\x8f\xbf\xbf").repeated((limit - 11) / 4);
    QTest::newRow("one line of four-byte characters, unannounced") << ok() << "<gpx>" + characters + "</gpx>" << true;
    // Dropping 5 bytes leaves 33554415, not a multiple of four, so the last sequence is incomplete
    // before the bad byte; the body is 33554427 bytes.
    QTest::newRow("a bad byte at the very end")
        << ok() << "<gpx>" + characters.left(characters.size() - 5) + "\xff</gpx>" << false;
    // Exactly the limit is allowed, so a body of that size is saved.
    QTest::newRow("NUL bytes, announced") << ok(limit) << QByteArray(limit, '\0') << true;
    // One byte over the limit is refused.
    QTest::newRow("one byte past the limit") << ok() << QByteArray(limit + 1, 'x') << false;
    QByteArray chunks;
    // The network layer spends some microseconds on every chunk, so fewer of them than bytes above.
    for (const char c : "<gpx>" + QByteArray(kOneByteChunks - 11, 'x') + "</gpx>")
        chunks += "1\r\n" + QByteArray(1, c) + "\r\n";
    QTest::newRow("chunks of one byte") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n")
                                        << chunks + "0\r\n\r\n"
                                        << true;
}

void WiFiTest::worstBodiesWithinTheLimit()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(bool, saved);
    UserDefaults::standard().registerDefaults({{GPSWiFiHelper::kMaximumDownloadSizeKey, qlonglong(32) << 20}});
    Server server;
    server.respond = [&](QTcpSocket *s, const QByteArray &) { Server::answer(s, head, {body}); };
    GPSWiFiHelper helper;
    Recorder recorder;
    QVERIFY(start(helper, recorder, service({v4("127.0.0.1", server.port())})));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results, 1, 120000);
    UserDefaults::standard().registerDefaults(
        {{GPSWiFiHelper::kMaximumDownloadSizeKey, qlonglong(GPSWiFiHelper::kDefaultMaximumDownloadSize)}});
    QVERIFY2(recorder.downloaded.has_value() == saved, qPrintable(recorder.failure.value_or(QString())));
    if (saved) {
        // For the chunked row the saved file holds the 50000 decoded bytes, not the chunk framing.
        QCOMPARE(QFileInfo(*recorder.downloaded).size(), head.contains("chunked") ? kOneByteChunks : body.size());
        // Removes the 32 MiB file so the next rows do not pile up in the temporary folder.
        QFile::remove(*recorder.downloaded);
    }
}

namespace {

// Environment variable that main checks to run as the full-disk child instead of the tests.
constexpr const char *kChildMode = "TST_WIFI_CHILD";

// Child mode, started in a private mount namespace: the temporary folder on a 16 KiB file system,
// a download of a megabyte into it; prints the outcome.
int runFullDiskChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray mount = qgetenv("TST_WIFI_MOUNT");
    // A 16 KiB tmpfs on the given folder; mounting needs the private mount namespace the parent
    // starts the child in. Exit codes 4, 5 and 6 tell the setup failures apart, and the parent
    // requires 0.
    if (::mount("tmpfs", mount.constData(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
        std::printf("mount failed: %s\n", std::strerror(errno));
        return 4;
    }
    // Temporary files now go to the tiny mount, so saving a body of about 1 MiB must run out of
    // space.
    qputenv("TMPDIR", mount);
    const QByteArray body = "<gpx>" + QByteArray(1 << 20, 'x') + "</gpx>";
    Server server;
    server.respond = [&](QTcpSocket *s, const QByteArray &) { Server::answer(s, ok(body.size()), {body}); };
    GPSWiFiHelper helper;
    Recorder recorder;
    helper.setDelegate(&recorder);
    QVariantMap settings = settingsWith(service({v4("127.0.0.1", server.port())}));
    if (!helper.processProtocol(QStringLiteral("pellagrin"), std::nullopt, settings))
        return 5;
    if (!QTest::qWaitFor([&] { return recorder.results > 0; }, 120000))
        return 6;
    // The parent searches the output for these two lines.
    std::printf("failure=%s\n", qPrintable(recorder.failure.value_or(QStringLiteral("(none)"))));
    std::printf("file=%s\n", QFileInfo::exists(helper.outPath()) ? "left" : "gone");
    return 0;
}

} // namespace

// A full disk under the temporary folder: the failure names the reason, and the partial file goes.
void WiFiTest::fullDiskSaysSo()
{
    // Skips with the reason given when private mount namespaces are not available.
    if (const auto refused = PrivateMountNamespace::refused())
        QSKIP(qPrintable(*refused));
    const QString mount = m_dir.filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(mount));
    // The environment sets kChildMode, so main in the child runs runFullDiskChild instead of the
    // tests.
    const PrivateMountChild child = runInPrivateMounts(
        {{QLatin1String(kChildMode), QStringLiteral("full-disk")}, {QStringLiteral("TST_WIFI_MOUNT"), mount}});
    QVERIFY(child.finished);
    const QString &out = child.output;
    QVERIFY2(child.exitCode == 0, qPrintable(out + child.errors));
    QVERIFY2(
        out.contains(QLatin1String("failure=The log could not be saved: No space left on device\n")), qPrintable(out));
    QVERIFY2(out.contains(QLatin1String("file=gone\n")), qPrintable(out));
}

int main(int argc, char **argv)
{
    // Checked before any QCoreApplication exists, because the child makes its own.
    if (qEnvironmentVariable(kChildMode) == QLatin1String("full-disk"))
        return runFullDiskChild(argc, argv);
    QCoreApplication app(argc, argv);
    WiFiTest test;
    // Set by hand because main is written out here instead of coming from QTEST_MAIN.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_wifi.moc"
