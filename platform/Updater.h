#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class Updater;

// What the updater asks of the application.
class UpdaterDelegate
{
public:
    virtual ~UpdaterDelegate() = default;
    // Records with "key", "displayKey", "value", "displayValue"; each becomes a query item key=value
    // of the feed request.
    virtual QList<QVariantMap> feedParametersForUpdater(Updater *updater, bool sendingSystemProfile) = 0;
    // The feed's address; none: the feed key of the information dictionary.
    virtual std::optional<QString> feedURLStringForUpdater(Updater *updater) = 0;
};

// The software-update check. It fetches the feed, an RSS appcast (one <item> per release, its version
// in a "version" or "shortVersionString" element or attribute of its enclosure in any namespace, its
// download page in <link> or the enclosure's "url"), picks the newest release above the running
// version (CFBundleShortVersionString) and offers to open its download page. Nothing is installed.
// Feeds are fetched over https only (plain http only from a loopback address); a download page is
// opened only when it is https. The updater checks only when asked to.
class Updater : public QObject
{
    Q_OBJECT
public:
    // The release feed's address in the information dictionary.
    static inline const QString kFeedUrlKey = QStringLiteral("UpdaterFeedURL");
    // A feed larger than this is refused.
    static constexpr qint64 kMaximumFeedSize = 4 * 1024 * 1024;

    struct AppcastItem
    {
        QString title;
        QString version;
        QString shortVersionString;
        QUrl downloadPage;
        QString description;
        // The version the item is compared by: the short version string, else the version.
        QString displayVersion() const { return shortVersionString.isEmpty() ? version : shortVersionString; }
    };

    enum class Outcome { UpdateFound, UpToDate, Failed };
    struct Result
    {
        Outcome outcome = Outcome::Failed;
        std::optional<AppcastItem> item;
        QString errorMessage;
        QUrl feedUrl;
    };
    // Shows a result to the user (replaceable for tests); the default shows an alert, opened without a
    // nested event loop.
    using Presenter = std::function<void(const Result &)>;

    explicit Updater(QObject *parent = nullptr);
    ~Updater() override;

    static Updater &sharedUpdater();

    UpdaterDelegate *delegate() const { return m_delegate; }
    void setDelegate(UpdaterDelegate *delegate) { m_delegate = delegate; }
    void setPresenter(Presenter presenter);

    // A check the user asked for: every outcome is shown.
    void checkForUpdates(QObject *sender);
    bool isChecking() const { return m_reply != nullptr; }
    // A feed request that receives nothing for this long is given up.
    static constexpr int kDefaultTransferTimeoutMs = 30000;
    void setTransferTimeout(int milliseconds) { m_transferTimeoutMs = milliseconds; }
    // A check that has not ended this long after it began is given up too, however its server keeps
    // the connection alive (a feed that trickles in a byte at a time).
    static constexpr int kDefaultCheckDeadlineMs = 120000;
    void setCheckDeadline(int milliseconds) { m_checkDeadlineMs = milliseconds; }

    // The address of the next feed request, parameters included; none without a usable address.
    std::optional<QUrl> feedUrl(QString *errorMessage = nullptr);

    // The items of an appcast; none (with a message) when it is no RSS document.
    static std::optional<QList<AppcastItem>> parseAppcast(const QByteArray &xml, QString *errorMessage = nullptr);
    // Compares versions part by part, numbers as numbers ("1.10" > "1.9"; "1.0" == "1"). Letters
    // mark a pre-release, which sorts below its release and below any later number: "1.1.0b2" <
    // "1.1.0" < "1.1.1"; dev < a, alpha < b, beta < rc (case does not matter).
    static int compareVersions(const QString &a, const QString &b);
    // The newest item whose version is above current.
    static std::optional<AppcastItem> newestUpdate(const QList<AppcastItem> &items, const QString &currentVersion);
    static QString currentVersion();

Q_SIGNALS:
    void checkFinished(const Updater::Result &result);

private:
    void finishCheck(QNetworkReply *reply, const QUrl &url);
    void present(const Result &result);
    static void presentWithAlert(const Result &result);

    UpdaterDelegate *m_delegate = nullptr;
    Presenter m_presenter;
    QNetworkAccessManager *m_network = nullptr;
    QNetworkReply *m_reply = nullptr;
    int m_transferTimeoutMs = kDefaultTransferTimeoutMs;
    int m_checkDeadlineMs = kDefaultCheckDeadlineMs;
};
