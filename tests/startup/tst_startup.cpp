/*
 * Tests the application's start-up behaviour inside a private home folder: the day counter and
 * newsletter prompt, the web addresses and the menu items that depend on them, update checks
 * against a loopback HTTP server, version ordering, the Quit key across windows, and the launch
 * order around the crash-report prompt. Each test writes an Info.plist through writeInfo and
 * points AppBundle at it, so the delegate and Updater read their keys from that file. init resets
 * the settings keys the tests touch before every test and data row. Opened https addresses reach
 * UrlRecorder instead of a browser, so tests count them in m_urls.opened.
 */
#include "app/QMRMainBundleWatcher.h"
#include "app/TRVApplicationDelegate.h"
#include "app/TRVApplicationMenu.h"
#include "app/windows/TRVHelpWindowController.h"
#include "crashreport/LoopbackHttpServer.h"
#include "platform/AppBundle.h"
#include "platform/CrashReporter.h"
#include "platform/PropertyList.h"
#include "platform/Updater.h"
#include "platform/UserDefaults.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <limits>
#include <memory>

namespace {

// Crash-reporting secret written into Info.plist; feedChoiceAndIdentifier expects it as the last
// path segment of the beta feed, and failedBetaCheckHidesTheSecret checks that it never shows in
// an error message.
const QString kSecret = QStringLiteral("0123abcd-0123-4567-89ab-0123456789ab");

// Builds an RSS feed with one item per version, in the order given, so a test can list versions
// unsorted and check which one the Updater picks as newest.
QByteArray appcast(const QList<QByteArray> &versions)
{
    QByteArray items;
    // Each version fills the title, the download page link, the enclosure address and the
    // namespaced version attribute of its item.
    for (const QByteArray &version : versions)
        items += "<item><title>Version " + version + "</title><link>https://example.org/download/" + version
            + "</link><enclosure url=\"https://example.org/Trelvane-" + version + ".tar.gz\" sparkle:version=\""
            + version + "\" length=\"1\" type=\"application/octet-stream\"/></item>";
    // The sparkle prefix is declared on the root element so the enclosure's sparkle:version
    // attribute resolves to that namespace.
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" "
           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
           "<channel><title>Trelvane</title>"
        + items + "</channel></rss>";
}

} // namespace

// Records the addresses the application opens.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Every address handed to open, in call order; init clears it before each test.
    QList<QUrl> opened;
public Q_SLOTS:
    // Called by name through QDesktopServices::setUrlHandler, which is why it is declared as a
    // slot.
    void open(const QUrl &url) { opened.append(url); }
};

// The tests run in one process, share m_home and the settings file under it, and rely on init to
// reset state between them.
class StartupTest : public QObject
{
    Q_OBJECT

private:
    // One temporary folder for the whole run, holding the config and data folders, the test bundle
    // and the crash reports; it is removed when the test object is destroyed.
    QTemporaryDir m_home;
    UrlRecorder m_urls;

