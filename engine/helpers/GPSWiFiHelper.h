#pragma once

#include "engine/GPSHelper.h"

#include <QNetworkReply>
#include <QPointer>
#include <QString>

#include <memory>

class QFile;
class QNetworkAccessManager;
class QUrl;
struct GPSHelperClass;

// Downloads the GPX log of a logger that publishes it on the local network: the resolved network
// service under "wifiService" in the settings is asked for "/quelmar.gpx" over HTTP at its first
// IPv4 address. The body is streamed into a temporary GPX file as it arrives and checked to be UTF-8
// text on the way; an HTTP status outside 200-299, a body that is not UTF-8, a body past the size
// limit (the user default "WiFiMaximumDownloadSize", in bytes) or a connection that fails ends the
// download with a failure and no file. Redirects are followed only to the same host.
class GPSWiFiHelper : public GPSHelper
{
    Q_OBJECT
public:
    static inline const QString kMaximumDownloadSizeKey = QStringLiteral("WiFiMaximumDownloadSize");
    static constexpr qint64 kDefaultMaximumDownloadSize = qint64(512) * 1024 * 1024;
    // The request fails when it stays idle this long.
    static constexpr int kTimeoutIntervalMs = 110 * 1000;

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
    void connectionWasRedirected(const QUrl &url);
    // Ends the download with a failure: no file is left behind.
    void fail(const std::optional<QString> &message);
    // Stops the connection without a word from it and forgets the partial file.
    void dropConnection();
    void reportProgress(double progress);

    QNetworkAccessManager *m_manager = nullptr;
    QPointer<QNetworkReply> m_connection;
    QString m_host;
    std::unique_ptr<QFile> m_file;
    struct Utf8Check;
    std::unique_ptr<Utf8Check> m_utf8;
    qint64 m_receivedLength = 0;
    qint64 m_expectedContentLength = 0;
    qint64 m_limit = kDefaultMaximumDownloadSize;
    int m_timeoutMs = kTimeoutIntervalMs;
    QString m_outPath;
};
