/*
 * Tests the crash reporter from end to end: a separate crasher program, whose path comes from
 * TRELVANE_CRASHER, shows what the crash handlers write, and CrashReporter and
 * TRVApplicationDelegate run uploads against LoopbackHttpServer. Each upload test builds a reports
 * folder holding one report, points the reporter at a loopback address, starts it, and then checks
 * the server's recorded requests, the signal spies and whether the report file is still on disk.
 * Log gathering is driven by small bash scripts that take the place of the journal query, and by a
 * mirror log file that each test writes. All files live under m_home. initTestCase points the XDG
 * folders and the mirror log there, and init clears the remembered answers before every test
 * function.
 */
#include "app/TRVApplicationDelegate.h"
#include "app/TRVLogGatherer.h"
#include "app/windows/QMRCrashReporterWindowController.h"
#include "crashreport/LoopbackHttpServer.h"
#include "platform/CrashReporter.h"
#include "platform/RunLoop.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace {

// The app secret handed to start(); uploadAfterConsent checks that it arrives unchanged in the
// request's app-secret header.
const QString kSecret = QStringLiteral("0123abcd-0123-4567-89ab-0123456789ab");

// Adds one fixed text attachment to every upload, so uploadAfterConsent can find it as the
// multipart part named attachment0.
class AttachingDelegate : public CrashReporterDelegate
{
public:
    // Both arguments are ignored. Returning a filled optional means the attachments are ready now,
    // whereas TRVApplicationDelegate returns an empty one before its log is there.
    std::optional<QList<CrashReportAttachment>> crashReporterAttachments(
        const QList<CrashReport> &, const CrashReport &) override
    {
        return QList<CrashReportAttachment> {
            CrashReportAttachment::textAttachment(QStringLiteral("details.txt"), QStringLiteral("user text"))};
    }
};

// Truncate lets the mirror log and gate files be rewritten from empty. A failed QVERIFY here
// returns only from this helper, and the calling test goes on.
void writeFile(const QString &path, const QByteArray &data, bool executable = false)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
    file.close();
    // Owner-only read, write and execute, so scripts written here can be started directly through
    // their shebang line.
    if (executable)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The time on the report's line that starts with label, when it is written as QDateTime writes
// Qt::ISODate in UTC (invalid otherwise).
QDateTime reportTime(const QString &text, const QString &label)
{
    // With MultilineOption, ^ and $ match at each line, so this captures the non-space rest of the
    // one line starting with label. For example, "Crashed: 2030-01-01T00:00:00Z" captures the text
    // after the label.
    const QString written
        = QRegularExpression(QStringLiteral("^%1(\\S*)$").arg(label), QRegularExpression::MultilineOption)
              .match(text)
              .captured(1);
    const QDateTime time = QDateTime::fromString(written, Qt::ISODate);
    // The round trip rejects any other form of the same instant. Text without the trailing Z
    // parses as local time, and its UTC form then gains a Z and no longer equals written, so the
    // result is invalid.
    return time.isValid() && time.toUTC().toString(Qt::ISODate) == written ? time : QDateTime();
}

} // namespace

class CrashReportTest : public QObject
{
    Q_OBJECT

private:
    // One temporary folder for the whole run. It holds config, data, mirror.log, every reports
    // folder, gate file and script, and is deleted with the test object.
    QTemporaryDir m_home;
    // Each use increments it, so data rows and repeated calls get folder and script names that are
    // not shared.
    int m_counter = 0;

    // A reports folder holding one report of an earlier run.
    QString makeReportsFolder()
    {
        // Folders are named reports1, reports2 and so on. Every test that uses one checks
        // afterwards whether this same report file still exists.
        const QString dir = m_home.filePath(QStringLiteral("reports%1").arg(++m_counter));
        QDir().mkpath(dir);
        writeFile(dir + QStringLiteral("/20240101-120000-42.crash"), "Process: trelvane\nSignal: 11 (SIGSEGV)\n");
        return dir;
    }

    // The application's own log with one entry of this process from a minute ago (or none); returns
    // the entry as the gathered log shows it.
    QString writeMirrorEntry(bool withEntry)
    {
        // A minute back keeps the entry inside the last-day window. Removing the rotated ".1" file
        // leaves this file as the only mirror content.
        const QDateTime recent = QDateTime::currentDateTime().addSecs(-60);
        QFile::remove(SystemLog::mirrorFilePath() + QStringLiteral(".1"));
        // Mirror lines read "<ISO time with ms> name[pid]: message". The pid 7 is not this
        // process's, so a match depends on the name alone.
        writeFile(SystemLog::mirrorFilePath(),
            withEntry ? recent.toString(Qt::ISODateWithMs).toUtf8() + " tst_crashreport[7]: from the own log\n"
                      : QByteArray());
        // The gathered form drops the T, the process name and the pid, keeping "yyyy-MM-dd
        // HH:mm:ss.zzz message".
        return recent.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral(" from the own log\n");
    }

