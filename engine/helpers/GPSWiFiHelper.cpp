#include "engine/helpers/GPSWiFiHelper.h"

#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperDataFile.h"
#include "engine/GPSHelperDelegate.h"
#include "platform/NetService.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "utilities/NSNetServiceIpv4.h"
#include "utilities/QMRTemporary.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {

GPSHelperDataFile &dataFile()
{
    static GPSHelperDataFile file(QStringLiteral("Pellagrin"));
    return file;
}

QString statusMessage(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    return QStringLiteral("The logger answered HTTP %1 %2").arg(status).arg(reason).trimmed();
}

} // namespace

// Checks UTF-8 piece by piece: a character may be split between two pieces. Overlong forms,
// surrogates and values past U+10FFFF are not UTF-8.
struct GPSWiFiHelper::Utf8Check
{
    int need = 0;
    char32_t value = 0;
    char32_t minimum = 0;

    bool feed(const QByteArray &bytes)
    {
        for (const char c : bytes) {
            const auto u = static_cast<unsigned char>(c);
            if (need == 0) {
                if (u < 0x80)
                    continue;
                if (u >= 0xC2 && u <= 0xDF) {
                    need = 1, value = u & 0x1F, minimum = 0x80;
                } else if (u >= 0xE0 && u <= 0xEF) {
                    need = 2, value = u & 0x0F, minimum = 0x800;
                } else if (u >= 0xF0 && u <= 0xF4) {
                    need = 3, value = u & 0x07, minimum = 0x10000;
                } else {
                    return false;
                }
            } else {
                if ((u & 0xC0) != 0x80)
                    return false;
                value = (value << 6) | (u & 0x3F);
                if (--need == 0 && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)))
                    return false;
            }
        }
        return true;
    }
    bool complete() const { return need == 0; }
};

bool GPSWiFiHelper::isUtf8Text(const QList<QByteArray> &pieces)
{
    Utf8Check check;
    for (const QByteArray &piece : pieces) {
        if (!check.feed(piece))
            return false;
    }
    return check.complete();
}

