#include "engine/helpers/GPSWiFiHelper.h"

#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperDataFile.h"
#include "engine/GPSHelperDelegate.h"
#include "engine/GPSRunSettings.h"
#include "engine/formats/GPSOutputFileCheck.h"
#include "platform/FileStaging.h"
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

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

// The failure of a reply, in words a person understands.
QString failureMessage(QNetworkReply *reply, bool answered)
{
    switch (reply->error()) {
    case QNetworkReply::OperationCanceledError:
        // Aborts of our own disconnect first, so a cancelled operation here is the idle time-out.
        return QStringLiteral("The logger did not answer in time");
    case QNetworkReply::RemoteHostClosedError:
        return answered ? QStringLiteral("The download was cut off")
                        : QStringLiteral("The logger closed the connection without answering");
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("The logger redirected the download too many times");
    default:
        break;
    }
    const QString text = reply->errorString();
    if (text.startsWith(QLatin1String("Decompression failed")))
        return QStringLiteral("The logger sent compressed data that could not be unpacked");
    return text.isEmpty() ? QStringLiteral("The download failed (network error %1)").arg(int(reply->error())) : text;
}

QString systemError(int code)
{
    return FileStaging::errorText(code);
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
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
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
    const QVariant value = settings.value(GPSRunSettingsWifiServiceKey);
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
        if (!url.isValid() || !startRequest(url))
            continue;
        m_origin = url;
        m_redirects = 0;
        return true;
    }

    m_outPath.clear();
    if (errorMessage)
        *errorMessage = stringWithFormat(QStringLiteral("Failed to connect to %@"), {service->name()});
    return false;
}

bool GPSWiFiHelper::startRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(m_timeoutMs);
    // Redirects are followed here, one new request each (connectionDidFinishLoading).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = m_manager->get(request);
    if (!reply)
        return false;
    // The reply holds at most this much of the body; the rest waits in the network until it is
    // read, so memory stays bounded however fast the logger sends.
    reply->setReadBufferSize(kReadBufferSize);
    m_connection = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, &GPSWiFiHelper::connectionDidReceiveResponse);
    connect(reply, &QNetworkReply::readyRead, this, &GPSWiFiHelper::connectionDidReceiveData);
    connect(reply, &QNetworkReply::finished, this, &GPSWiFiHelper::connectionDidFinishLoading);
    return true;
}

void GPSWiFiHelper::cancel()
{
    dropConnection();
}

void GPSWiFiHelper::closeFile(bool remove)
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    if (remove)
        ::unlink(QFile::encodeName(m_outPath).constData());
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
    closeFile(true);
    m_utf8.reset();
    m_tail.clear();
    m_answered = false;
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

void GPSWiFiHelper::failToSave(int error)
{
    const QString reason = systemError(error);
    SystemLog::log(
        stringWithFormat(QStringLiteral("Could not save the Wi-Fi download at %@: %@"), {m_outPath, reason}));
    fail(stringWithFormat(QStringLiteral("The log could not be saved: %@"), {reason}));
}

bool GPSWiFiHelper::isRedirect(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 300 && status < 400 && reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
}

void GPSWiFiHelper::connectionWasRedirected(QNetworkReply *reply)
{
    const QUrl url = reply->url().resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
    // Only within the logger itself: the same scheme, host and port as the first request.
    if (url.scheme() != m_origin.scheme() || url.host().compare(m_origin.host(), Qt::CaseInsensitive) != 0
        || url.port(80) != m_origin.port(80)) {
        fail(QStringLiteral("The logger sent the download to another place (%1)").arg(url.toDisplayString()));
        return;
    }
    if (++m_redirects > kMaximumRedirects) {
        fail(QStringLiteral("The logger redirected the download too many times"));
        return;
    }
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    m_connection = nullptr;
    if (!startRequest(url))
        fail(QStringLiteral("The logger sent the download to another place (%1)").arg(url.toDisplayString()));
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
    // followed. An interim 1xx is no answer yet (the network layer also shows one when it gives up
    // after too many redirects, before it reports that).
    if ((status >= 300 && status < 400) || (status >= 100 && status < 200))
        return;
    if (status < 200 || status > 299) {
        fail(statusMessage(reply));
        return;
    }

    // A new response starts the body over.
    if (m_fd < 0) {
        m_fd = ::open(QFile::encodeName(m_outPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            failToSave(errno);
            return;
        }
    } else if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) {
        failToSave(errno);
        return;
    }
    m_answered = true;
    m_utf8 = std::make_unique<Utf8Check>();
    m_tail.clear();
    m_receivedLength = 0;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    m_expectedContentLength = length.isValid() ? length.toLongLong() : -1;
    if (m_expectedContentLength > m_limit) {
        fail(QStringLiteral("The log is larger than %1.").arg(byteSizeText(m_limit)));
        return;
    }
    reportProgress(0);
}

