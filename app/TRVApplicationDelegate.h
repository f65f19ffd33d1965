#pragma once

#include "engine/GPSOutputFinisher.h"
#include "platform/CrashReporter.h"
#include "platform/Updater.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QMRAboutWindowController;
class QMRMainBundleWatcher;
class TRVHelpWindowController;
class TRVLogGatherer;
class TRVPreferencesWindowController;
class TRVQuitController;

// The application's delegate: runs the start-up sequence (crash reporting with its consent prompt,
// the updater, the bundle watcher, the activity counter with its newsletter prompt), answers the
// application menu's actions, supplies the updater's feed address and parameters and the crash
// reports' attachment.
//
// Start-up: call applicationWillFinishLaunching() before the main window is made and
// applicationDidFinishLaunching() once it is shown, then run the event loop. main() has settled the
// environment first (HomeFolder::settleEnvironment) and installed the crash capture before the
// QApplication, the defaults and the store, so a crash in start-up leaves a report. Crash reporting
// starts once the window is shown; the updater, the bundle watcher, the activity counter and the
// removal of leftover files follow on later turns, held back while the crash-report prompt is open.
// The crash-report and newsletter prompts are modal runs, so the log gathering (TRVLogGatherer) can
// finish while the crash-report prompt is up.
class TRVApplicationDelegate : public QObject, public CrashReporterDelegate, public UpdaterDelegate
{
    Q_OBJECT
public:
    // Application settings, in the information dictionary.
    static inline const QString kCrashReporterAppSecretKey = QStringLiteral("TRVCrashReporterAppSecret");
    static inline const QString kCrashReporterUploadURLKey = QStringLiteral("TRVCrashReporterUploadURL");
    static inline const QString kBetaUpdateFeedBaseURLKey = QStringLiteral("TRVBetaUpdateFeedBaseURL");
    static inline const QString kNewsletterURLKey = QStringLiteral("TRVNewsletterURL");
    static inline const QString kWebsiteURLKey = QStringLiteral("TRVWebsiteURL");
    // The web addresses ship empty; while one is unset, what uses it is not offered and no request
    // is made: the Check for Updates item (release feed), the newsletter item and prompt, and the
    // Help menu's website item.
    static bool canCheckForUpdates();
    static bool canSignUpForNews();
    static std::optional<QString> websiteURL();

    // User defaults.
    static inline const QString kDaysUsedKey = QStringLiteral("daysUsed");
    static inline const QString kDateLastUsedKey = QStringLiteral("dateLastUsed");
    static inline const QString kSuppressNewsletterPromptKey = QStringLiteral("suppressNewsletterPrompt");
    static inline const QString kUpdateUUIDKey = QStringLiteral("TRVUpdateUUID");
    static inline const QString kCrashOnExceptionsKey = QStringLiteral("NSApplicationCrashOnExceptions");

    static inline const QString kDetailsAttachmentFileName = QStringLiteral("details.txt");

    // The newsletter prompt's answer: the button (1000 for the first, "OK") and the checkbox.
    struct AlertAnswer
    {
        int response = 0;
        bool suppressionChecked = false;
    };
    static constexpr int kAlertFirstButtonReturn = 1000;

    // Replaceable for tests: the modifier keys held now, the crash-report prompt, the newsletter alert.
    using ModifierQuery = std::function<Qt::KeyboardModifiers()>;
    using ReportPrompt = std::function<bool(QString *name, QString *email, QString *details)>;
    using NewsletterPrompt = std::function<AlertAnswer(const QString &message, const QString &informativeText)>;

    explicit TRVApplicationDelegate(QObject *parent = nullptr);
    ~TRVApplicationDelegate() override;

    // The crash reporter and updater used (the shared ones unless set; tests).
    void setCrashReporter(CrashReporter *reporter) { m_crashReporter = reporter; }
    void setUpdater(Updater *updater) { m_updater = updater; }
    void setModifierQuery(ModifierQuery query) { m_modifierQuery = std::move(query); }
    void setReportPrompt(ReportPrompt prompt) { m_reportPrompt = std::move(prompt); }
    void setNewsletterPrompt(NewsletterPrompt prompt) { m_newsletterPrompt = std::move(prompt); }
    // What gathers the crash reports' log (its journal query can be set for tests); a child of the delegate.
    TRVLogGatherer *logGatherer() const { return m_logGatherer; }

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

