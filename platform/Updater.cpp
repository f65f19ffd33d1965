/*
 * Runs an update check the user asked for. checkForUpdates gets the address from feedUrl (delegate
 * first, then the information dictionary, secure addresses only, delegate parameters as query
 * items) and starts a single GET, guarded by a size cap, a transfer timeout and an overall
 * deadline. finishCheck turns the reply into a Result, using parseAppcast for the RSS items and
 * newestUpdate with compareVersions to pick the newest release above currentVersion. present emits
 * checkFinished and then hands the result to the presenter, or to a message box that does not
 * block. m_reply is non-null while a check runs, and checkForUpdates does nothing until
 * finishCheck clears it.
 */
#include "platform/Updater.h"

#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/Localization.h"
#include "platform/SecureUrl.h"
#include "platform/SystemLog.h"
#include "platform/XmlEntityGuard.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QTimer>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include <limits>

Updater::Updater(QObject *parent)
    : QObject(parent)
{
}

Updater::~Updater() = default;

Updater &Updater::sharedUpdater()
{
    // Created on the first call and parented to the application object that exists then, which
    // deletes it.
    static Updater *updater = new Updater(QCoreApplication::instance());
    return *updater;
}

void Updater::setPresenter(Presenter presenter)
{
    m_presenter = std::move(presenter);
}

QString Updater::currentVersion()
{
    // Empty when the key is missing; compared against an empty version, any item with a non-zero
    // number counts as newer.
    return AppBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleShortVersionString")).toString();
}

std::optional<QUrl> Updater::feedUrl(QString *errorMessage)
{
    std::optional<QString> address;
    // A delegate's answer wins even when it is empty: that fails below instead of falling back to
    // the dictionary.
    if (m_delegate)
        address = m_delegate->feedURLStringForUpdater(this);
    if (!address) {
        const QVariant value = AppBundle::objectForInfoDictionaryKey(kFeedUrlKey);
        // Only a string value is taken; any other type counts as no address.
        if (value.typeId() == QMetaType::QString)
            address = value.toString();
    }
    if (!address || address->isEmpty()) {
        if (errorMessage)
            *errorMessage = QStringLiteral("No update feed is configured.");
        return std::nullopt;
    }
    // StrictMode turns a malformed address into an invalid URL instead of correcting it.
    QUrl url(*address, QUrl::StrictMode);
    if (!isSecureWebUrl(url)) {
        if (errorMessage)
            *errorMessage = QStringLiteral("The update feed's address is not a secure web address.");
        return std::nullopt;
    }
    if (m_delegate) {
        const QList<QVariantMap> parameters = m_delegate->feedParametersForUpdater(this, false);
        if (!parameters.isEmpty()) {
            QUrlQuery query(url);
            for (const QVariantMap &parameter : parameters) {
                const QString key = parameter.value(QStringLiteral("key")).toString();
                // A record without a key is skipped; one without a value adds "key=". Items are
                // added after any query the address already has.
                if (!key.isEmpty())
                    query.addQueryItem(key, parameter.value(QStringLiteral("value")).toString());
            }
            url.setQuery(query);
        }
    }
    return url;
}

void Updater::checkForUpdates(QObject *sender)
{
    Q_UNUSED(sender)
    if (m_reply)
        return; // one check at a time; its result will be shown
    Result failure;
    const std::optional<QUrl> url = feedUrl(&failure.errorMessage);
    if (!url) {
        failure.outcome = Outcome::Failed;
        present(failure);
        return;
    }
    // Made on the first check and reused, as a child of the updater.
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(*url);
    request.setHeader(QNetworkRequest::UserAgentHeader, AppBundle::bundleName() + QLatin1Char('/') + currentVersion());
    request.setTransferTimeout(m_transferTimeoutMs);
    // Redirects may not leave https.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    m_reply = m_network->get(request);
    // The context is the reply, so the connection ends with it. Only the bytes received are
    // checked, because a server may not send a total. The property lets finishCheck tell this
    // abort from a timeout, since both end as a cancelled operation.
    connect(m_reply, &QNetworkReply::downloadProgress, m_reply, [reply = m_reply](qint64 received, qint64) {
        if (received > kMaximumFeedSize) {
            reply->setProperty("trvTooLarge", true);
            reply->abort();
        }
    });
    // Otherwise one check could hold every later one off for as long as its server likes.
    auto *deadline = new QTimer(m_reply);
    // A child of the reply, so it is deleted with it and cannot abort a later check.
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, m_reply, &QNetworkReply::abort);
    deadline->start(m_checkDeadlineMs);
    // The captured address is the one requested; the address reached after redirects is read from
    // the reply in finishCheck.
    connect(
        m_reply, &QNetworkReply::finished, this, [this, reply = m_reply, feed = *url] { finishCheck(reply, feed); });
}

