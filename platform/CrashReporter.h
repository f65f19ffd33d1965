#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// One report of an earlier crash, as the crash handlers wrote it.
struct CrashReport
{
    QString identifier; // the report file's base name
    QString filePath;
    QByteArray text;
};

// A file sent along with a report.
struct CrashReportAttachment
{
    QString fileName;
    QByteArray data;
    QString contentType = QStringLiteral("text/plain; charset=utf-8");

    static CrashReportAttachment textAttachment(const QString &fileName, const QString &text)
    {
        return {fileName, text.toUtf8()};
    }
};

// The crash delegate: asked for the attachments of each report being sent.
class CrashReporterDelegate
{
public:
    virtual ~CrashReporterDelegate() = default;
    // None: the report goes without attachments.
    virtual std::optional<QList<CrashReportAttachment>> crashReporterAttachments(
        const QList<CrashReport> &reports, const CrashReport &report)
        = 0;
};

enum class CrashReporterUserConfirmation { DontSend = 0, Send = 1, AlwaysSend = 2 };

enum class CrashReporterService { Crashes, Analytics };

// The crash-reporting client.
//
// Capture: start() installs handlers for the fatal signals (run on an alternate stack, so a stack
// overflow is caught too) and a std::terminate handler (which records an uncaught exception's type
// and text). A crash writes a small text report, "<time>-<pid>.crash", into the reports folder with
// async-signal-safe calls only; the signal is then re-raised with its default action. A fault names
// its address; a signal sent by a process (kill, tgkill, sigqueue) names that process's pid and uid.
//
// Sending: at the next start the reports of earlier runs are pending. On the first turn of the event
// loop after start(), the client sends them at once when the user chose "always send" before
// (kAlwaysSendKey in the user defaults); otherwise it calls the user-confirmation hook, which returns
// true when it answers later through notifyWithUserConfirmation(). Without a hook (or when it returns
// false) the reports are kept for a later start. Each report goes as one HTTPS POST
// (multipart/form-data: the report as "log", the delegate's attachments as "attachment0", ...) to the
// upload address, with the application secret in the "App-Secret" header; a report is removed once
// the service took it. Redirects are followed only within the upload address's scheme, host and
// port. Without a secret or a secure upload address nothing is asked or sent. The
// secret is never written to the log. Installing the handlers prunes the folder to the ten newest
// reports, so a run that crashes early cannot pile them up.
class CrashReporter : public QObject
{
    Q_OBJECT
public:
    // Remembered "always send" answer in the user defaults.
    static inline const QString kAlwaysSendKey = QStringLiteral("CrashReporterAlwaysSend");
    // Reports of earlier runs kept at most; older ones are dropped when the capture is installed and
    // at start.
    static constexpr int kMaximumReports = 10;
    // The service's answer is read only for its status: past this many bytes of body the upload
    // ends there, judged by the status it had.
    static constexpr qint64 kMaximumAnswerSize = 64 * 1024;
    // Seconds since 1970 as the UTC time "yyyy-MM-ddTHH:mm:ssZ" (QDateTime's Qt::ISODate, the form of a
    // report's Launched: line), for a report's Crashed: line: written into buffer without a lock or an
    // allocation, as a crash handler may. Returns the length (20 for the years 1000 to 9999).
    static constexpr size_t kUtcTimeSize = 32;
    static size_t utcTimeText(long long seconds, char (&buffer)[kUtcTimeSize]);
    // A report file larger than this is dropped unread.
    static constexpr qint64 kMaximumReportSize = 1024 * 1024;

    using UserConfirmationHandler = std::function<bool(const QList<CrashReport> &)>;

    explicit CrashReporter(QObject *parent = nullptr);
    ~CrashReporter() override;

    static CrashReporter &sharedReporter();

    // "<application data folder>/CrashReports" unless set.
    QString reportsDirectory() const;
    void setReportsDirectory(const QString &path);
    // The service's upload address; only https (or http to a loopback address) is used.
    void setUploadUrl(const QUrl &url) { m_uploadUrl = url; }

    void setDelegate(CrashReporterDelegate *delegate) { m_delegate = delegate; }
    void setUserConfirmationHandler(UserConfirmationHandler handler) { m_confirmationHandler = std::move(handler); }

    // Installs the crash capture (when services hold Crashes) and schedules the processing of the
    // reports of earlier runs. Analytics is not offered: it is ignored.
    void start(const QString &appSecret, const QList<CrashReporterService> &services);
    bool isStarted() const { return m_started; }

    // The answer to a hook that returned true; given once, later answers are ignored.
    void notifyWithUserConfirmation(CrashReporterUserConfirmation confirmation);
    // The file this process writes if it crashes (empty before the capture is installed).
    static QString currentReportPath();

    // The capture alone, process-wide; the report goes into directory. Returns false when the folder
    // cannot be made. main() calls it before anything else, with defaultReportsDirectory(), so a crash
    // during start-up leaves a report; start() with the same folder keeps that capture.
    static bool installCrashHandlers(const QString &directory);
    // "<application data folder>/CrashReports".
    static QString defaultReportsDirectory();

Q_SIGNALS:
    void reportSent(const QString &identifier);
    void reportFailed(const QString &identifier, const QString &reason);
    // The pending reports were sent (or failed), discarded, or kept; nothing more will happen.
    void processingFinished();

private:
    void loadPendingReports();
    void processPendingReports();
    void sendPendingReports();
    void discardPendingReports();
    void uploadReport(const CrashReport &report);
    bool canSend() const;

    QString m_reportsDirectory;
    QUrl m_uploadUrl;
    QString m_appSecret;
    CrashReporterDelegate *m_delegate = nullptr;
    UserConfirmationHandler m_confirmationHandler;
    QList<CrashReport> m_pending;
    bool m_started = false;
    bool m_awaitingConfirmation = false;
    int m_uploadsRunning = 0;
    QNetworkAccessManager *m_network = nullptr;
};