GPSWiFiHelper::GPSWiFiHelper(QObject *parent)
    : GPSHelper(parent)
    , m_manager(new QNetworkAccessManager(this))
{
    m_manager->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

GPSWiFiHelper::~GPSWiFiHelper()
{
    dropConnection();
}

const GPSHelperClass &GPSWiFiHelper::classDescriptor()
{
    static const GPSHelperClass descriptor = [] {
        GPSHelperClass c;
        c.className = QStringLiteral("GPSWiFiHelper");
        c.contract = GPSHelperContract::Download;
        c.makeDownloadHelper = [] { return std::make_unique<GPSWiFiHelper>(); };
        c.supportedProtocols = [] { return dataFile().supportedProtocols(); };
        c.preferredSettingsForProtocol = [](const QString &p) { return dataFile().preferredSettingsForProtocol(p); };
        c.propertiesForProtocol = [](const QString &p) { return dataFile().propertiesForProtocol(p); };
        return c;
    }();
    return descriptor;
}

bool GPSWiFiHelper::processProtocol(const QString & /*protocol*/, const std::optional<QString> & /*addlArguments*/,
    const QVariantMap &settings, QString *errorMessage)
{
    const QVariant value = settings.value(QStringLiteral("wifiService"));
    const NetServicePtr service = value.canConvert<NetServicePtr>() ? value.value<NetServicePtr>() : nullptr;
    if (!service) {
        if (errorMessage)
            *errorMessage = QStringLiteral("No service was specified");
        return false;
    }

    m_outPath = qmr_uniqueTemporaryFile() + QStringLiteral(".gpx");
    m_receivedLength = 0;
    m_expectedContentLength = 0;
    const qint64 limit = UserDefaults::standard().integerForKey(kMaximumDownloadSizeKey);
    m_limit = limit > 0 ? limit : kDefaultMaximumDownloadSize;

    for (const QString &address : qmr_ipv4addresses(*service)) {
        const QUrl url(stringWithFormat(QStringLiteral("http://%@/quelmar.gpx"), {address}), QUrl::StrictMode);
        if (!url.isValid())
            continue;
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        request.setTransferTimeout(m_timeoutMs);
        QNetworkReply *reply = m_manager->get(request);
        if (!reply)
            continue;
        m_connection = reply;
        m_host = url.host();
        connect(reply, &QNetworkReply::metaDataChanged, this, &GPSWiFiHelper::connectionDidReceiveResponse);
        connect(reply, &QNetworkReply::readyRead, this, &GPSWiFiHelper::connectionDidReceiveData);
        connect(reply, &QNetworkReply::finished, this, &GPSWiFiHelper::connectionDidFinishLoading);
        connect(reply, &QNetworkReply::redirected, this, &GPSWiFiHelper::connectionWasRedirected);
        return true;
    }

    m_outPath.clear();
    if (errorMessage)
        *errorMessage = stringWithFormat(QStringLiteral("Failed to connect to %@"), {service->name()});
    return false;
}

void GPSWiFiHelper::cancel()
{
    dropConnection();
}

void GPSWiFiHelper::dropConnection()
{
    if (QNetworkReply *reply = m_connection) {
        // Disconnect first: the reply reports an abort at once.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    m_connection = nullptr;
    if (m_file) {
        m_file->close();
        m_file->remove();
        m_file.reset();
    }
    m_utf8.reset();
    m_receivedLength = 0;
    m_expectedContentLength = 0;
}

void GPSWiFiHelper::reportProgress(double progress)
{
    if (GPSHelperDelegate *d = delegate())
        d->gpsHelperProgress(this, progress);
}

void GPSWiFiHelper::fail(const std::optional<QString> &message)
{
    dropConnection();
    if (GPSHelperDelegate *d = delegate())
        d->gpsHelperDidFail(this, message);
}

void GPSWiFiHelper::connectionWasRedirected(const QUrl &url)
{
    if (url.host().compare(m_host, Qt::CaseInsensitive) != 0
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        fail(QStringLiteral("The logger sent the download to another place (%1)").arg(url.toDisplayString()));
        return;
    }
    Q_EMIT m_connection->redirectAllowed();
}

void GPSWiFiHelper::connectionDidReceiveResponse()
{
    QNetworkReply *reply = m_connection;
    if (!reply)
        return;
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid())
        return;
    const int status = statusValue.toInt();
    // A redirect's own headers: the redirect check decides, or the end reports it when it was not
    // followed.
    if (status >= 300 && status < 400)
        return;
    if (status < 200 || status > 299) {
        fail(statusMessage(reply));
        return;
    }

    // A new response starts the body over.
    if (!m_file) {
        m_file = std::make_unique<QFile>(m_outPath);
        if (!m_file->open(
                QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            const QString error = m_file->errorString();
            m_file.reset();
            SystemLog::log(stringWithFormat(QStringLiteral("%@"), {error}));
            fail(error);
            return;
        }
    } else {
        m_file->resize(0);
        m_file->seek(0);
    }
    m_utf8 = std::make_unique<Utf8Check>();
    m_receivedLength = 0;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    m_expectedContentLength = length.isValid() ? length.toLongLong() : -1;
    if (m_expectedContentLength > m_limit) {
        fail(QStringLiteral("The log is larger than %1 bytes").arg(m_limit));
        return;
    }
    reportProgress(0);
}

void GPSWiFiHelper::connectionDidReceiveData()
{
    QNetworkReply *reply = m_connection;
    if (!reply)
        return;
    if (!m_file) {
        connectionDidReceiveResponse();
        if (!m_connection || !m_file)
            return;
    }
    const QByteArray piece = reply->readAll();
    if (piece.isEmpty())
        return;
    if (!m_utf8->feed(piece)) {
        fail(std::nullopt);
        return;
    }
    m_receivedLength += piece.size();
    if (m_receivedLength > m_limit) {
        fail(QStringLiteral("The log is larger than %1 bytes").arg(m_limit));
        return;
    }
    if (m_file->write(piece) != piece.size()) {
        const QString error = m_file->errorString();
        SystemLog::log(stringWithFormat(QStringLiteral("%@"), {error}));
        fail(error);
        return;
    }
    reportProgress(m_expectedContentLength > 0 ? double(m_receivedLength) / double(m_expectedContentLength) : 0.0);
}

void GPSWiFiHelper::connectionDidFinishLoading()
{
    QNetworkReply *reply = m_connection;
    if (!reply)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        // Aborts of our own disconnect first, so a cancelled operation here is the idle time-out.
        const QString message = reply->error() == QNetworkReply::OperationCanceledError
            ? QStringLiteral("The logger did not answer in time")
            : reply->errorString();
        SystemLog::log(stringWithFormat(QStringLiteral("%@"), {reply->errorString()}));
        fail(message);
        return;
    }
    connectionDidReceiveData();
    if (!m_connection)
        return;
    if (!m_file) {
        // No 2xx response was seen at all (a redirect that went nowhere).
        fail(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
                ? statusMessage(reply)
                : QStringLiteral("The logger sent no log"));
        return;
    }
    if (!m_utf8->complete()) {
        fail(std::nullopt);
        return;
    }
    if (!m_file->flush()) {
        const QString error = m_file->errorString();
        SystemLog::log(stringWithFormat(QStringLiteral("%@"), {error}));
        fail(error);
        return;
    }
    m_file->close();
    m_file.reset();
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    m_connection = nullptr;
    m_utf8.reset();
    m_receivedLength = 0;
    m_expectedContentLength = 0;
    if (GPSHelperDelegate *d = delegate())
        d->gpsHelperDidDownload(this, m_outPath);
}
