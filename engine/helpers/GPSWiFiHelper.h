#pragma once

#include "engine/GPSHelper.h"

#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
struct GPSHelperClass;

// Downloads the GPX log of a logger that publishes it on the local network: the resolved network
// service under GPSRunSettingsWifiServiceKey in the settings is asked for "/quelmar.gpx" over HTTP at its first
// IPv4 address. The body is streamed into a temporary GPX file as it arrives (the reply buffers at
// most kReadBufferSize of it) and checked to be UTF-8 text on the way. A failure leaves no file:
// an HTTP status outside 200-299, no body at all ("The logger sent no data"), a body shorter than
// its Content-Length or, without one, a body that does not end with the GPX closing element ("The
// download was cut off"), a body that is not UTF-8, a body past the size limit (the user default
// "WiFiMaximumDownloadSize", in bytes), a file that cannot be written (with the system's reason), a
// connection that fails. Redirects are followed only to the same scheme, host and port.
class GPSWiFiHelper : public GPSHelper
{
    Q_OBJECT
public:
    static inline const QString kMaximumDownloadSizeKey = QStringLiteral("WiFiMaximumDownloadSize");
    static constexpr qint64 kDefaultMaximumDownloadSize = qint64(512) * 1024 * 1024;
    // The request fails when it stays idle this long.
    static constexpr int kTimeoutIntervalMs = 110 * 1000;
    static constexpr qint64 kReadBufferSize = qint64(1) << 20;
    static constexpr int kMaximumRedirects = 10;

    explicit GPSWiFiHelper(QObject *parent = nullptr);
    ~GPSWiFiHelper() override;

    static const GPSHelperClass &classDescriptor();
    const GPSHelperClass &helperClass() const override { return classDescriptor(); }

    bool processProtocol(const QString &protocol, const std::optional<QString> &addlArguments,
        const QVariantMap &settings, QString *errorMessage = nullptr) override;
    void cancel() override;

    QNetworkReply *connection() const { return m_connection; }
    // The GPX path of the download; kept after the end.
    const QString &outPath() const { return m_outPath; }
    // The announced body length, -1 when none was announced; 0 before the response and after the end.
    qint64 expectedContentLength() const { return m_expectedContentLength; }
    // The idle time-out of the next request (tests shorten it).
    void setTimeoutInterval(int milliseconds) { m_timeoutMs = milliseconds; }

    // Whether the pieces, one after the other, make UTF-8 text: the check the body passes as it
    // arrives (a character may be split between two pieces).
    static bool isUtf8Text(const QList<QByteArray> &pieces);

private:
    void connectionDidReceiveResponse();
    void connectionDidReceiveData();
    void connectionDidFinishLoading();
    void connectionWasRedirected(QNetworkReply *reply);
    static bool isRedirect(QNetworkReply *reply);
    bool startRequest(const QUrl &url);
    // Ends the download with a failure: no file is left behind.
    void fail(const std::optional<QString> &message);
    // The same for a file that cannot be written, with the system's reason.
    void failToSave(int error);
    void closeFile(bool remove);
    // Stops the connection without a word from it and forgets the partial file.
    void dropConnection();
    void reportProgress(double progress);

    QNetworkAccessManager *m_manager = nullptr;
    QPointer<QNetworkReply> m_connection;
    QUrl m_origin;
    int m_fd = -1;
    // The last bytes of the body, for the check that a body without a length is whole.
    static constexpr qsizetype kTailLength = 64;
    QByteArray m_tail;
    bool m_answered = false;
    int m_redirects = 0;
    struct Utf8Check;
    std::unique_ptr<Utf8Check> m_utf8;
    qint64 m_receivedLength = 0;
    qint64 m_expectedContentLength = 0;
    qint64 m_limit = kDefaultMaximumDownloadSize;
    int m_timeoutMs = kTimeoutIntervalMs;
    QString m_outPath;
};
