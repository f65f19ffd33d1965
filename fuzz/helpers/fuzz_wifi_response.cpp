// The Wi-Fi download against a loopback server that answers every request with the input bytes, as
// they stand (status line, headers, body; "@@" stands for the server's port, so that redirects can
// reach it). Whatever the answer, the download ends with exactly one report; a log it keeps is UTF-8
// within the size limit, and a failure leaves no file behind.
//
// Longest input: 2048 bytes (the answer's head and a body past the 1000-byte test limit).

#include "engine/GPSHelperDelegate.h"
#include "engine/GPSRunSettings.h"
#include "engine/helpers/GPSWiFiHelper.h"
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/Utf8.h"
#include "platform/NetService.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>

namespace {

constexpr qint64 kLimit = 1000;

struct Recorder : GPSHelperDelegate
{
    QList<double> progress;
    int results = 0;
    std::optional<QString> downloaded;
    QEventLoop *loop = nullptr;

    void gpsHelperProgress(GPSHelper *, double value) override { progress.append(value); }
    void gpsHelperDidDownload(GPSHelper *, const QString &path) override
    {
        downloaded = path;
        ended();
    }
    void gpsHelperDidFail(GPSHelper *, const std::optional<QString> &) override { ended(); }
    void ended()
    {
        ++results;
        if (loop)
            loop->quit();
    }
};

// Answers each request, once its head is in, with the current answer and closes the connection.
class Server
{
public:
    Server()
    {
        if (!m_server.listen(QHostAddress::LocalHost))
            fuzz::fail("a loopback server");
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (socket->property("answered").toBool())
                        return socket->readAll(), void();
                    m_heads[socket] += socket->readAll();
                    if (!m_heads[socket].contains("\r\n\r\n"))
                        return;
                    m_heads.remove(socket);
                    socket->setProperty("answered", true);
                    socket->write(answer);
                    socket->disconnectFromHost();
                });
                ++m_open;
                QObject::connect(socket, &QObject::destroyed, &m_server, [this, socket] {
                    m_heads.remove(socket);
                    --m_open;
                });
            }
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    // Connections not yet closed and deleted.
    int openConnections() const { return m_open; }
    QByteArray answer;

private:
    QTcpServer m_server;
    QHash<QObject *, QByteArray> m_heads;
    int m_open = 0;
};

NetServicePtr loopbackService(quint16 port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto service = std::make_shared<NetService>(
        QStringLiteral("Logger"), QStringLiteral("_pellagrin._tcp."), QStringLiteral("local."));
    service->setAddresses({QByteArray(reinterpret_cast<const char *>(&address), sizeof address)});
    return service;
}

// Every file below the temporary folder.
QStringList temporaryFiles()
{
    QStringList files;
    QDirIterator it(QDir::tempPath(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Settings, logs and temporary files of the runs stay in this process's scratch folder.
    const QString scratch = fuzz::scratchFolder("fuzz_wifi_response");
    for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
        const QString folder = scratch + QLatin1Char('/') + QLatin1String(variable);
        QDir().mkpath(folder);
        qputenv(variable, QFile::encodeName(folder));
    }
    fuzz::application();
    SystemLog::setMirrorFilePath(scratch + QStringLiteral("/system.log"));
    UserDefaults::standard().setInteger(kLimit, GPSWiFiHelper::kMaximumDownloadSizeKey);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Server server;
    server.answer = fuzz::bytes(data, size).replace("@@", QByteArray::number(server.port()));

    Recorder recorder;
    QEventLoop loop;
    recorder.loop = &loop;
    auto helper = std::make_unique<GPSWiFiHelper>();
    helper->setDelegate(&recorder);
    // Loopback answers come at once; a short idle time-out keeps stalled answers cheap.
    helper->setTimeoutInterval(250);
    const QVariantMap settings {{GPSRunSettingsWifiServiceKey, QVariant::fromValue(loopbackService(server.port()))}};
    QString message;
    fuzz::check(
        helper->processProtocol(QStringLiteral("wifi"), std::nullopt, settings, &message), "the download starts");
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(5000);
    loop.exec();
    recorder.loop = nullptr;
    // Whatever is still on its way must not report again.
    QCoreApplication::processEvents();
    fuzz::check(recorder.results == 1, "one report per download");

    for (const double value : recorder.progress)
        fuzz::check(std::isfinite(value) && value >= 0.0 && value <= 1.0, "progress is a fraction");
    if (recorder.downloaded) {
        fuzz::check(*recorder.downloaded == helper->outPath(), "the log is at the download's path");
        QFile file(*recorder.downloaded);
        fuzz::check(file.open(QIODevice::ReadOnly), "the log is there");
        const QByteArray log = file.readAll();
        fuzz::check(log.size() <= kLimit, "the log is within the size limit");
        fuzz::check(fuzz::isWellFormedUtf8(log), "the log is UTF-8 text");
        fuzz::check(file.permissions()
                == (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser),
            "the log is the user's alone");
        file.close();
        file.remove();
    }
    helper.reset();
    // What the run made goes before the next one starts (else each run looks like a leak).
    QDeadlineTimer deadline(1000);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (server.openConnections() > 0 && !deadline.hasExpired());
    fuzz::check(temporaryFiles().isEmpty(), "a download leaves no other file behind");
    return 0;
}