void Updater::finishCheck(QNetworkReply *reply, const QUrl &url)
{
    // deleteLater, because finishCheck runs from the reply's own finished signal; clearing m_reply
    // here lets the presenter start a new check.
    reply->deleteLater();
    m_reply = nullptr;
    Result result;
    result.feedUrl = url;
    // 0 when no HTTP answer arrived, such as a refused connection.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QUrl finalUrl = reply->url();
    // A transport error and a status outside 200–299 both fail. For example, a size abort gives
    // "too large", a lookup failure with status 0 gives the network layer's text, and a 404 gives
    // "answered HTTP status 404".
    if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
        // Only the size check, the transfer timeout and the deadline abort a feed request.
        const bool stopped
            = reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError;
        // The network layer's text for an HTTP answer names the whole address, and the beta feed's
        // address ends in the crash-reporting secret: an answer is told by its status alone.
        result.errorMessage = stopped && reply->property("trvTooLarge").toBool()
            ? QStringLiteral("The update feed is too large.")
            : stopped ? QStringLiteral("The update server did not answer in time.")
            : reply->error() == QNetworkReply::InsecureRedirectError
            ? QStringLiteral("The update feed was redirected to an address that is not secure.")
            : reply->error() != QNetworkReply::NoError && status == 0
            ? reply->errorString()
            : QStringLiteral("The update feed answered HTTP status %1.").arg(status);
    } else if (!isSecureWebUrl(finalUrl)) {
        // Redirects may have moved the request, so the final address is checked again.
        result.errorMessage = QStringLiteral("The update feed's address is not a secure web address.");
    } else {
        const QByteArray body = reply->readAll();
        // On failure parseAppcast fills the message and the outcome stays Failed.
        if (const auto items = parseAppcast(body, &result.errorMessage)) {
            // An appcast with no usable items, or none above the running version, means up to
            // date.
            result.item = newestUpdate(*items, currentVersion());
            result.outcome = result.item ? Outcome::UpdateFound : Outcome::UpToDate;
        }
    }
    if (result.outcome == Outcome::Failed)
        SystemLog::log(QStringLiteral("Update check failed"));
    present(result);
}

void Updater::present(const Result &result)
{
    // Emitted before the presenter runs, so listeners see every outcome, even when nothing is
    // shown.
    Q_EMIT checkFinished(result);
    if (m_presenter)
        m_presenter(result);
    else
        presentWithAlert(result);
}