    // Writes a fresh Info.plist with a name and version plus the given keys, then points AppBundle
    // at it, so every later read of bundle keys sees only this test's values.
    void writeInfo(const QVariantMap &extra)
    {
        QVariantMap info {{QStringLiteral("CFBundleName"), QStringLiteral("Trelvane")},
            {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0.0")}};
        // insert replaces a key already present, so an extra entry such as CFBundleName overrides
        // the default one.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            info.insert(it.key(), it.value());
        const QString bundle = m_home.filePath(QStringLiteral("Trelvane"));
        QDir().mkpath(bundle);
        QVERIFY(PropertyList::write(bundle + QStringLiteral("/Info.plist"), info));
        // Set after the file is written, so no read can see the bundle half-made.
        AppBundle::setBundlePath(bundle);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // The XDG folders are redirected before any setting is read, so settings and the data
        // folder land under m_home rather than the user's own folders.
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toLocal8Bit());
        // Only https is caught; the http feeds of the update tests go over the network to loopback
        // servers, not through QDesktopServices.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_urls, "open");
        // A terminator that does nothing, so a bundle watcher made during launchSequence cannot
        // end the test process.
        QMRMainBundleWatcher::setTerminator([](QObject *) {});
        // The fallback referrer that newsletterReferrer expects when the bundle has no
        // CFBundleDisplayName.
        QApplication::setApplicationDisplayName(QStringLiteral("Trelvane Display"));
    }

    // Runs before each test function and each of its data rows: a default bundle, no recorded
    // addresses, and none of the listed settings keys.
    void init()
    {
        writeInfo({});
        m_urls.opened.clear();
        UserDefaults &defaults = UserDefaults::standard();
        for (const QString &key : {TRVApplicationDelegate::kDaysUsedKey, TRVApplicationDelegate::kDateLastUsedKey,
                 TRVApplicationDelegate::kSuppressNewsletterPromptKey, TRVApplicationDelegate::kUpdateUUIDKey,
                 CrashReporter::kAlwaysSendKey})
            defaults.removeObjectForKey(key);
    }

    // The day counter and the newsletter prompt on the 5th day and every 10th.
    void activityCounter_data()
    {
        // With -1 no count and no last-used date are written, as on a first start.
        QTest::addColumn<qint64>("daysBefore"); // -1: never started
        QTest::addColumn<bool>("lastUsedToday");
        QTest::addColumn<bool>("suppressed");
        // ok maps to response 1000, both cancel forms to 1001, and only cancel-checked sets the
        // suppression checkbox.
        QTest::addColumn<QString>("answer"); // ok, cancel, cancel-checked
        QTest::addColumn<qint64>("daysAfter");
        QTest::addColumn<bool>("prompted");
        QTest::addColumn<bool>("suppressedAfter");
        // Forces qint64 so each row streams the type the column was declared with; a plain int
        // literal would not match the qint64 column.
        const auto days = [](qint64 n) { return n; };
        // No earlier count: the count starts at 1 and day 1 gives no prompt.
        QTest::newRow("first start") << days(-1) << false << false << "ok" << days(1) << false << false;
        // Four days, last used three days ago: the count becomes 5 and the fifth day prompts.
        QTest::newRow("fifth day, cancel") << days(4) << false << false << "cancel" << days(5) << true << false;
        // Already counted today: the count stays 5, yet 5 still prompts, and the ticked checkbox
        // sets the suppression key.
        QTest::newRow("fifth day again, cancel with checkbox")
            << days(5) << true << false << "cancel-checked" << days(5) << true << true;
        // Nine becomes 10, a multiple of ten, so it prompts; the expected suppression and the one
        // opened address (checked at the end) come from the OK answer.
        QTest::newRow("tenth day, OK") << days(9) << false << false << "ok" << days(10) << true << true;
        // Fifteen is neither the fifth day nor a multiple of ten: no prompt.
        QTest::newRow("fifteenth day") << days(14) << false << false << "ok" << days(15) << false << false;
        // Same day: 7 stays 7 and nothing prompts.
        QTest::newRow("same day, no new count") << days(7) << true << false << "ok" << days(7) << false << false;
        // Twenty would prompt, but the suppression key already set keeps it quiet.
        QTest::newRow("twentieth day, suppressed") << days(19) << false << true << "ok" << days(20) << false << true;
        // A count from the settings file at the greatest value stays there.
        const qint64 most = std::numeric_limits<qint64>::max();
        // The largest qint64 must not wrap around to a negative count; it is also not a multiple
        // of ten, so no prompt.
        QTest::newRow("count at its greatest") << most << false << false << "ok" << most << false << false;
    }
    void activityCounter()
    {
        QFETCH(qint64, daysBefore);
        QFETCH(bool, lastUsedToday);
        QFETCH(bool, suppressed);
        QFETCH(QString, answer);
        QFETCH(qint64, daysAfter);
        QFETCH(bool, prompted);
        QFETCH(bool, suppressedAfter);
        writeInfo({{TRVApplicationDelegate::kNewsletterURLKey, QStringLiteral("https://example.org/newsletter/")}});
        UserDefaults &defaults = UserDefaults::standard();
        // In whole seconds, as the settings file holds dates.
        const QDateTime before = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 1);
        if (daysBefore >= 0) {
            defaults.setInteger(daysBefore, TRVApplicationDelegate::kDaysUsedKey);
            // Not today means three days back, which the counter treats as a new day.
            defaults.setObject(lastUsedToday ? before : before.addDays(-3), TRVApplicationDelegate::kDateLastUsedKey);
        }
        if (suppressed)
            defaults.setBool(true, TRVApplicationDelegate::kSuppressNewsletterPromptKey);

        TRVApplicationDelegate delegate;
        QStringList texts;
        // Replaces the real alert: records its two texts and answers as the answer column says.
        delegate.setNewsletterPrompt([&](const QString &message, const QString &informative) {
            texts << message << informative;
            TRVApplicationDelegate::AlertAnswer result;
            result.response = answer == QLatin1String("ok") ? 1000 : 1001;
            result.suppressionChecked = answer == QLatin1String("cancel-checked");
            return result;
        });
        delegate.loadActivityCounter();
        // What it sets, the date among it, is what the settings file can hold.
        QVERIFY(defaults.synchronize());

        QCOMPARE(defaults.integerForKey(TRVApplicationDelegate::kDaysUsedKey), daysAfter);
        const QDateTime last = defaults.objectForKey(TRVApplicationDelegate::kDateLastUsedKey)->toDateTime();
        // Used today: the stored date stays within a second of before. Otherwise it is replaced by
        // a later one.
        QVERIFY(lastUsedToday ? qAbs(last.secsTo(before)) <= 1 : last > before);
        // The prompt ran exactly when the row expects a prompt.
        QCOMPARE(!texts.isEmpty(), prompted);
        if (prompted)
            QCOMPARE(texts.first(), QStringLiteral("Do you want to receive news from Quelmar Software?"));
        QCOMPARE(defaults.boolForKey(TRVApplicationDelegate::kSuppressNewsletterPromptKey), suppressedAfter);
        // Exactly one opened address, and only for a prompt answered with OK.
        QCOMPARE(m_urls.opened.size(), prompted && answer == QLatin1String("ok") ? 1 : 0);
    }

