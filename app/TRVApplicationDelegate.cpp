/*
 * Runs the application's start-up and serves its menu actions, the updater's feed questions and
 * crash-report consent. After launch it sets up crash reporting, then schedules the updater, the
 * bundle watcher, the usage counter and the leftover-file cleanup, each on a later turn of the
 * event loop. performDeferred holds these steps in m_waitingSteps while a crash-report prompt is
 * open (m_promptDepth above zero). runDeferredAfterPrompt later releases them one per turn, in
 * their original order. Consent starts gathering the log alongside the prompt, and the report is
 * sent once both the user's agreement and the log have arrived, whichever comes last;
 * crashReporterAttachments then builds the attached text from both.
 */
#include "app/TRVApplicationDelegate.h"

#include "app/MoveToApplications.h"
#include "engine/GPSStagedFileRecord.h"
#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/FileStaging.h"
#include "platform/Localization.h"
#include "platform/RunLoop.h"
#include "platform/SecureUrl.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "utilities/QMRTemporary.h"

#include "app/QMRMainBundleWatcher.h"
#include "app/TRVLogGatherer.h"
#include "app/TRVQuitController.h"
#include "app/windows/QMRAboutWindowController.h"
#include "app/windows/QMRCrashReporterWindowController.h"
#include "app/windows/TRVHelpWindowController.h"
#include "app/windows/TRVPreferencesWindowController.h"

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <limits>

namespace {

// Modifier flag of the Option (Alt) key.
constexpr Qt::KeyboardModifier kOptionKey = Qt::AltModifier;

// Notes the application's quit request (QEvent::Quit reaches the application object before its
// windows are closed and its event loops end) while it is installed.
class QuitRequestWatch : public QObject
{
public:
    // Installs itself on the application object when there is one; with none, seen() stays false.
    // Qt drops the filter when this object is destroyed, so the watch lasts only as long as its
    // scope.
    QuitRequestWatch()
    {
        if (QCoreApplication *app = QCoreApplication::instance())
            app->installEventFilter(this);
    }
    bool seen() const { return m_seen; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only a quit event sent to the application itself counts. The event is never consumed, so
        // quitting goes on as usual.
        if (event->type() == QEvent::Quit && watched == QCoreApplication::instance())
            m_seen = true;
        return false;
    }

private:
    bool m_seen = false;
};

// Creates the controller on first use and keeps it, so later calls show the same window again.
template <typename Controller> void showController(std::unique_ptr<Controller> &controller, QObject *sender)
{
    if (!controller)
        controller = std::make_unique<Controller>();
    // showWindow() brings the window forward itself; a second request would be a second activation.
    controller->showWindow(sender);
}

} // namespace

// The crash reporter and updater are process-wide shared objects, held here without ownership. The
// quit controller and the log gatherer are children of this object.
TRVApplicationDelegate::TRVApplicationDelegate(QObject *parent)
    : QObject(parent)
    , m_crashReporter(&CrashReporter::sharedReporter())
    , m_updater(&Updater::sharedUpdater())
    , m_quitController(new TRVQuitController(this))
    , m_logGatherer(new TRVLogGatherer(this))
{
}

TRVApplicationDelegate::~TRVApplicationDelegate()
{
    // Detaches from the shared reporter. The updater is detached only while this object is still
    // its delegate, so a delegate set elsewhere later is left in place.
    if (m_crashReporter)
        m_crashReporter->setDelegate(nullptr);
    if (m_updater && m_updater->delegate() == this)
        m_updater->setDelegate(nullptr);
}