void Updater::presentWithAlert(const Result &result)
{
    // Without a QApplication no widget can be made; the result then only reaches checkFinished.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    const QString name = AppBundle::bundleName();
    // The answer belongs to the application, so it goes on the main window, not on whichever
    // window happens to be active when the feed arrives.
    auto *box = new QMessageBox(ErrorPresenter::mainWindow());
    // Together with open() the box returns at once and deletes itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    switch (result.outcome) {
    case Outcome::UpToDate:
        box->setIcon(QMessageBox::Information);
        box->setText(Localization::localizedString(QStringLiteral("You're up to date!")));
        box->setInformativeText(
            Localization::localizedString(QStringLiteral("%1 %2 is currently the newest version available."))
                .arg(name, currentVersion()));
        box->addButton(QMessageBox::Ok);
        break;
    case Outcome::Failed:
        box->setIcon(QMessageBox::Warning);
        box->setText(Localization::localizedString(QStringLiteral("Update Error!")));
        box->setInformativeText(Localization::localizedString(
            QStringLiteral("An error occurred in retrieving update information. Please try again later.")));
        box->setDetailedText(result.errorMessage);
        box->addButton(QMessageBox::Ok);
        break;
    case Outcome::UpdateFound: {
        // UpdateFound is set only when newestUpdate returned an item, so the item is there.
        const AppcastItem &item = *result.item;
        box->setIcon(QMessageBox::Information);
        box->setText(Localization::localizedString(QStringLiteral("A new version of %1 is available!")).arg(name));
        box->setInformativeText(Localization::localizedString(QStringLiteral("%1 %2 is now available—you have %3."))
                                    .arg(name, item.displayVersion(), currentVersion()));
        if (!item.description.isEmpty())
            box->setDetailedText(item.description);
        const QUrl page = item.downloadPage;
        // A page that is not https gets no button, and only "Remind Me Later" is left.
        if (page.isValid() && page.scheme() == QLatin1String("https")) {
            QPushButton *open = box->addButton(
                Localization::localizedString(QStringLiteral("Open Download Page")), QMessageBox::AcceptRole);
            QObject::connect(open, &QPushButton::clicked, box, [page] { QDesktopServices::openUrl(page); });
        }
        box->addButton(Localization::localizedString(QStringLiteral("Remind Me Later")), QMessageBox::RejectRole);
        break;
    }
    }
    // The version text comes from the feed.
    ErrorPresenter::showTextsAsPlainText(box);
    box->open();
}

namespace {

// name() is the local name, so a prefixed attribute such as one in a release namespace matches
// too; the first match wins.
QString attributeByLocalName(const QXmlStreamAttributes &attributes, QLatin1String name)
{
    for (const QXmlStreamAttribute &attribute : attributes)
        if (attribute.name() == name)
            return attribute.value().toString();
    return {};
}

} // namespace

std::optional<QList<Updater::AppcastItem>> Updater::parseAppcast(const QByteArray &xml, QString *errorMessage)
{
    // A refusal from XmlEntityGuard stops before any parsing, and its text goes into the message.
    if (const auto refusal = XmlEntityGuard::refusal(xml)) {
        if (errorMessage)
            *errorMessage = QStringLiteral("The update feed is not readable: %1").arg(*refusal);
        return std::nullopt;
    }
    QXmlStreamReader reader(xml);
    QList<AppcastItem> items;
    // The first element must be rss; any other makes the loop stop and the feed count as no RSS
    // document.
    bool sawRss = false;
    // Set only between <item> and </item>, so channel-level elements such as the feed's own title
    // are ignored.
    std::optional<AppcastItem> item;
    QUrl enclosureUrl;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const auto name = reader.name();
            if (!sawRss) {
                if (name != QLatin1String("rss"))
                    break;
                sawRss = true;
            } else if (name == QLatin1String("item")) {
                item = AppcastItem();
                enclosureUrl.clear();
            } else if (item) {
                if (name == QLatin1String("enclosure")) {
                    const QXmlStreamAttributes attributes = reader.attributes();
                    enclosureUrl = QUrl(attributeByLocalName(attributes, QLatin1String("url")));
                    const QString version = attributeByLocalName(attributes, QLatin1String("version"));
                    const QString shortVersion = attributeByLocalName(attributes, QLatin1String("shortVersionString"));
                    // Enclosure attributes fill only versions still empty, while the version
                    // elements below always overwrite, so an element wins whichever comes first.
                    if (item->version.isEmpty())
                        item->version = version;
                    if (item->shortVersionString.isEmpty())
                        item->shortVersionString = shortVersion;
                } else if (name == QLatin1String("title")) {
                    // IncludeChildElements keeps the text inside nested markup instead of failing
                    // on it.
                    item->title = reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                } else if (name == QLatin1String("link")) {
                    item->downloadPage = QUrl(reader.readElementText().trimmed());
                } else if (name == QLatin1String("description")) {
                    item->description = reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                } else if (name == QLatin1String("version")) {
                    item->version = reader.readElementText().trimmed();
                } else if (name == QLatin1String("shortVersionString")) {
                    item->shortVersionString = reader.readElementText().trimmed();
                }
            }
        } else if (token == QXmlStreamReader::EndElement && reader.name() == QLatin1String("item") && item) {
            // Without a <link>, the url of the last enclosure in the item is used.
            if (item->downloadPage.isEmpty())
                item->downloadPage = enclosureUrl;
            // Items with neither kind of version are dropped.
            if (!item->displayVersion().isEmpty())
                items.append(*item);
            item.reset();
        }
    }
    // A parse error anywhere fails the whole feed, even after items were read.
    if (reader.hasError() || !sawRss) {
        if (errorMessage)
            *errorMessage = reader.hasError()
                ? QStringLiteral("The update feed is not readable: %1").arg(reader.errorString())
                : QStringLiteral("The update feed is not an RSS document.");
        return std::nullopt;
    }
    return items;
}