    // The real alert: its texts and buttons, answered with Cancel and the checkbox on.
    void newsletterAlert()
    {
        // This one uses the real QMessageBox, with no prompt override.
        writeInfo({{TRVApplicationDelegate::kNewsletterURLKey, QStringLiteral("https://example.org/newsletter/")}});
        // Count 4 and no last-used date, so this start is the fifth day and the alert opens.
        UserDefaults::standard().setInteger(4, TRVApplicationDelegate::kDaysUsedKey);
        QStringList seen;
        // Queued with zero delay, so it runs inside the alert's modal event loop once
        // loadActivityCounter opens the box: it reads the texts and buttons, ticks the checkbox
        // and clicks the last button, which the expected list shows is Cancel.
        QTimer::singleShot(0, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // With no modal box nothing is recorded, and the QCOMPARE below fails on an empty
            // list.
            if (!box)
                return;
            seen << box->text() << box->informativeText();
            for (QAbstractButton *button : box->buttons())
                seen << button->text();
            box->checkBox()->setChecked(true);
            box->buttons().last()->click();
        });
        TRVApplicationDelegate delegate;
        delegate.loadActivityCounter();
        QCOMPARE(seen,
            (QStringList {QStringLiteral("Do you want to receive news from Quelmar Software?"),
                QStringLiteral("Sign up for our newsletter to receive product news, tips & ticks, "
                               "and special offers"),
                QStringLiteral("OK"), QStringLiteral("Cancel")}));
        // Cancel with the checkbox ticked leaves the suppression key set and opens nothing.
        QVERIFY(UserDefaults::standard().boolForKey(TRVApplicationDelegate::kSuppressNewsletterPromptKey));
        QVERIFY(m_urls.opened.isEmpty());
    }

    void newsletterReferrer_data()
    {
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("referrer");
        // A bundle display name goes into the referrer query item unchanged.
        QTest::newRow("display name of the bundle") << "Trelvane GPS"
                                                    << "Trelvane GPS";
        // An empty name writes no CFBundleDisplayName key, so the referrer falls back to the
        // display name set in initTestCase.
        QTest::newRow("running application's name") << ""
                                                    << "Trelvane Display";
    }
    void newsletterReferrer()
    {
        QFETCH(QString, displayName);
        QFETCH(QString, referrer);
        QVariantMap info {
            {TRVApplicationDelegate::kNewsletterURLKey, QStringLiteral("https://example.org/newsletter/")}};
        if (!displayName.isEmpty())
            info.insert(QStringLiteral("CFBundleDisplayName"), displayName);
        writeInfo(info);
        TRVApplicationDelegate delegate;
        // Opens the newsletter page at once, with no prompt; the recorder catches the address.
        delegate.signUpForNews();
        QCOMPARE(m_urls.opened.size(), 1);
        const QUrl url = m_urls.opened.first();
        QCOMPARE(url.path(), QStringLiteral("/newsletter/"));
        // Decoded fully, so a space in the referrer compares as a plain space and not as an
        // escape.
        QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("referrer"), QUrl::FullyDecoded), referrer);
    }

    void showURL_data()
    {
        QTest::addColumn<QVariant>("represented");
        QTest::addColumn<bool>("opens");
        // Only a string holding an https web address opens anything; text, an empty string and a
        // number open nothing.
        QTest::newRow("web address") << QVariant(QStringLiteral("https://example.org/support")) << true;
        QTest::newRow("no address") << QVariant(QStringLiteral("not an address")) << false;
        QTest::newRow("empty") << QVariant(QString()) << false;
        QTest::newRow("not a string") << QVariant(42) << false;
    }
    void showURL()
    {
        QFETCH(QVariant, represented);
        QFETCH(bool, opens);
        TRVApplicationDelegate delegate;
        QAction item;
        item.setData(represented);
        // The address comes from the item's data, as a menu item's represented object would carry
        // it.
        delegate.showURL(&item);
        QCOMPARE(m_urls.opened.size(), opens ? 1 : 0);
    }

    // Option held at the menu item chooses the beta feed; the update identifier goes with every
    // request and stays the same until it is removed.
    void feedChoiceAndIdentifier()
    {
        // The server answers every request with the same feed, so release and beta checks both get
        // it.
        LoopbackHttpServer server;
        server.contentType = "application/rss+xml";
        // Unordered, and 1.10.0 is the newest only when parts are compared as numbers; compared as
        // text, 1.2.0 would win.
        server.responseBody = appcast({"0.9.0", "1.2.0", "1.10.0", "1.0.0"});
        writeInfo({{Updater::kFeedUrlKey, server.url(QStringLiteral("/release.xml")).toString()},
            {TRVApplicationDelegate::kBetaUpdateFeedBaseURLKey, server.url(QStringLiteral("/beta")).toString()},
            {TRVApplicationDelegate::kCrashReporterAppSecretKey, kSecret}});
        Updater updater;
        QList<Updater::Result> results;
        // Each result is collected here instead of being shown, so the test can count checks.
        updater.setPresenter([&](const Updater::Result &result) { results.append(result); });
        TRVApplicationDelegate delegate;
        delegate.setUpdater(&updater);
        // loadUpdater makes the delegate the updater's delegate, which the next line checks.
        delegate.loadUpdater();
        QCOMPARE(updater.delegate(), &delegate);
        Qt::KeyboardModifiers held;
        // The delegate asks this query for the held keys instead of the keyboard, so each check
        // picks its own modifiers.
        delegate.setModifierQuery([&] { return held; });

        // Sets the held keys, starts one check and waits until exactly one more result arrives.
        const auto check = [&](Qt::KeyboardModifiers modifiers) {
            held = modifiers;
            const qsizetype count = results.size();
            delegate.checkForUpdates(nullptr);
            QTRY_COMPARE(results.size(), count + 1);
        };
        // Alt held: the check uses the beta feed, whose request path is the beta base followed by
        // the secret.
        check(Qt::AltModifier);
        QVERIFY(delegate.shouldUseBetaUpdateFeed());
        check(Qt::NoModifier);
        QVERIFY(!delegate.shouldUseBetaUpdateFeed());
        // With the identifier removed, the next check has to make a new one.
        UserDefaults::standard().removeObjectForKey(TRVApplicationDelegate::kUpdateUUIDKey);
        // Shift is not Alt, so this check goes to the release feed as well.
        check(Qt::ShiftModifier);

        // One request per check, in the order the checks ran.
        QCOMPARE(server.requests.size(), 3);
        QList<QString> uuids;
        for (const auto &request : server.requests)
            uuids << QUrlQuery(QUrl(QString::fromUtf8(request.target))).queryItemValue(QStringLiteral("uuid"));
        QCOMPARE(QUrl(QString::fromUtf8(server.requests[0].target)).path(), QStringLiteral("/beta/") + kSecret);
        QCOMPARE(QUrl(QString::fromUtf8(server.requests[1].target)).path(), QStringLiteral("/release.xml"));
        QCOMPARE(QUrl(QString::fromUtf8(server.requests[2].target)).path(), QStringLiteral("/release.xml"));
        // The identifier is an uppercase hexadecimal UUID in its usual 8-4-4-4-12 groups.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(uuids[0])
                    .hasMatch());
        // The second check reused the stored identifier; the third one, after the removal, got a
        // new one, which is what is stored now.
        QCOMPARE(uuids[1], uuids[0]);
        QVERIFY(uuids[2] != uuids[0]);
        QCOMPARE(UserDefaults::standard().stringForKey(TRVApplicationDelegate::kUpdateUUIDKey), uuids[2]);

        // All three checks read the same feed and find 1.10.0, with its item's link as the
        // download page.
        for (const Updater::Result &result : std::as_const(results)) {
            QCOMPARE(result.outcome, Updater::Outcome::UpdateFound);
            QCOMPARE(result.item->displayVersion(), QStringLiteral("1.10.0"));
            QCOMPARE(result.item->downloadPage, QUrl(QStringLiteral("https://example.org/download/1.10.0")));
        }
    }

    void updateOutcome_data()
    {
        // server means the loopback server's address; any other text is written as the feed
        // address as it stands; an empty one writes no feed key at all.
        QTest::addColumn<QString>("feed"); // "server" or a fixed address
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("outcome");
        QTest::newRow("up to date") << "server" << 200 << appcast({"0.9", "1.0"}) << int(Updater::Outcome::UpToDate);
        // A 500 answer fails even when its body is a valid feed with a newer version.
        QTest::newRow("server error") << "server" << 500 << appcast({"2.0"}) << int(Updater::Outcome::Failed);
        QTest::newRow("not an appcast") << "server" << 200 << QByteArray("<html>hello</html>")
                                        << int(Updater::Outcome::Failed);
        // Cut off after the item element, so the XML never closes.
        QTest::newRow("broken XML") << "server" << 200 << QByteArray("<rss><channel><item>")
                                    << int(Updater::Outcome::Failed);
        // A feed that declares an entity is refused unexpanded (here it would only name a newer
        // version; expanded a few thousand times over, it would fill the memory).
        QTest::newRow("entity declared") << "server" << 200
                                         << appcast({"&v;"}).replace("<rss", "<!DOCTYPE rss [<!ENTITY v \"2.0\">]><rss")
                                         << int(Updater::Outcome::Failed);
        QTest::newRow("plain http feed") << "http://example.org/appcast.xml" << 200 << QByteArray()
                                         << int(Updater::Outcome::Failed);
        QTest::newRow("no feed") << "" << 200 << QByteArray() << int(Updater::Outcome::Failed);
    }
    void updateOutcome()
    {
        QFETCH(QString, feed);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, outcome);
        LoopbackHttpServer server;
        server.status = status;
        server.responseBody = body;
        QVariantMap info;
        if (!feed.isEmpty())
            info.insert(Updater::kFeedUrlKey,
                feed == QLatin1String("server") ? server.url(QStringLiteral("/appcast.xml")).toString() : feed);
        writeInfo(info);
        Updater updater;
        std::optional<Updater::Result> result;
        updater.setPresenter([&](const Updater::Result &r) { result = r; });
        TRVApplicationDelegate delegate;
        delegate.setUpdater(&updater);
        delegate.loadUpdater();
        delegate.checkForUpdates(nullptr);
        QTRY_VERIFY(result.has_value());
        QCOMPARE(int(result->outcome), outcome);
        // Rows not using the server must never reach it.
        if (feed != QLatin1String("server"))
            QVERIFY(server.requests.isEmpty());
    }

    // The beta feed's address ends in the crash-reporting secret; a failed check tells what the
    // server answered without showing the address.
    void failedBetaCheckHidesTheSecret_data()
    {
        QTest::addColumn<int>("status");
        // Two different failure statuses, to show the message carries the status number itself.
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
    }
    void failedBetaCheckHidesTheSecret()
    {
        QFETCH(int, status);
        LoopbackHttpServer server;
        server.status = status;
        writeInfo({{TRVApplicationDelegate::kBetaUpdateFeedBaseURLKey, server.url(QStringLiteral("/beta")).toString()},
            {TRVApplicationDelegate::kCrashReporterAppSecretKey, kSecret}});
        Updater updater;
        std::optional<Updater::Result> result;
        updater.setPresenter([&](const Updater::Result &r) { result = r; });
        TRVApplicationDelegate delegate;
        delegate.setUpdater(&updater);
        delegate.loadUpdater();
        // Alt is always held, so this check goes to the beta feed whose path holds the secret.
        delegate.setModifierQuery([] { return Qt::KeyboardModifiers(Qt::AltModifier); });
        delegate.checkForUpdates(nullptr);
        QTRY_VERIFY(result.has_value());
        QCOMPARE(server.requests.size(), 1);
        QCOMPARE(int(result->outcome), int(Updater::Outcome::Failed));
        QVERIFY2(!result->errorMessage.contains(kSecret), qPrintable(result->errorMessage));
        // The message names the status only, not the address the request went to.
        QCOMPARE(result->errorMessage, QStringLiteral("The update feed answered HTTP status %1.").arg(status));
    }

    void updateAlertGoesOnTheMainWindow()
    {
        // The answer of a check goes on the main window even while another window is active.
        LoopbackHttpServer server;
        server.responseBody = appcast({"1.0"});
        writeInfo({{Updater::kFeedUrlKey, server.url(QStringLiteral("/appcast.xml")).toString()}});
        QMainWindow main;
        main.show();
        QWidget other;
        other.show();
        // Another window is made active before the check, so the test shows the alert is not
        // placed on whichever window is active.
        QApplication::setActiveWindow(&other);
        Updater updater;
        // No presenter is set, so the result is shown as a real message box.
        updater.checkForUpdates(nullptr);
        QMessageBox *box = nullptr;
        // The box is a child of the main window and of no other.
        QTRY_VERIFY((box = main.findChild<QMessageBox *>()) != nullptr);
        QVERIFY(!other.findChild<QMessageBox *>());
        box->close();
    }

    // Quit's key works in every window of the application, not only in the main window that holds
    // the menu bar.
    void quitKeyFromAnotherWindow()
    {
        TRVApplicationDelegate delegate;
        QMainWindow main;
        installApplicationMenu(main.menuBar(), &delegate);
        QAction *quit = nullptr;
        // Quit is found by its menu role, not by its text.
        for (QAction *menu : main.menuBar()->actions())
            for (QAction *item : menu->menu()->actions())
                if (item->menuRole() == QAction::QuitRole)
                    quit = item;
        QVERIFY(quit);
        // The offscreen platform has no standard keys; a desktop's gives Ctrl+Q.
        if (quit->shortcut().isEmpty())
            quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        main.show();
        QWidget other;
        other.show();
        // The key goes to the other window, which has no menu bar; the test expects both windows
        // to close.
        QApplication::setActiveWindow(&other);
        QVERIFY(QTest::qWaitForWindowActive(&other, 120000));
        QTest::keyClick(&other, Qt::Key_Q, Qt::ControlModifier);
        QTRY_VERIFY(!main.isVisible());
        QVERIFY(!other.isVisible());
    }

    // A menu shows the actions it holds as items: the Quit action carried into the windows leaves
    // the menus alone (the menu bar's others, a text field's context menu), and its key still quits
    // while one is open.
    void menusKeepTheirOwnItems()
    {
        TRVApplicationDelegate delegate;
        QMainWindow main;
        installApplicationMenu(main.menuBar(), &delegate);
        QAction *quit = nullptr;
        QMenu *help = nullptr;
        for (QAction *menu : main.menuBar()->actions()) {
            for (QAction *item : menu->menu()->actions())
                if (item->menuRole() == QAction::QuitRole)
                    quit = item;
            // The Help menu is found by its text, mnemonic included.
            if (menu->text() == QStringLiteral("&Help"))
                help = menu->menu();
        }
        QVERIFY(quit && help);
        if (quit->shortcut().isEmpty())
            quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        QLineEdit field;
        main.setCentralWidget(&field);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main, 120000));
        // The items are taken before the popup, so the comparison shows that opening the menu adds
        // nothing to it, the carried Quit action included.
        const QList<QAction *> helpItems = help->actions();
        help->popup(main.geometry().center());
        QTRY_VERIFY(help->isVisible());
        QCOMPARE(help->actions(), helpItems);
        help->close();
        // The context menu is made by the field and handed over, so unique_ptr deletes it at the
        // end.
        std::unique_ptr<QMenu> context(field.createStandardContextMenu());
        const QList<QAction *> contextItems = context->actions();
        context->popup(main.geometry().center());
        QTRY_VERIFY(context->isVisible());
        QCOMPARE(context->actions(), contextItems);
        QVERIFY(!context->actions().contains(quit));
        // The key is sent to the open context menu, and still quits.
        QTest::keyClick(context.get(), Qt::Key_Q, Qt::ControlModifier);
        QTRY_VERIFY(!main.isVisible());
        // Gives the field back, so main no longer owns it.
        main.takeCentralWidget();
    }

    void versions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        // order is the sign of compareVersions(a, b); each row is also checked with its arguments
        // swapped.
        QTest::newRow("numeric parts") << "1.10"
                                       << "1.9" << 1;
        // A missing part counts as zero, so 1 equals 1.0.
        QTest::newRow("missing parts are 0") << "1.0"
                                             << "1" << 0;
        QTest::newRow("older") << "1.0.0"
                               << "1.0.1" << -1;
        QTest::newRow("text part") << "1.0b2"
                                   << "1.0b1" << 1;
        QTest::newRow("numbers as numbers, 1.9 < 1.10") << "1.9"
                                                        << "1.10" << -1;
        // A pre-release tag puts a version below its release, both with three parts and with two.
        QTest::newRow("beta below its release") << "1.1.0b2"
                                                << "1.1.0" << -1;
        QTest::newRow("beta below its short release") << "1.1b2"
                                                      << "1.1" << -1;
        // Yet a pre-release stays above any earlier release.
        QTest::newRow("beta above the release before") << "1.1.0b2"
                                                       << "1.0.9" << 1;
        QTest::newRow("release candidate below its release") << "2.0-rc.1"
                                                             << "2.0" << -1;
        // Tags rank dev, then alpha or a, then beta or b, then rc, all below the release itself.
        QTest::newRow("alpha below beta") << "2.0alpha3"
                                          << "2.0beta1" << -1;
        QTest::newRow("a below b") << "2.0a9"
                                   << "2.0b1" << -1;
        QTest::newRow("beta below release candidate") << "2.0b5"
                                                      << "2.0rc1" << -1;
        QTest::newRow("dev below alpha") << "2.0.dev4"
                                         << "2.0a1" << -1;
        // Tags compare without regard to case.
        QTest::newRow("tags without regard to case") << "2.0RC1"
                                                     << "2.0rc1" << 0;
        QTest::newRow("pre-release below a later patch") << "1.0b1"
                                                         << "1.0.1" << -1;
    }
    void versions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        QCOMPARE(Updater::compareVersions(a, b), order);
        // Swapping the arguments must flip the sign; with order 0 both calls must give 0.
        QCOMPARE(Updater::compareVersions(b, a), -order);
    }

    // A feed server that takes the request and never answers.
    void stalledFeed()
    {
        // Accepts connections but never sends a byte.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> held;
        // Sockets are kept so the connection stays open and only the transfer timeout can end the
        // check.
        connect(&silent, &QTcpServer::newConnection, this, [&] { held.append(silent.nextPendingConnection()); });
        writeInfo({{Updater::kFeedUrlKey, QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(silent.serverPort())}});
        Updater updater;
        // 300 ms without data counts as no answer.
        updater.setTransferTimeout(300);
        std::optional<Updater::Result> result;
        updater.setPresenter([&](const Updater::Result &r) { result = r; });
        updater.checkForUpdates(nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 120000);
        QCOMPARE(int(result->outcome), int(Updater::Outcome::Failed));
        QCOMPARE(result->errorMessage, QStringLiteral("The update server did not answer in time."));
        // One connection only: the check fails without trying again.
        QCOMPARE(held.size(), 1);
    }

    // A feed server that answers and then sends a byte now and then, never idle long enough for the
    // transfer timeout: the check still ends, and the next one can run.
    void tricklingFeed()
    {
        QTcpServer trickle;
        QVERIFY(trickle.listen(QHostAddress::LocalHost));
        QTimer drip;
        QList<QPointer<QTcpSocket>> held;
        connect(&trickle, &QTcpServer::newConnection, this, [&] {
            // The header promises 100000 bytes, then only a single space comes every 50 ms, so the
            // 1000 ms transfer timeout never fires and only the 1500 ms check deadline ends the
            // check.
            QTcpSocket *socket = trickle.nextPendingConnection();
            // Parented to the server so the sockets are freed with it; held keeps QPointers, so a
            // socket already deleted is skipped by the drip.
            socket->setParent(&trickle);
            socket->write(
                "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: 100000\r\n\r\n<rss>");
            held.append(socket);
        });
        connect(&drip, &QTimer::timeout, this, [&] {
            for (QTcpSocket *socket : std::as_const(held))
                if (socket)
                    socket->write(" ");
        });
        drip.start(50);
        writeInfo(
            {{Updater::kFeedUrlKey, QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(trickle.serverPort())}});
        Updater updater;
        updater.setTransferTimeout(1000);
        updater.setCheckDeadline(1500);
        QList<Updater::Result> results;
        updater.setPresenter([&](const Updater::Result &r) { results.append(r); });
        updater.checkForUpdates(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 120000);
        QCOMPARE(int(results.first().outcome), int(Updater::Outcome::Failed));
        QCOMPARE(results.first().errorMessage, QStringLiteral("The update server did not answer in time."));
        // The finished check must no longer count as running, or the next check could not start.
        QVERIFY(!updater.isChecking());
        updater.checkForUpdates(nullptr);
        // A second connection shows the second check really sent a new request.
        QTRY_COMPARE_WITH_TIMEOUT(held.size(), 2, 120000);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 120000);
    }

    // The shipped bundle carries no placeholder web addresses: they are empty until configured.
    void shippedAddressesAreEmpty()
    {
        // The staged bundle, found through TRELVANE_BUNDLE, not the test bundle written by
        // writeInfo.
        const auto info = PropertyList::readDictionary(qEnvironmentVariable("TRELVANE_BUNDLE") + "/Info.plist");
        QVERIFY(info);
        for (const QString &key : {Updater::kFeedUrlKey, TRVApplicationDelegate::kBetaUpdateFeedBaseURLKey,
                 TRVApplicationDelegate::kCrashReporterUploadURLKey, TRVApplicationDelegate::kNewsletterURLKey,
                 TRVApplicationDelegate::kWebsiteURLKey}) {
            // Each key must be present and hold an empty string, not be left out.
            QVERIFY2(info->contains(key), qPrintable(key));
            QCOMPARE(info->value(key).toString(), QString());
        }
    }

    // Unset addresses: their menu items are left out, the newsletter prompt never shows, nothing is
    // requested. Set (to a loopback server): the items are there and do their work.
    void webAddresses_data()
    {
        QTest::addColumn<bool>("set");
        QTest::newRow("unset") << false;
        QTest::newRow("set") << true;
    }
    void webAddresses()
    {
        QFETCH(bool, set);
        LoopbackHttpServer server;
        server.contentType = "application/rss+xml";
        server.responseBody = appcast({"0.9.0"});
        if (set)
            writeInfo({{Updater::kFeedUrlKey, server.url(QStringLiteral("/appcast.xml")).toString()},
                {TRVApplicationDelegate::kNewsletterURLKey, QStringLiteral("https://news.test/newsletter/")},
                {TRVApplicationDelegate::kWebsiteURLKey, QStringLiteral("https://site.test/trelvane/")}});
        else
            writeInfo({{Updater::kFeedUrlKey, QString()}, {TRVApplicationDelegate::kNewsletterURLKey, QString()},
                {TRVApplicationDelegate::kWebsiteURLKey, QString()}});
        Updater updater;
        std::optional<Updater::Result> result;
        updater.setPresenter([&](const Updater::Result &r) { result = r; });
        TRVApplicationDelegate delegate;
        delegate.setUpdater(&updater);
        delegate.loadUpdater();
        QMenuBar bar;
        installApplicationMenu(&bar, &delegate);
        QMap<QString, QAction *> items;
        for (QAction *menu : bar.actions())
            for (QAction *item : menu->menu()->actions())
                items.insert(QString(item->text()).remove(QLatin1Char('&')), item);
        QCOMPARE(items.contains(QStringLiteral("Check for Updates…")), set);
        QCOMPARE(items.contains(QStringLiteral("Sign Up for Newsletter…")), set);
        QCOMPARE(items.contains(QStringLiteral("Trelvane Website")), set);
        // Help has no web address to depend on, so it is there in both rows.
        QVERIFY(items.contains(QStringLiteral("Trelvane Help")));

        // The fifth day: the newsletter prompt only with a newsletter page.
        UserDefaults::standard().setInteger(4, TRVApplicationDelegate::kDaysUsedKey);
        int prompts = 0;
        delegate.setNewsletterPrompt([&](const QString &, const QString &) {
            ++prompts;
            return TRVApplicationDelegate::AlertAnswer();
        });
        // With four days already counted, this start is the fifth day.
        delegate.loadActivityCounter();
        QCOMPARE(prompts, set ? 1 : 0);

        if (set) {
            // Runs a real check against the server; 0.9.0 is older than the bundle's 1.0.0, so the
            // result is UpToDate.
            items.value(QStringLiteral("Check for Updates…"))->trigger();
            QTRY_VERIFY(result.has_value());
            QCOMPARE(int(result->outcome), int(Updater::Outcome::UpToDate));
            items.value(QStringLiteral("Sign Up for Newsletter…"))->trigger();
            items.value(QStringLiteral("Trelvane Website"))->trigger();
            // Newsletter and website are both https, so the recorder catches two addresses; the
            // feed went to the server.
            QCOMPARE(m_urls.opened.size(), 2);
        }
        // A short wait lets any late request reach the server before they are counted.
        QTest::qWait(50);
        QCOMPARE(server.requests.size(), set ? 1 : 0);
    }

    // The launch: registrations first, then the deferred steps in order; none of them runs while
    // the crash-report prompt is open.
    void launchSequence()
    {
        LoopbackHttpServer server;
        // Crash reports are read from a folder under m_home, which the reporter is pointed at
        // below.
        const QString reports = m_home.filePath(QStringLiteral("reports"));
        QDir().mkpath(reports);
        // One crash report is waiting, so the report prompt is expected to open during launch.
        QFile report(reports + QStringLiteral("/20240101-000000-1.crash"));
        QVERIFY(report.open(QIODevice::WriteOnly));
        report.write("Signal: 11 (SIGSEGV)\n");
        report.close();
        writeInfo({{TRVApplicationDelegate::kCrashReporterAppSecretKey, kSecret},
            {TRVApplicationDelegate::kCrashReporterUploadURLKey, server.url(QStringLiteral("/crashes")).toString()}});
        UserDefaults::standard().setBool(true, CrashReporter::kAlwaysSendKey);

        CrashReporter reporter;
        reporter.setReportsDirectory(reports);
        Updater updater;
        TRVApplicationDelegate delegate;
        delegate.setCrashReporter(&reporter);
        delegate.setUpdater(&updater);
        delegate.setNewsletterPrompt(
            [](const QString &, const QString &) { return TRVApplicationDelegate::AlertAnswer(); });
        bool stepsRanDuringPrompt = false;
        bool prompted = false;
        // Spins the event loop for 200 ms, giving any deferred step the chance to run while the
        // prompt is open, then answers false, which declines.
        delegate.setReportPrompt([&](QString *, QString *, QString *) {
            prompted = true;
            QDeadlineTimer deadline(200);
            while (!deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // Three marks of the deferred steps: the updater has a delegate, a bundle watcher
            // exists, or the day counter was saved.
            stepsRanDuringPrompt = updater.delegate() || delegate.mainBundleWatcher()
                || UserDefaults::standard().objectForKey(TRVApplicationDelegate::kDaysUsedKey);
            return false;
        });

        // Once both calls return, the registrations are done, crashing on exceptions is on and the
        // reporter is started, but the updater has no delegate yet.
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        QVERIFY(UserDefaults::standard().boolForKey(TRVApplicationDelegate::kCrashOnExceptionsKey));
        QVERIFY(!UserDefaults::standard().objectForKey(CrashReporter::kAlwaysSendKey));
        QVERIFY(reporter.isStarted());
        QVERIFY(!updater.delegate());

        // The day counter is taken as the last deferred step to land; by then all of them must
        // have run.
        QTRY_VERIFY(UserDefaults::standard().objectForKey(TRVApplicationDelegate::kDaysUsedKey).has_value());
        QVERIFY(prompted);
        QVERIFY(!stepsRanDuringPrompt);
        QCOMPARE(updater.delegate(), &delegate);
        QVERIFY(delegate.mainBundleWatcher());
        // The report was declined, so nothing was uploaded.
        QVERIFY(server.requests.isEmpty());
        QVERIFY(!QFile::exists(report.fileName())); // declined: discarded
    }

    void windowsMadeOnce()
    {
        TRVApplicationDelegate delegate;
        // The first call makes the help window; the second call, after it was closed, shows the
        // same controller again.
        delegate.showHelpWindow();
        TRVHelpWindowController *help = delegate.helpWindowController();
        QVERIFY(help && help->isVisible());
        help->close();
        delegate.showHelpWindow();
        QCOMPARE(delegate.helpWindowController(), help);
        QVERIFY(help->isVisible());
        // Closing the last window is expected to end the application.
        QVERIFY(delegate.applicationShouldTerminateAfterLastWindowClosed());
    }
};

// Makes the application object and runs every test slot of StartupTest in order.
QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