    void loadUpdater();
    void loadMainBundleWatcher();
    void loadActivityCounter();
    // Removes what instances that no longer run left behind: their files in the shared temporary
    // folder and the hidden staged files they listed. On a worker: it waits for the list's lock and
    // syncs the list.
    void removeLeftoverFiles();
    // Tells the user, once a run, that the settings file was set aside as damaged (UserDefaults), in
    // an alert naming the file kept beside it. Runs at launch, and when a save sets the file aside.
    void presentSettingsSetAside();
    static inline const QString kSettingsErrorDomain = QStringLiteral("Trelvane-Settings");
    static constexpr int kSettingsSetAsideErrorCode = 1;

    // Menu actions. showURL opens the sender's represented object: a QAction's data(), else its
    // "representedObject" property.
    void signUpForNews(QObject *sender = nullptr);
    void showAboutWindow(QObject *sender = nullptr);
    void showPreferencesWindow(QObject *sender = nullptr);
    void showHelpWindow(QObject *sender = nullptr);
    void showURL(QObject *sender);
    void checkForUpdates(QObject *sender = nullptr);
    // Quit (the menu item, its key, a quit signal): a run in progress is cancelled first, and the
    // application then quits in order (TRVQuitController).
    void terminate(QObject *sender = nullptr);
    TRVQuitController *quitController() const { return m_quitController; }

    // The installation's update identifier, made once.
    std::optional<QString> updateUUID();

    // UpdaterDelegate
    QList<QVariantMap> feedParametersForUpdater(Updater *updater, bool sendingSystemProfile) override;
    std::optional<QString> feedURLStringForUpdater(Updater *updater) override;

    // The crash reporter's user-confirmation hook.
    bool crashReporterShouldAwaitUserConfirmation(const QList<CrashReport> &reports);
    // CrashReporterDelegate: the attachment hook.
    std::optional<QList<CrashReportAttachment>> crashReporterAttachments(
        const QList<CrashReport> &reports, const CrashReport &report) override;
    bool shouldUseBetaUpdateFeed() const { return m_shouldUseBetaUpdateFeed; }
    const std::optional<QString> &crashReporterLogContent() const { return m_crashReporterLogContent; }
    const std::optional<QString> &crashReporterName() const { return m_crashReporterName; }
    const std::optional<QString> &crashReporterEmail() const { return m_crashReporterEmail; }
    const std::optional<QString> &crashReporterDetails() const { return m_crashReporterDetails; }
    QMRMainBundleWatcher *mainBundleWatcher() const { return m_mainBundleWatcher; }
    QMRAboutWindowController *aboutWindowController() const { return m_aboutWindowController.get(); }
    TRVPreferencesWindowController *preferencesWindowController() const { return m_preferencesWindowController.get(); }
    TRVHelpWindowController *helpWindowController() const { return m_helpWindowController.get(); }

    static std::optional<QString> infoString(const QString &key);

private:
    // Runs step on a later turn of the event loop, in the order of the requests; a step that comes up
    // while the crash-report prompt is open waits until it has closed.
    void performDeferred(void (TRVApplicationDelegate::*step)());
    void runDeferredAfterPrompt();
    static AlertAnswer runNewsletterAlert(const QString &message, const QString &informativeText);

    CrashReporter *m_crashReporter = nullptr;
    Updater *m_updater = nullptr;
    ModifierQuery m_modifierQuery;
    ReportPrompt m_reportPrompt;
    NewsletterPrompt m_newsletterPrompt;

    QMRMainBundleWatcher *m_mainBundleWatcher = nullptr; // child of the delegate
    TRVQuitController *m_quitController = nullptr; // child of the delegate
    TRVLogGatherer *m_logGatherer = nullptr; // child of the delegate
    std::unique_ptr<QMRAboutWindowController> m_aboutWindowController;
    std::unique_ptr<TRVPreferencesWindowController> m_preferencesWindowController;
    std::unique_ptr<TRVHelpWindowController> m_helpWindowController;
    bool m_shouldUseBetaUpdateFeed = false;
    std::optional<QString> m_crashReporterLogContent;
    std::optional<QString> m_crashReporterName;
    std::optional<QString> m_crashReporterEmail;
    std::optional<QString> m_crashReporterDetails;

    GPSOutputFinisher m_leftoverRemoval;
    bool m_settingsSetAsidePresented = false;
    int m_promptDepth = 0;
    QList<void (TRVApplicationDelegate::*)()> m_waitingSteps;
};