namespace {

// A version as its parts: runs of digits (numbers) and runs of letters (pre-release tags); dots,
// dashes and other separators only separate.
struct VersionPart
{
    bool isNumber = false;
    qulonglong number = 0;
    QString text;
};

QList<VersionPart> versionParts(const QString &version)
{
    QList<VersionPart> parts;
    // Lowercased, so "1.0RC1" and "1.0rc1" give the same parts.
    const QString v = version.trimmed().toLower();
    for (qsizetype i = 0; i < v.size();) {
        const QChar c = v.at(i);
        qsizetype j = i;
        if (c.isDigit()) {
            while (j < v.size() && v.at(j).isDigit())
                ++j;
            VersionPart part;
            part.isNumber = true;
            bool ok = false;
            part.number = QStringView(v).sliced(i, j - i).toULongLong(&ok);
            // A run of digits too long for qulonglong counts as the largest number.
            if (!ok)
                part.number = std::numeric_limits<qulonglong>::max();
            parts.append(part);
        } else if (c.isLetter()) {
            while (j < v.size() && v.at(j).isLetter())
                ++j;
            VersionPart part;
            part.text = v.sliced(i, j - i);
            parts.append(part);
        } else {
            // Other characters are skipped, so "1-0" and "1..0" split like "1.0".
            ++j;
        }
        i = j;
    }
    return parts;
}

// The order of pre-release tags: development builds, alphas, betas, release candidates.
int tagRank(const QString &tag)
{
    if (tag == QLatin1String("dev") || tag == QLatin1String("d"))
        return 0;
    if (tag == QLatin1String("a") || tag == QLatin1String("alpha"))
        return 1;
    if (tag == QLatin1String("b") || tag == QLatin1String("beta"))
        return 2;
    if (tag == QLatin1String("rc") || tag == QLatin1String("c") || tag == QLatin1String("pre")
        || tag == QLatin1String("preview"))
        return 3;
    // Unknown tags rank like dev, and QString::compare then orders them against dev by their text.
    return 0;
}

int sign(qlonglong value)
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

} // namespace

int Updater::compareVersions(const QString &a, const QString &b)
{
    const QList<VersionPart> left = versionParts(a);
    const QList<VersionPart> right = versionParts(b);
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        const bool hasLeft = i < left.size();
        const bool hasRight = i < right.size();
        // A missing part counts as 0 against a number, and as the release against a tag.
        const VersionPart l = hasLeft ? left.at(i) : VersionPart {true, 0, QString()};
        const VersionPart r = hasRight ? right.at(i) : VersionPart {true, 0, QString()};
        if (l.isNumber && r.isNumber) {
            if (l.number != r.number)
                return l.number < r.number ? -1 : 1;
            continue;
        }
        if (l.isNumber != r.isNumber) {
            // A tag marks a pre-release: below the release (a missing part) and below any number.
            return l.isNumber ? 1 : -1;
        }
        if (const int rank = tagRank(l.text) - tagRank(r.text); rank != 0)
            return sign(rank);
        // Tags of the same rank fall back to their text: "a" sorts below "alpha" although both
        // rank as alphas.
        if (const int c = QString::compare(l.text, r.text); c != 0)
            return sign(c);
    }
    return 0;
}

std::optional<Updater::AppcastItem> Updater::newestUpdate(const QList<AppcastItem> &items, const QString &current)
{
    std::optional<AppcastItem> best;
    for (const AppcastItem &item : items) {
        // Items at or below the running version are skipped; among equal versions the first in the
        // feed is kept.
        if (compareVersions(item.displayVersion(), current) <= 0)
            continue;
        if (!best || compareVersions(item.displayVersion(), best->displayVersion()) > 0)
            best = item;
    }
    return best;
}