    // Writes an executable bash script under m_home from body and returns its path, for use as the
    // log gatherer's command path.
    QString script(const QString &name, const QByteArray &body)
    {
        const QString path = m_home.filePath(name);
        writeFile(path, "#!/bin/bash\n" + body, true);
        return path;
    }

private Q_SLOTS:
    // The environment and the mirror path must be set before anything reads UserDefaults or
    // SystemLog, so that settings and logs land in m_home.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toLocal8Bit());
        SystemLog::setMirrorFilePath(m_home.filePath(QStringLiteral("mirror.log")));
    }

    // Runs before every test function and before each data row. Several tests set the always-send
    // key or a remembered name, and without this the next test would skip the prompt or see old
    // answers.
    void init()
    {
        UserDefaults &defaults = UserDefaults::standard();
        for (const QString &key : {CrashReporter::kAlwaysSendKey, QMRCrashReporterWindowController::kSenderNameKey,
                 QMRCrashReporterWindowController::kSenderEmailKey})
            defaults.removeObjectForKey(key);
    }

    // The crash handlers write a report and the process still ends by its signal.
    void capture_data()
    {
        // An empty reason means the report must contain no Reason: line at all.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("signalLine");
        QTest::addColumn<QString>("reason");
        QTest::newRow("null pointer") << "segv"
                                      << "Signal: 11 (SIGSEGV)"
                                      << "";
        QTest::newRow("abort") << "abort"
                               << "Signal: 6 (SIGABRT)"
                               << "";
        // An uncaught exception ends in std::terminate and then abort, so the signal is SIGABRT
        // and the report adds the exception's type and message.
        QTest::newRow("uncaught exception") << "throw"
                                            << "Signal: 6 (SIGABRT)"
                                            << "Reason: Uncaught exception std::runtime_error: the track is broken";
        // recurse uses 1 KiB frames until the stack runs out, so the handler has to write its
        // report after the stack is exhausted.
        QTest::newRow("stack overflow") << "overflow"
                                        << "Signal: 11 (SIGSEGV)"
                                        << "";
    }
    void capture()
    {
        QFETCH(QString, mode);
        QFETCH(QString, signalLine);
        QFETCH(QString, reason);
        // Each mode writes into its own folder.
        const QString dir = m_home.filePath(QStringLiteral("capture-") + mode);
        // Truncated to whole seconds because the report's ISO times carry no fraction. A launch at
        // x.7 s is written as x s, and an untruncated "before" taken at x.3 s would then be later
        // than it.
        const QDateTime before = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        QProcess crasher;
        // The crasher prints the report path on stdout and then crashes.
        crasher.start(qEnvironmentVariable("TRELVANE_CRASHER"), {mode, dir});
        QVERIFY(crasher.waitForFinished(120000));
        const QDateTime after = QDateTime::currentDateTimeUtc();
        // CrashExit means the process ended by a signal, so the handlers let the signal finish the
        // process.
        QCOMPARE(crasher.exitStatus(), QProcess::CrashExit);
        const QString reportPath = QString::fromLocal8Bit(crasher.readAllStandardOutput()).trimmed();
        QVERIFY(reportPath.startsWith(dir) && reportPath.endsWith(QLatin1String(".crash")));
        QFile report(reportPath);
        QVERIFY(report.open(QIODevice::ReadOnly));
        // The report must be readable by neither group nor others.
        QCOMPARE(report.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
        const QString text = QString::fromUtf8(report.readAll());
        QVERIFY2(text.contains(signalLine), qPrintable(text));
        QVERIFY(text.contains(QLatin1String("Process: crashreport_crasher")));
        QVERIFY(text.contains(QLatin1String("Backtrace:\n")));
        // The start and the crash in one form, in the order they came.
        const QDateTime launched = reportTime(text, QStringLiteral("Launched: "));
        const QDateTime crashed = reportTime(text, QStringLiteral("Crashed: "));
        QVERIFY2(launched.isValid() && crashed.isValid(), qPrintable(text));
        // The window is before ≤ launched ≤ crashed ≤ after. after is not truncated, since it only
        // has to be at least the crash second.
        QVERIFY2(before <= launched && launched <= crashed && crashed <= after, qPrintable(text));
        if (!reason.isEmpty())
            QVERIFY2(text.contains(reason), qPrintable(text));
        else
            QVERIFY(!text.contains(QLatin1String("Reason:")));
    }

    // The crash handlers' own calendar writes what QDateTime writes: leap days, century years, before 1970.
    void utcTimeText()
    {
        // The loop steps by 397 days plus 3671 seconds, so successive samples fall on different
        // days of the year and different times of day across the whole range between its bounds.
        QList<long long> times {0, -1, 951782400, 4107542399, 4107542400, 1797441445, 253402300799};
        for (long long seconds = -30610224000; seconds < 253402300800; seconds += 86400LL * 397 + 3671)
            times << seconds;
        for (const long long seconds : times) {
            // kUtcTimeSize must fit the text plus its terminating NUL, which is checked below.
            char buffer[CrashReporter::kUtcTimeSize];
            const size_t length = CrashReporter::utcTimeText(seconds, buffer);
            QCOMPARE(QString::fromLatin1(buffer, qsizetype(length)),
                QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate));
            // The returned length excludes the terminator, which must sit right after the text.
            QCOMPARE(buffer[length], '\0');
        }
    }

    // A fatal signal sent by another process names that process, not a fault address.
    void signalSentByAnotherProcess()
    {
        // "wait" mode installs the handlers, prints the path and pauses.
        const QString dir = m_home.filePath(QStringLiteral("capture-sent"));
        QProcess crasher;
        crasher.start(qEnvironmentVariable("TRELVANE_CRASHER"), {QStringLiteral("wait"), dir});
        // The path line is printed only after the handlers are in place, so waiting for it keeps
        // the kill from arriving before installation.
        QVERIFY(crasher.waitForReadyRead(120000));
        const QString reportPath = QString::fromLocal8Bit(crasher.readAllStandardOutput()).trimmed();
        ::kill(pid_t(crasher.processId()), SIGSEGV);
        QVERIFY(crasher.waitForFinished(120000));
        QCOMPARE(crasher.exitStatus(), QProcess::CrashExit);
        QFile report(reportPath);
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(report.readAll());
        // The sender is this test process: its pid and its uid.
        QVERIFY2(text.contains(QStringLiteral("Signal: 11 (SIGSEGV)\nSent by: pid %1, uid %2\n")
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(::getuid())),
            qPrintable(text));
        // A signal sent with kill has no fault address, so the report must have no Address line.
        QVERIFY(!text.contains(QLatin1String("Address:")));
    }

    // With consent the report and its attachments go to the endpoint; the file goes once taken.
    void uploadAfterConsent()
    {
        // Consent is given asynchronously: the handler returns true to say an answer will follow,
        // and it sends Send on the next turn of the run loop.
        LoopbackHttpServer server;
        AttachingDelegate delegate;
        const QString dir = makeReportsFolder();
        CrashReporter reporter;
        reporter.setReportsDirectory(dir);
        reporter.setUploadUrl(server.url(QStringLiteral("/api/crashes")));
        reporter.setDelegate(&delegate);
        int asked = 0;
        reporter.setUserConfirmationHandler([&](const QList<CrashReport> &reports) {
            ++asked;
            // QCOMPARE returns from its enclosing function on failure, and this handler must
            // return a bool, so the check sits in an immediately called void lambda.
            [&] { QCOMPARE(reports.size(), 1); }();
            RunLoop::nextTurn(
                &reporter, [&] { reporter.notifyWithUserConfirmation(CrashReporterUserConfirmation::Send); });
            return true;
        });
        // Spies are connected before start() so that no emission is missed.
        QSignalSpy finished(&reporter, &CrashReporter::processingFinished);
        QSignalSpy sent(&reporter, &CrashReporter::reportSent);
        reporter.start(kSecret, {CrashReporterService::Crashes});
        QVERIFY(finished.wait(120000));
        QCOMPARE(asked, 1);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(server.requests.size(), 1);
        const LoopbackHttpServer::Request &request = server.requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/api/crashes"));
        QCOMPARE(request.headers.value("app-secret"), kSecret.toUtf8());
        QVERIFY(request.headers.value("content-type").startsWith("multipart/form-data"));
        QVERIFY(request.body.contains("name=\"log\"; filename=\"20240101-120000-42.crash\""));
        QVERIFY(request.body.contains("Signal: 11 (SIGSEGV)"));
        QVERIFY(request.body.contains("name=\"attachment0\"; filename=\"details.txt\""));
        QVERIFY(request.body.contains("user text"));
        // A report the service took is deleted from the folder.
        QVERIFY(!QFile::exists(dir + QStringLiteral("/20240101-120000-42.crash")));
    }

    // This time the answer comes synchronously, inside the handler before it returns. DontSend
    // deletes the report without any upload.
    void declineDiscardsReport()
    {
        LoopbackHttpServer server;
        const QString dir = makeReportsFolder();
        CrashReporter reporter;
        reporter.setReportsDirectory(dir);
        reporter.setUploadUrl(server.url(QStringLiteral("/api/crashes")));
        reporter.setUserConfirmationHandler([&](const QList<CrashReport> &) {
            reporter.notifyWithUserConfirmation(CrashReporterUserConfirmation::DontSend);
            return true;
        });
        QSignalSpy finished(&reporter, &CrashReporter::processingFinished);
        reporter.start(kSecret, {CrashReporterService::Crashes});
        QVERIFY(finished.wait(120000));
        // A second answer is ignored.
        reporter.notifyWithUserConfirmation(CrashReporterUserConfirmation::Send);
        QTest::qWait(50);
        QVERIFY(server.requests.isEmpty());
        QVERIFY(!QFile::exists(dir + QStringLiteral("/20240101-120000-42.crash")));
    }

    // Without a secret or a secure endpoint the user is not asked, nothing is sent, the report stays.
    void nothingSentWithoutConfiguration_data()
    {
        // "loopback" stands for the loopback server's http address. The rows show that plain http
        // is accepted there but not for another host.
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("url");
        QTest::newRow("no secret") << ""
                                   << "loopback";
        QTest::newRow("plain http to another host") << kSecret << "http://example.org/api/crashes";
        QTest::newRow("no address") << kSecret << "";
    }
    void nothingSentWithoutConfiguration()
    {
        QFETCH(QString, secret);
        QFETCH(QString, url);
        LoopbackHttpServer server;
        const QString dir = makeReportsFolder();
        CrashReporter reporter;
        reporter.setReportsDirectory(dir);
        reporter.setUploadUrl(url == QLatin1String("loopback") ? server.url(QStringLiteral("/api")) : QUrl(url));
        bool asked = false;
        reporter.setUserConfirmationHandler([&](const QList<CrashReport> &) { return asked = true; });
        // With always-send on, the prompt would be skipped anyway, so the missing secret or
        // address is the only thing that can stop the upload.
        UserDefaults::standard().setBool(true, CrashReporter::kAlwaysSendKey);
        QSignalSpy finished(&reporter, &CrashReporter::processingFinished);
        reporter.start(secret, {CrashReporterService::Crashes});
        QVERIFY(finished.wait(120000));
        QVERIFY(!asked);
        QVERIFY(server.requests.isEmpty());
        QVERIFY(QFile::exists(dir + QStringLiteral("/20240101-120000-42.crash")));
    }

    // A remembered "always send" sends without asking; a refused upload keeps the report.
    void alwaysSendAndServerFailure()
    {
        LoopbackHttpServer server;
        // A 500 answer counts as a refused upload: reportFailed is emitted and the report stays.
        server.status = 500;
        const QString dir = makeReportsFolder();
        CrashReporter reporter;
        reporter.setReportsDirectory(dir);
        reporter.setUploadUrl(server.url(QStringLiteral("/api")));
        bool asked = false;
        // The assignment's value true is what the handler returns, if it is ever called.
        reporter.setUserConfirmationHandler([&](const QList<CrashReport> &) { return asked = true; });
        UserDefaults::standard().setBool(true, CrashReporter::kAlwaysSendKey);
        QSignalSpy failed(&reporter, &CrashReporter::reportFailed);
        QSignalSpy finished(&reporter, &CrashReporter::processingFinished);
        reporter.start(kSecret, {CrashReporterService::Crashes});
        QVERIFY(finished.wait(120000));
        QVERIFY(!asked);
        QCOMPARE(server.requests.size(), 1);
        QCOMPARE(failed.size(), 1);
        QVERIFY(QFile::exists(dir + QStringLiteral("/20240101-120000-42.crash")));
    }

    // The service's answer is read for its status only: a body that goes on and on is not taken in
    // (the client hangs up long before its end), and the status still decides.
    void longAnswerIsCutShort_data()
    {
        // Both statuses must be decided from the status line alone.
        QTest::addColumn<int>("status");
        QTest::newRow("taken") << 200;
        QTest::newRow("refused") << 500;
    }
    void longAnswerIsCutShort()
    {
        QFETCH(int, status);
        LoopbackHttpServer server;
        server.status = status;
        // A 64 MiB body. The server writes it in 256 KiB pieces with at most 512 KiB queued, so it
        // sends only as much as the client reads.
        server.streamedBodySize = 64 * 1024 * 1024;
        const QString dir = makeReportsFolder();
        CrashReporter reporter;
        reporter.setReportsDirectory(dir);
        reporter.setUploadUrl(server.url(QStringLiteral("/api")));
        UserDefaults::standard().setBool(true, CrashReporter::kAlwaysSendKey);
        QSignalSpy sent(&reporter, &CrashReporter::reportSent);
        QSignalSpy finished(&reporter, &CrashReporter::processingFinished);
        reporter.start(kSecret, {CrashReporterService::Crashes});
        QVERIFY(finished.wait(120000));
        QCOMPARE(server.requests.size(), 1);
        // A count below the full size shows the client hung up before the body ended.
        QVERIFY2(
            server.streamedBytesSent < server.streamedBodySize, qPrintable(QString::number(server.streamedBytesSent)));
        QCOMPARE(sent.size(), status == 200 ? 1 : 0);
        QCOMPARE(QFile::exists(dir + QStringLiteral("/20240101-120000-42.crash")), status != 200);
    }

    // An upload redirected to another server takes neither the secret nor the report there, and
    // the report stays: whatever the other server answers is not the service taking it.
    void redirectElsewhereKeepsTheReport_data()
    {
        // Each row answers the POST with a redirect whose Location points at a second loopback
        // server.
        QTest::addColumn<int>("status");
        QTest::newRow("302, which the client would follow with a GET") << 302;
        QTest::newRow("307, which would re-send the POST") << 307;
    }
    void redirectElsewhereKeepsTheReport()
    {
        QFETCH(int, status);
        LoopbackHttpServer elsewhere;
        LoopbackHttpServer server;
        server.status = status;
        // Location needs its own line ending here, because extraHeaders is inserted as is.
        server.extraHeaders = "Location: " + elsewhere.url(QStringLiteral("/collect")).toEncoded() + "\r\n";
        const QString dir = makeReportsFolder();
        CrashReporter reporter;
        reporter.setReportsDirectory(dir);
        reporter.setUploadUrl(server.url(QStringLiteral("/api")));
        UserDefaults::standard().setBool(true, CrashReporter::kAlwaysSendKey);
        QSignalSpy sent(&reporter, &CrashReporter::reportSent);
        QSignalSpy failed(&reporter, &CrashReporter::reportFailed);
        QSignalSpy finished(&reporter, &CrashReporter::processingFinished);
        reporter.start(kSecret, {CrashReporterService::Crashes});
        QVERIFY(finished.wait(120000));
        QCOMPARE(server.requests.size(), 1);
        // Gives a followed redirect time to reach the second server before it is checked.
        QTest::qWait(100);
        QVERIFY(elsewhere.requests.isEmpty());
        QCOMPARE(sent.size(), 0);
        QCOMPARE(failed.size(), 1);
        QVERIFY(QFile::exists(dir + QStringLiteral("/20240101-120000-42.crash")));
    }

    // The consent: one answer per hook call, sent only once the log is there.
    void consentOrder_data()
    {
        // The log script waits until a gate file exists, polling every 20 ms, and only then prints
        // "the log". The test or the prompt creates that file to decide when the log arrives.
        QTest::addColumn<QString>("order");
        QTest::newRow("agree before the log arrives") << "agree-first";
        QTest::newRow("log arrives while the prompt is up") << "log-first";
        QTest::newRow("decline") << "decline";
    }
    void consentOrder()
    {
        QFETCH(QString, order);
        LoopbackHttpServer server;
        const QString dir = makeReportsFolder();
        const QString gate = m_home.filePath(QStringLiteral("gate-") + order);
        const QString command = script(QStringLiteral("log-") + order,
            "while [ ! -e '" + gate.toUtf8() + "' ]; do sleep 0.02; done\necho 'the log'\n");
        CrashReporter reporter;
        reporter.setReportsDirectory(dir);
        reporter.setUploadUrl(server.url(QStringLiteral("/api")));
        TRVApplicationDelegate delegate;
        delegate.setCrashReporter(&reporter);
        delegate.logGatherer()->setCommandPath(command);
        reporter.setDelegate(&delegate);
        reporter.setUserConfirmationHandler([&](const QList<CrashReport> &reports) {
            return delegate.crashReporterShouldAwaitUserConfirmation(reports);
        });
        // The prompt fills the out-parameters and returns whether the user agreed.
        delegate.setReportPrompt([&](QString *name, QString *email, QString *details) {
            if (order == QLatin1String("log-first")) {
                writeFile(gate, "");
                // The modal run keeps serving the event loop: the log arrives meanwhile.
                QDeadlineTimer deadline(120000);
                // Ends once the log content is set, or after 120 s.
                while (!delegate.crashReporterLogContent() && !deadline.hasExpired())
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            if (order == QLatin1String("decline"))
                return false;
            *name = QStringLiteral("Ann");
            *email = QString();
            *details = QStringLiteral("Imported a log");
            return true;
        });
        QSignalSpy finished(&reporter, &CrashReporter::processingFinished);
        reporter.start(kSecret, {CrashReporterService::Crashes});

        // The answer is there first: wait until the name is stored, check that nothing is sent and
        // no log has come yet, then open the gate.
        if (order == QLatin1String("agree-first")) {
            QTRY_VERIFY(delegate.crashReporterName().has_value());
            QTest::qWait(100);
            QVERIFY(server.requests.isEmpty());
            QVERIFY(!delegate.crashReporterLogContent());
            writeFile(gate, "");
        }
        QVERIFY(finished.wait(120000));
        // A decline ends processing without waiting for the log. The gate is opened afterwards,
        // and the log finishing later must neither send anything nor invent a name.
        if (order == QLatin1String("decline")) {
            writeFile(gate, "");
            QTRY_VERIFY(delegate.crashReporterLogContent().has_value());
            QTest::qWait(50);
            QVERIFY(server.requests.isEmpty());
            QVERIFY(!delegate.crashReporterName());
            return;
        }
        QCOMPARE(server.requests.size(), 1);
        // An empty email still gives an "Email: " line. A blank line separates the details from
        // the log text.
        QVERIFY2(server.requests.first().body.contains("Name: Ann\nEmail: \nDetails:\nImported a log\n\nthe log\n"),
            server.requests.first().body.constData());
    }

    // The details text: header parts whenever one answer is there, else the log alone.
    void attachmentText()
    {
        CrashReporter reporter; // outlives the delegate, which lets go of it when it goes
        TRVApplicationDelegate delegate;
        // Before any log has been gathered, the delegate has no attachments to give.
        QVERIFY(!delegate.crashReporterAttachments({}, {}));
        delegate.setCrashReporter(&reporter);
        delegate.logGatherer()->setCommandPath(script(QStringLiteral("log-plain"), "printf 'L\\n'\n"));
        // The prompt declines, so no name, email or details are recorded.
        delegate.setReportPrompt([](QString *, QString *, QString *) { return false; });
        // Calling the hook starts the log gathering, even with an empty report list.
        delegate.crashReporterShouldAwaitUserConfirmation({});
        QTRY_VERIFY(delegate.crashReporterLogContent().has_value());
        auto attachments = delegate.crashReporterAttachments({}, {});
        QVERIFY(attachments);
        QCOMPARE(attachments->size(), 1);
        QCOMPARE(attachments->first().fileName, QStringLiteral("details.txt"));
        // Without an agreed answer, the details text is the log alone, with no Name, Email or
        // Details lines.
        QCOMPARE(attachments->first().data, QByteArray("L\n"));
    }

    void gatherFromCommand_data()
    {
        // The command's behaviour and whether the mirror holds an entry decide which text
        // gathering returns.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("mirrorEntry"); // the application's own log holds one entry
        QTest::addColumn<QString>("expected"); // "mirror": that entry
        // About 300 KB exceeds the usual pipe buffer, so the script can only finish if its output
        // is read while it runs. The stderr "err" is left out of a successful result.
        QTest::newRow("more than a pipe holds")
            << QByteArray("head -c 300000 /dev/zero | tr '\\0' 'a'; echo; echo 'err' >&2\n") << true
            << QString(300000, QLatin1Char('a')) + QLatin1Char('\n');
        // A failing command falls back to the mirror entry. Without one, the command's error
        // output is used, and with neither the fixed "No entries in console log" text.
        QTest::newRow("failure gives the own log")
            << QByteArray("echo out; echo 'journal unavailable' >&2; exit 1\n") << true << "mirror";
        QTest::newRow("failure without an own log gives its error output") << QByteArray(
            "echo out; echo 'journal unavailable' >&2; exit 1\n") << false << QStringLiteral("journal unavailable\n");
        QTest::newRow("silent failure") << QByteArray("echo out; exit 1\n") << false
                                        << QStringLiteral("No entries in console log");
        // The byte 0xE9 alone is not valid UTF-8, so the output is dropped in favour of the
        // mirror.
        QTest::newRow("not UTF-8") << QByteArray("printf 'caf\\xe9\\n'\n") << true << "mirror";
        QTest::newRow("no entries") << QByteArray("exit 0\n") << true << "mirror";
        QTest::newRow("no entries anywhere")
            << QByteArray("exit 0\n") << false << QStringLiteral("No entries in console log");
        // The script echoes its arguments joined by "|", so the expected text lists exactly the
        // arguments passed to the journal command.
        QTest::newRow("arguments") << QByteArray("printf '%s|' \"$@\"\n") << true
                                   << QStringLiteral("-q|--since|-24h|-t|tst_crashreport|-o|short-iso|--no-pager|");
        // The unfinished "cut" has no newline, so only complete lines are kept from a query that
        // is stopped.
        QTest::newRow("a query that hangs gives what it wrote")
            << QByteArray("echo 'early line'; printf 'cut'; exec sleep 600\n") << true
            << QStringLiteral("early line\n");
        // The own log then also says that the query was stopped.
        QTest::newRow("a query that hangs silent gives the own log")
            << QByteArray("exec sleep 600\n") << true << "mirror, stopped";
    }
    void gatherFromCommand()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, mirrorEntry);
        QFETCH(QString, expected);
        const QString entry = writeMirrorEntry(mirrorEntry);
        // The "mirror" placeholder becomes the formatted entry written just above.
        if (expected == QLatin1String("mirror"))
            expected = entry;
        TRVApplicationDelegate delegate;
        delegate.logGatherer()->setCommandPath(script(QStringLiteral("gather%1").arg(++m_counter), body));
        // A query that hangs is stopped at the time-out; one that ends has the time-out users have.
        const bool hangs = body.contains("sleep 600");
        // The 5 s limit keeps hanging rows short, while the other rows run with the real default.
        delegate.logGatherer()->setQueryTimeout(hangs ? 5000 : TRVLogGatherer::kDefaultQueryTimeoutMs);
        std::optional<QString> result;
        int calls = 0;
        delegate.logGatherer()->gather([&](const QString &text) {
            ++calls;
            result = text;
        });
        // gather() never calls back synchronously.
        QVERIFY(!result); // never before a later turn
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 120000);
        if (expected == QLatin1String("mirror, stopped")) {
            QVERIFY2(result->startsWith(entry), qPrintable(*result));
            QVERIFY(result->endsWith(QLatin1String(" The journal query did not end in time\n")));
            return;
        }
        // Comparing sizes first gives a short failure message for the 300 KB row.
        QCOMPARE(result->size(), expected.size());
        QCOMPARE(*result, expected);
        // The extra wait checks that the callback does not fire a second time.
        QTest::qWait(20);
        QCOMPARE(calls, 1);
    }

    // A consented report reaches the endpoint whatever the journal does.
    void reportArrivesWhateverTheJournalDoes_data()
    {
        // An empty row means no command path at all.
        QTest::addColumn<QString>("journal");
        QTest::newRow("journalctl hangs") << "exec sleep 600\n";
        QTest::newRow("journalctl prints nothing") << "exit 0\n";
        QTest::newRow("no journalctl") << "";
    }
    void reportArrivesWhateverTheJournalDoes()
    {
        QFETCH(QString, journal);
        const QString entry = writeMirrorEntry(true);
        LoopbackHttpServer server;
        CrashReporter reporter;
        reporter.setReportsDirectory(makeReportsFolder());
        reporter.setUploadUrl(server.url(QStringLiteral("/api")));
        TRVApplicationDelegate delegate;
        delegate.setCrashReporter(&reporter);
        delegate.logGatherer()->setCommandPath(
            journal.isEmpty() ? QString() : script(QStringLiteral("journal%1").arg(++m_counter), journal.toUtf8()));
        // A 300 ms limit stops the hanging row quickly.
        delegate.logGatherer()->setQueryTimeout(300);
        reporter.setDelegate(&delegate);
        reporter.setUserConfirmationHandler([&](const QList<CrashReport> &reports) {
            return delegate.crashReporterShouldAwaitUserConfirmation(reports);
        });
        delegate.setReportPrompt([](QString *name, QString *email, QString *details) {
            *name = QStringLiteral("Ann");
            *email = QStringLiteral("ann@example.org");
            *details = QStringLiteral("Started it");
            return true;
        });
        QSignalSpy sent(&reporter, &CrashReporter::reportSent);
        reporter.start(kSecret, {CrashReporterService::Crashes});
        QVERIFY(sent.wait(120000));
        QCOMPARE(server.requests.size(), 1);
        // In all three rows the log part falls back to the mirror entry, which follows the Details
        // lines and a blank line.
        QVERIFY2(server.requests.first().body.contains("Details:\nStarted it\n\n" + entry.toUtf8()),
            server.requests.first().body.constData());
    }

    void newestLogLines()
    {
        QString text;
        // 40000 lines of about 70 bytes each make roughly 2.8 MB, well over the 1 MiB cap.
        for (int i = 0; i < 40000; ++i)
            text += QStringLiteral("line %1 of the log, with some words to make it longer than a few bytes\n").arg(i);
        const qsizetype cap = 1024 * 1024;
        const QString newest = TRVLogGatherer::newestLogLines(text, cap);
        // The result is a suffix that starts at a line start and stays within the cap. Each line
        // is under 200 bytes, so cutting at a line boundary loses less than one line, which is why
        // the size must exceed cap - 200.
        QVERIFY(newest.toUtf8().size() <= cap);
        QVERIFY(newest.toUtf8().size() > cap - 200);
        QVERIFY(newest.startsWith(QLatin1String("line ")));
        QVERIFY(text.endsWith(newest));
        // Text already under the cap is returned whole.
        QCOMPARE(TRVLogGatherer::newestLogLines(QStringLiteral("short\n"), cap), QStringLiteral("short\n"));
    }

    // Without the journal command the mirrored log is read: this process's entries of the last day.
    void gatherFromMirror()
    {
        const QDateTime now = QDateTime::currentDateTime();
        // The milliseconds are pinned to 500, so the check on the stamp shows the milliseconds
        // come through. The two minutes back keep the entry inside the window.
        const QDateTime recent
            = QDateTime(now.date(), QTime(now.time().hour(), now.time().minute(), 7, 500)).addSecs(-120);
        // A day and a minute ago, which is just outside the last-day window.
        const QDateTime old = now.addSecs(-86400 - 60);
        // The expected result keeps continuation lines with their own entry and drops the old
        // entry, plus both the other process's line and its continuation.
        const QByteArray mirror = old.toString(Qt::ISODateWithMs).toUtf8() + " tst_crashreport[1]: too old\n"
            + recent.toString(Qt::ISODateWithMs).toUtf8() + " tst_crashreport[7]: first line\n" + "second line\n"
            + recent.toString(Qt::ISODateWithMs).toUtf8() + " other[8]: not ours\n" + "continuation of not ours\n"
            + recent.addSecs(1).toString(Qt::ISODateWithMs).toUtf8() + " tst_crashreport[7]: later\n";
        writeFile(SystemLog::mirrorFilePath(), mirror);
        QFile::remove(SystemLog::mirrorFilePath() + QStringLiteral(".1"));
        TRVApplicationDelegate delegate;
        delegate.logGatherer()->setCommandPath(QString());
        std::optional<QString> result;
        delegate.logGatherer()->gather([&](const QString &text) { result = text; });
        QTRY_VERIFY(result.has_value());
        const QString stamp = recent.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        QVERIFY(stamp.endsWith(QLatin1String(".500")));
        QCOMPARE(*result,
            stamp + QStringLiteral(" first line\nsecond line\n")
                + recent.addSecs(1).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral(" later\n"));

        // The second pass has only an old entry, which must give the fixed no-entries text.
        writeFile(SystemLog::mirrorFilePath(), old.toString(Qt::ISODateWithMs).toUtf8() + " tst_crashreport[1]: old\n");
        result.reset();
        delegate.logGatherer()->gather([&](const QString &text) { result = text; });
        QTRY_VERIFY(result.has_value());
        QCOMPARE(*result, QStringLiteral("No entries in console log"));
    }

    // The prompt window itself: remembered answers fill it; only agreeing stores them.
    void promptWindow_data()
    {
        // The rows pair the chosen button with whether a name and email were remembered
        // beforehand.
        QTest::addColumn<bool>("send");
        QTest::addColumn<bool>("stored");
        QTest::newRow("send with stored answers") << true << true;
        QTest::newRow("send with empty fields") << true << false;
        QTest::newRow("don't send") << false << true;
    }
    void promptWindow()
    {
        QFETCH(bool, send);
        QFETCH(bool, stored);
        UserDefaults &defaults = UserDefaults::standard();
        if (stored) {
            defaults.setObject(QStringLiteral("Ann"), QMRCrashReporterWindowController::kSenderNameKey);
            defaults.setObject(QStringLiteral("ann@example.org"), QMRCrashReporterWindowController::kSenderEmailKey);
        }
        QString seenName = QStringLiteral("unset");
        QString seenEmail = QStringLiteral("unset");
        // requestReportName blocks in a modal loop, and this zero-delay timer fires inside it,
        // once the window is the active modal widget.
        QTimer::singleShot(0, this, [&] {
            auto *prompt = qobject_cast<QMRCrashReporterWindowController *>(QApplication::activeModalWidget());
            if (!prompt)
                return;
            seenName = prompt->nameField()->text();
            seenEmail = prompt->emailField()->text();
            // Only the name is changed, so the result shows that the edited field and the
            // untouched field are both returned.
            if (stored)
                prompt->nameField()->setText(QStringLiteral("Ann B."));
            prompt->detailsTextView()->setPlainText(QStringLiteral("It froze"));
            prompt->findChild<QPushButton *>(send ? QStringLiteral("sendButton") : QStringLiteral("dontSendButton"))
                ->click();
        });
        QString name = QStringLiteral("untouched");
        QString email = QStringLiteral("untouched");
        QString details = QStringLiteral("untouched");
        const bool agreed = QMRCrashReporterWindowController::requestReportName(&name, &email, &details);
        QCOMPARE(agreed, send);
        QCOMPARE(seenName, stored ? QStringLiteral("Ann") : QString());
        QCOMPARE(seenEmail, stored ? QStringLiteral("ann@example.org") : QString());
        // Don't Send leaves the out-parameters untouched and keeps the stored name.
        if (!send) {
            QCOMPARE(name, QStringLiteral("untouched"));
            QCOMPARE(defaults.stringForKey(QMRCrashReporterWindowController::kSenderNameKey), QStringLiteral("Ann"));
            return;
        }
        QCOMPARE(name, stored ? QStringLiteral("Ann B.") : QString());
        QCOMPARE(email, stored ? QStringLiteral("ann@example.org") : QString());
        QCOMPARE(details, QStringLiteral("It froze"));
        // After sending, the stored values equal what was sent. Empty fields are still stored as
        // empty strings, not left unset.
        QCOMPARE(defaults.stringForKey(QMRCrashReporterWindowController::kSenderNameKey), std::optional<QString>(name));
        QCOMPARE(
            defaults.stringForKey(QMRCrashReporterWindowController::kSenderEmailKey), std::optional<QString>(email));
    }
};

// Runs the private slots in declaration order, with initTestCase first and init before each test
// function.
QTEST_MAIN(CrashReportTest)
#include "tst_crashreport.moc"