void GPSWiFiHelper::connectionDidReceiveData()
{
    QNetworkReply *reply = m_connection;
    if (!reply)
        return;
    if (isRedirect(reply)) {
        reply->readAll(); // a redirect's own body is not the log
        return;
    }
    if (m_fd < 0) {
        connectionDidReceiveResponse();
        if (!m_connection || m_fd < 0)
            return;
    }
    // At most the read buffer's size at a time.
    const QByteArray piece = reply->readAll();
    if (piece.isEmpty())
        return;
    if (!m_utf8->feed(piece)) {
        fail(std::nullopt);
        return;
    }
    m_receivedLength += piece.size();
    if (m_receivedLength > m_limit) {
        fail(QStringLiteral("The log is larger than %1.").arg(byteSizeText(m_limit)));
        return;
    }
    m_tail = (m_tail + piece).right(kTailLength);
    for (qsizetype written = 0; written < piece.size();) {
        const ssize_t n = ::write(m_fd, piece.constData() + written, size_t(piece.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failToSave(n < 0 ? errno : ENOSPC);
            return;
        }
        written += n;
    }
    reportProgress(m_expectedContentLength > 0 ? double(m_receivedLength) / double(m_expectedContentLength) : 0.0);
}

void GPSWiFiHelper::connectionDidFinishLoading()
{
    QNetworkReply *reply = m_connection;
    if (!reply)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        SystemLog::log(stringWithFormat(QStringLiteral("%@"), {reply->errorString()}));
        fail(failureMessage(reply, m_answered));
        return;
    }
    if (isRedirect(reply)) {
        connectionWasRedirected(reply);
        return;
    }
    connectionDidReceiveData();
    if (!m_connection)
        return;
    if (m_fd < 0) {
        // No 2xx response with a body was seen: a redirect that went nowhere, a 204, or a connection
        // that closed before any answer (the network layer then ends without an error, showing
        // the interim status 100).
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 300 && status < 400)
            fail(statusMessage(reply));
        else if (status >= 200 && status < 300)
            fail(QStringLiteral("The logger sent no data"));
        else
            fail(QStringLiteral("The logger closed the connection without answering"));
        return;
    }
    if (m_receivedLength == 0) {
        fail(QStringLiteral("The logger sent no data"));
        return;
    }
    if (!m_utf8->complete()) {
        fail(std::nullopt);
        return;
    }
    // Where the answer announced its length, all of it must have come; where it did not (an answer
    // that ends when the connection does, or chunks), a lost connection looks like the end to the
    // network layer, so the log itself must end as a GPX file does.
    if (m_expectedContentLength >= 0 ? m_receivedLength != m_expectedContentLength
                                     : !GPSOutputFileCheck::endsWithRootClose(m_tail, "gpx")) {
        fail(QStringLiteral("The download was cut off"));
        return;
    }
    // The log is read back by the next stage and removed: only the user's file is synced, so the
    // close alone is checked here.
    if (::close(m_fd) != 0) {
        m_fd = -1;
        const int error = errno;
        ::unlink(QFile::encodeName(m_outPath).constData());
        failToSave(error);
        return;
    }
    m_fd = -1;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    m_connection = nullptr;
    m_utf8.reset();
    m_tail.clear();
    m_answered = false;
    m_receivedLength = 0;
    m_expectedContentLength = 0;
    if (GPSHelperDelegate *d = delegate())
        d->gpsHelperDidDownload(this, m_outPath);
}