std::optional<QString> TRVApplicationDelegate::infoString(const QString &key)
{
    const QVariant value = AppBundle::objectForInfoDictionaryKey(key);
    // Absent unless the info entry is a non-empty string: a number and an empty string both give
    // nullopt.
    if (value.typeId() != QMetaType::QString || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

// Start-up

void TRVApplicationDelegate::applicationWillFinishLaunching()
{
    moveToApplicationsFolderIfNecessary();
}

void TRVApplicationDelegate::applicationDidFinishLaunching()
{
    UserDefaults &defaults = UserDefaults::standard();
    defaults.registerDefaults({{kCrashOnExceptionsKey, true}});
    // Removed at every launch, so no stored always-send choice carries over from an earlier run.
    defaults.removeObjectForKey(CrashReporter::kAlwaysSendKey);

    m_crashReporter->setDelegate(this);
    m_crashReporter->setUserConfirmationHandler(
        [this](const QList<CrashReport> &reports) { return crashReporterShouldAwaitUserConfirmation(reports); });
    // setUploadUrl is called only when the info entry is present.
    if (const auto upload = infoString(kCrashReporterUploadURLKey))
        m_crashReporter->setUploadUrl(QUrl(*upload, QUrl::StrictMode));
    // A missing secret passes an empty string; the reporter is started either way.
    m_crashReporter->start(infoString(kCrashReporterAppSecretKey).value_or(QString()), {CrashReporterService::Crashes});

    // Each step runs on its own later turn, in this order, and waits if a crash-report prompt is
    // open by then.
    performDeferred(&TRVApplicationDelegate::loadUpdater);
    performDeferred(&TRVApplicationDelegate::loadMainBundleWatcher);
    performDeferred(&TRVApplicationDelegate::loadActivityCounter);
    performDeferred(&TRVApplicationDelegate::removeLeftoverFiles);

    // A settings file set aside when the store opened is told now; one a save sets aside, when it is.
    connect(&defaults, &UserDefaults::fileSetAside, this, &TRVApplicationDelegate::presentSettingsSetAside);
    presentSettingsSetAside();
}

void TRVApplicationDelegate::presentSettingsSetAside()
{
    const QStringList keptAs = UserDefaults::standard().takeSetAsideFiles();
    // Once a run: a later one is in the system log.
    if (keptAs.isEmpty() || m_settingsSetAsidePresented)
        return;
    m_settingsSetAsidePresented = true;
    // Only the first set-aside file is named: its file name goes in the description and its folder
    // in the failure reason.
    const QFileInfo kept(keptAs.first());
    const QString description = stringWithFormat(
        Localization::localizedString(QStringLiteral("The settings file could not be used: it was set aside as “%@”.")),
        {kept.fileName()});
    PlatformError error;
    error.domain = kSettingsErrorDomain;
    error.code = kSettingsSetAsideErrorCode;
    error.localizedDescription = description;
    error.userInfo.insert(QStringLiteral("NSLocalizedDescription"), description);
    error.userInfo.insert(PlatformError::kLocalizedFailureReasonKey,
        stringWithFormat(Localization::localizedString(QStringLiteral(
                             "It is kept in the folder “%@”. The settings that could not be kept from it are back "
                             "to their defaults.")),
            {kept.absolutePath()}));
    ErrorPresenter::present(error);
}

void TRVApplicationDelegate::removeLeftoverFiles()
{
    // The folders are found here, where a data folder that cannot be made is presented; the removal
    // waits for the list's lock and syncs the list, so it runs on a worker.
    const QString settingsFolder = QFileInfo(UserDefaults::standardSettingsPath()).absolutePath();
    // The result is not used; the call is made only so that the folder is found now, on this
    // thread.
    GPSStagedFileRecord::listPath();
    m_leftoverRemoval.start(
        this,
        [settingsFolder](const GPSOutputFinisher::StillWanted &) {
            // On the worker, the counts of removed files decide whether anything is logged, so a
            // start with nothing left over writes nothing.
            const int temporary = qmr_removeLeftoverTemporaryFiles();
            // Staged outputs, and what saves of the data folder and of the settings left beside their files.
            const int staged = GPSStagedFileRecord::removeLeftovers() + FileStaging::removeLeftovers(settingsFolder);
            if (temporary > 0 || staged > 0)
                SystemLog::log(
                    QStringLiteral("Removed %1 temporary and %2 staged files left by instances that no longer run")
                        .arg(temporary)
                        .arg(staged));
            // Reports success with no error on every path, and the completion does nothing.
            return GPSOutputFinisher::Outcome {true, std::nullopt};
        },
        [](const GPSOutputFinisher::Outcome &) {});
}

void TRVApplicationDelegate::performDeferred(void (TRVApplicationDelegate::*step)())
{
    RunLoop::nextTurn(this, [this, step] {
        // A step also waits while earlier steps still wait, so no step overtakes another. For
        // example, loadUpdater held during a prompt keeps loadMainBundleWatcher behind it.
        if (m_promptDepth > 0 || !m_waitingSteps.isEmpty())
            m_waitingSteps.append(step);
        else
            (this->*step)();
    });
}

void TRVApplicationDelegate::runDeferredAfterPrompt()
{
    // Nothing to do while a prompt is still open or when no step waits.
    if (m_promptDepth > 0 || m_waitingSteps.isEmpty())
        return;
    RunLoop::nextTurn(this, [this] {
        // Checked again on the later turn, since a prompt may have opened in the meantime.
        if (m_promptDepth > 0 || m_waitingSteps.isEmpty())
            return;
        const auto step = m_waitingSteps.takeFirst();
        (this->*step)();
        // Chains itself so each waiting step gets its own turn, with the prompt state checked
        // again before each one.
        runDeferredAfterPrompt();
    });
}

void TRVApplicationDelegate::loadUpdater()
{
    m_updater->setDelegate(this);
}

void TRVApplicationDelegate::loadMainBundleWatcher()
{
    // Parented to this delegate, so it lives as long as the delegate does.
    m_mainBundleWatcher = new QMRMainBundleWatcher(this);
}

TRVApplicationDelegate::AlertAnswer TRVApplicationDelegate::runNewsletterAlert(
    const QString &message, const QString &informativeText)
{
    QMessageBox alert;
    alert.setIcon(QMessageBox::Information);
    alert.setWindowTitle(AppBundle::bundleName());
    alert.setText(message);
    alert.setInformativeText(informativeText);
    // The message box owns the checkbox once it is set and deletes it; the checkbox is read after
    // exec() while the box still exists.
    auto *suppression = new QCheckBox(Localization::localizedString(QStringLiteral("Do not show this message again")));
    alert.setCheckBox(suppression);
    QPushButton *ok = alert.addButton(Localization::localizedString(QStringLiteral("OK")), QMessageBox::AcceptRole);
    QPushButton *cancel
        = alert.addButton(Localization::localizedString(QStringLiteral("Cancel")), QMessageBox::RejectRole);
    alert.setDefaultButton(ok);
    alert.setEscapeButton(cancel);
    alert.exec();
    AlertAnswer answer;
    // Any close other than OK, including Escape (which is mapped to Cancel), counts as the second
    // button.
    answer.response = alert.clickedButton() == ok ? kAlertFirstButtonReturn : kAlertFirstButtonReturn + 1;
    answer.suppressionChecked = suppression->isChecked();
    return answer;
}

void TRVApplicationDelegate::loadActivityCounter()
{
    UserDefaults &defaults = UserDefaults::standard();
    qint64 daysUsed = defaults.integerForKey(kDaysUsedKey);
    const std::optional<QVariant> lastUsed = defaults.objectForKey(kDateLastUsedKey);
    const QDateTime now = QDateTime::currentDateTime();
    // Counts as the same day only when a stored date exists and, in local time, falls on today's
    // date. A stored value of any other type counts as a new day.
    const bool sameDay = lastUsed && lastUsed->typeId() == QMetaType::QDateTime
        && lastUsed->toDateTime().toLocalTime().date() == now.date();
    if (!sameDay) {
        // A count from the settings file may stand at the greatest value already: it stays there.
        if (daysUsed < std::numeric_limits<qint64>::max())
            ++daysUsed;
        defaults.setInteger(daysUsed, kDaysUsedKey);
        // In whole seconds: the settings file is XML, whose dates hold no fraction of a second.
        defaults.setObject(QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch()), kDateLastUsedKey);
    }
    // Without a newsletter page there is nothing to sign up to: no prompt.
    if (!canSignUpForNews() || defaults.boolForKey(kSuppressNewsletterPromptKey)
        || !(daysUsed == 5 || (daysUsed > 0 && daysUsed % 10 == 0)))
        return;

    const QString message
        = Localization::localizedString(QStringLiteral("Do you want to receive news from Quelmar Software?"));
    const QString informative = Localization::localizedString(
        QStringLiteral("Sign up for our newsletter to receive product news, tips & ticks, and special offers"));
    const AlertAnswer answer
        = m_newsletterPrompt ? m_newsletterPrompt(message, informative) : runNewsletterAlert(message, informative);
    // Agreeing opens the sign-up page and stops future prompts. Cancelling stops them only when
    // the box was ticked.
    if (answer.response == kAlertFirstButtonReturn) {
        signUpForNews(nullptr);
        defaults.setBool(true, kSuppressNewsletterPromptKey);
    } else if (answer.suppressionChecked) {
        defaults.setBool(true, kSuppressNewsletterPromptKey);
    }
}

// Menu actions

bool TRVApplicationDelegate::canCheckForUpdates()
{
    const std::optional<QString> feed = infoString(Updater::kFeedUrlKey);
    // True only when the info entry exists and isSecureWebUrl accepts it.
    return feed && isSecureWebUrl(QUrl(*feed, QUrl::StrictMode));
}

bool TRVApplicationDelegate::canSignUpForNews()
{
    const std::optional<QString> page = infoString(kNewsletterURLKey);
    return page && isSecureWebUrl(QUrl(*page, QUrl::StrictMode));
}

std::optional<QString> TRVApplicationDelegate::websiteURL()
{
    const std::optional<QString> site = infoString(kWebsiteURLKey);
    if (!site || !isSecureWebUrl(QUrl(*site, QUrl::StrictMode)))
        return std::nullopt;
    return site;
}

void TRVApplicationDelegate::signUpForNews(QObject *sender)
{
    Q_UNUSED(sender)
    const std::optional<QString> page = infoString(kNewsletterURLKey);
    if (!page)
        return;
    QUrl url(*page, QUrl::StrictMode);
    // Only an https address is opened; anything else is logged and dropped.
    if (!url.isValid() || url.scheme() != QLatin1String("https")) {
        SystemLog::log(QStringLiteral("The newsletter address is not a secure web address"));
        return;
    }
    // The referrer is the bundle's display name, or else the running application's display name.
    // With neither, the query is left empty.
    std::optional<QString> name = infoString(QStringLiteral("CFBundleDisplayName"));
    if (!name) {
        const QString running = QGuiApplication::applicationDisplayName();
        if (!running.isEmpty())
            name = running;
    }
    QUrlQuery query;
    if (name)
        query.addQueryItem(QStringLiteral("referrer"), *name);
    // setQuery replaces any query already present in the configured address.
    url.setQuery(query);
    QDesktopServices::openUrl(url);
}

void TRVApplicationDelegate::showAboutWindow(QObject *sender)
{
    showController(m_aboutWindowController, sender);
}

void TRVApplicationDelegate::showPreferencesWindow(QObject *sender)
{
    showController(m_preferencesWindowController, sender);
}

void TRVApplicationDelegate::showHelpWindow(QObject *sender)
{
    showController(m_helpWindowController, sender);
}

void TRVApplicationDelegate::showURL(QObject *sender)
{
    // The address comes from a QAction's data, or failing that from the sender's representedObject
    // property. A value that is not a string, not a valid URL, or has no scheme is ignored.
    if (!sender)
        return;
    QVariant represented;
    if (auto *action = qobject_cast<QAction *>(sender))
        represented = action->data();
    if (!represented.isValid())
        represented = sender->property("representedObject");
    if (represented.typeId() != QMetaType::QString)
        return;
    const QUrl url(represented.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    QDesktopServices::openUrl(url);
}

void TRVApplicationDelegate::checkForUpdates(QObject *sender)
{
    const Qt::KeyboardModifiers modifiers
        = m_modifierQuery ? m_modifierQuery() : QGuiApplication::queryKeyboardModifiers();
    // Holding Option while choosing the item asks for the beta feed. feedURLStringForUpdater reads
    // this flag later, and m_modifierQuery can stand in for the keyboard query.
    m_shouldUseBetaUpdateFeed = modifiers.testFlag(kOptionKey);
    m_updater->checkForUpdates(sender);
}

void TRVApplicationDelegate::terminate(QObject *sender)
{
    Q_UNUSED(sender)
    m_quitController->requestQuit();
}

std::optional<QString> TRVApplicationDelegate::updateUUID()
{
    UserDefaults &defaults = UserDefaults::standard();
    // A stored non-empty identifier is reused, so the updater sees the same ID on every run.
    if (const auto stored = defaults.stringForKey(kUpdateUUIDKey); stored && !stored->isEmpty())
        return stored;
    const QUuid uuid = QUuid::createUuid();
    // A null UUID is not stored: any old entry is removed and no identifier is sent.
    if (uuid.isNull()) {
        defaults.removeObjectForKey(kUpdateUUIDKey);
        return std::nullopt;
    }
    // Stored in upper case without braces, as groups of 8, 4, 4, 4 and 12 hexadecimal digits.
    const QString text = uuid.toString(QUuid::WithoutBraces).toUpper();
    defaults.setObject(text, kUpdateUUIDKey);
    return text;
}

QList<QVariantMap> TRVApplicationDelegate::feedParametersForUpdater(Updater *, bool)
{
    const std::optional<QString> uuid = updateUUID();
    // Without an identifier, no parameters are sent.
    if (!uuid)
        return {};
    // A single parameter whose value and display value are the same text.
    return {QVariantMap {{QStringLiteral("key"), QStringLiteral("uuid")},
        {QStringLiteral("displayKey"), QStringLiteral("Update ID")}, {QStringLiteral("value"), *uuid},
        {QStringLiteral("displayValue"), *uuid}}};
}

std::optional<QString> TRVApplicationDelegate::feedURLStringForUpdater(Updater *)
{
    if (m_shouldUseBetaUpdateFeed) {
        // The crash-reporting service's feed of this application: its address ends in the secret.
        const auto base = infoString(kBetaUpdateFeedBaseURLKey);
        const auto secret = infoString(kCrashReporterAppSecretKey);
        if (!base || !secret) {
            SystemLog::log(QStringLiteral("No beta update feed is configured"));
            return std::nullopt;
        }
        QString address = *base;
        // The slash is added only when missing, so a base of "x/" and a base of "x" both give "x/"
        // followed by the secret.
        if (!address.endsWith(QLatin1Char('/')))
            address += QLatin1Char('/');
        return address + *secret;
    }
    // Otherwise this is the regular feed from the info entry, or nullopt when that entry is
    // absent.
    return infoString(Updater::kFeedUrlKey);
}

// Crash-report consent

bool TRVApplicationDelegate::crashReporterShouldAwaitUserConfirmation(const QList<CrashReport> &)
{
    // Shared by this consent and the completion of its log gathering.
    auto sendWhenLogArrives = std::make_shared<bool>(false);
    // Guarded so that a log arriving after the reporter is gone sends nothing.
    QPointer<CrashReporter> reporter = m_crashReporter;
    m_logGatherer->gather([this, sendWhenLogArrives, reporter](const QString &text) {
        // An empty log becomes a placeholder, so a set m_crashReporterLogContent always means the
        // log has arrived.
        m_crashReporterLogContent = text.isEmpty() ? TRVLogGatherer::kNoEntriesInConsoleLog : text;
        // Sends only when the user agreed before the log came in.
        if (*sendWhenLogArrives && reporter)
            reporter->notifyWithUserConfirmation(CrashReporterUserConfirmation::Send);
    });

    QString name;
    QString email;
    QString details;
    // Raised for the prompt's duration, so deferred steps that come due while it is open wait.
    ++m_promptDepth;
    bool agreed = false;
    bool quitting = false;
    {
        // Scoped to the prompt, so only a quit that happens during it is noted.
        const QuitRequestWatch quit;
        agreed = m_reportPrompt ? m_reportPrompt(&name, &email, &details)
                                : QMRCrashReporterWindowController::requestReportName(&name, &email, &details);
        quitting = quit.seen();
    }
    --m_promptDepth;
    // A refusal during a quit sends no answer at all. A plain refusal answers DontSend.
    if (!agreed && quitting) {
        // The quit closed the window: that is no answer. The reports stay for the next start.
        SystemLog::log(QStringLiteral("Crash reporter: the application quit before the user answered"));
    } else if (agreed) {
        m_crashReporterName = name;
        m_crashReporterEmail = email;
        m_crashReporterDetails = details;
        // If the log has already arrived, the report is sent now; otherwise the gather completion
        // sends it.
        if (m_crashReporterLogContent)
            m_crashReporter->notifyWithUserConfirmation(CrashReporterUserConfirmation::Send);
        else
            *sendWhenLogArrives = true;
    } else {
        m_crashReporter->notifyWithUserConfirmation(CrashReporterUserConfirmation::DontSend);
    }
    // Releases the steps that waited behind the prompt.
    runDeferredAfterPrompt();
    // True on every path, including a quit before any answer.
    return true;
}

std::optional<QList<CrashReportAttachment>> TRVApplicationDelegate::crashReporterAttachments(
    const QList<CrashReport> &, const CrashReport &)
{
    const QString log = m_crashReporterLogContent.value_or(QString());
    QString text;
    // When the user agreed, a header of name, email and details comes before the log, with blanks
    // for missing fields. With only a log, the log is sent alone; with neither, there is no
    // attachment.
    if (m_crashReporterName || m_crashReporterEmail || m_crashReporterDetails) {
        text = stringWithFormat(QStringLiteral("Name: %@\n"), {m_crashReporterName.value_or(QString())})
            + stringWithFormat(QStringLiteral("Email: %@\n"), {m_crashReporterEmail.value_or(QString())})
            + stringWithFormat(QStringLiteral("Details:\n%@\n\n"), {m_crashReporterDetails.value_or(QString())}) + log;
    } else if (m_crashReporterLogContent) {
        text = log;
    } else {
        return std::nullopt;
    }
    // One text attachment under kDetailsAttachmentFileName.
    return QList<CrashReportAttachment> {CrashReportAttachment::textAttachment(kDetailsAttachmentFileName, text)};
}
