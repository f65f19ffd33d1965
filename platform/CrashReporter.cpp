/*
 * Writes a crash report from fatal-signal handlers and from std::terminate, and later offers the
 * reports of earlier runs for upload. installCrashHandlers() first renders the report path and a
 * header of process, version and system details into static buffers, then installs handlers on an
 * alternate stack. A handler writes only those buffers, the time, the signal details, any reason
 * the terminate handler stored, and a backtrace. start() loads and prunes earlier reports; on a
 * later run-loop turn it sends them, asks through the confirmation handler, or keeps them. Each
 * upload deletes its file only on a 2xx answer.
 */
#include "platform/CrashReporter.h"

#include "platform/AppBundle.h"
#include "platform/FileStaging.h"
#include "platform/RunLoop.h"
#include "platform/SecureUrl.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <typeinfo>
#include <unistd.h>

namespace {

// Everything the handlers touch is prepared at installation, in static storage.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
// Room for the NUL-terminated report path that open(2) receives in the handler.
constexpr size_t kPathSize = 4096;
constexpr size_t kHeaderSize = 2048;
constexpr size_t kReasonSize = 2048;
constexpr size_t kAltStackSize = 64 * 1024;

// Written only while g_handling is held at 1, so a handler never sees a half-copied path.
char g_reportPath[kPathSize];
char g_header[kHeaderSize];
size_t g_headerLength = 0;
// Not NUL-terminated: g_reasonLength gives its length, and 0 means there is no reason.
char g_reason[kReasonSize];
std::atomic<size_t> g_reasonLength {0};
// The first signal to swap this from 0 to 1 writes the report; a later or nested signal goes
// straight to the default action. Installation also holds it at 1 while it rewrites the texts.
std::atomic<int> g_handling {0};
// Set once: the alternate stack and the handlers are installed on the first call only, and later
// calls only replace the texts.
std::atomic<bool> g_installed {false};
// Room to run the handler when the fault is a stack overflow, which leaves no room on the thread's
// own stack.
alignas(16) char g_altStack[kAltStackSize];
std::terminate_handler g_previousTerminate = nullptr;

// Safe in a signal handler: the loop makes only write(2) calls.
void writeAll(int fd, const char *data, size_t length)
{
    FileStaging::writeAll(fd, data, length);
}

void writeText(int fd, const char *text)
{
    writeAll(fd, text, std::strlen(text));
}

// Fills the buffer from its end, least significant digit first, so no reversal is needed; e.g. 255
// in base 16 gives "ff". 32 characters hold any 64-bit value in base 10 or 16.
void writeNumber(int fd, unsigned long long value, unsigned base = 10)
{
    char buffer[32];
    size_t position = sizeof buffer;
    do {
        const unsigned digit = unsigned(value % base);
        buffer[--position] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0 && position > 0);
    writeAll(fd, buffer + position, sizeof buffer - position);
}

const char *signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "signal";
    }
}

void writeReport(int signal, const siginfo_t *info)
{
    // O_EXCL leaves any existing file at this path untouched, and then no report is written; mode
    // 0600 gives access to the owner only.
    const int fd = ::open(g_reportPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    writeAll(fd, g_header, g_headerLength);
    writeText(fd, "Crashed: ");
    char crashed[CrashReporter::kUtcTimeSize];
    // The time comes from utcTimeText, which does not use the C library's calendar functions.
    writeAll(fd, crashed, CrashReporter::utcTimeText(static_cast<long long>(::time(nullptr)), crashed));
    writeText(fd, "\nSignal: ");
    writeNumber(fd, static_cast<unsigned long long>(signal));
    writeText(fd, " (");
    writeText(fd, signalName(signal));
    writeText(fd, ")\n");
    if (info && info->si_code <= 0) {
        // Sent with kill(), tgkill() or sigqueue(): by a process, not by a fault.
        writeText(fd, "Sent by: pid ");
        writeNumber(fd, static_cast<unsigned long long>(info->si_pid));
        writeText(fd, ", uid ");
        writeNumber(fd, static_cast<unsigned long long>(info->si_uid));
        if (info->si_pid == ::getpid())
            writeText(fd, " (this process)");
        writeText(fd, "\n");
    } else if (info && (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE)) {
        writeText(fd, "Address: 0x");
        writeNumber(fd, reinterpret_cast<uintptr_t>(info->si_addr), 16);
        writeText(fd, "\n");
    }
    // Non-zero only after the terminate handler has stored a reason, just before abort() raises
    // SIGABRT.
    const size_t reasonLength = g_reasonLength.load();
    if (reasonLength > 0) {
        writeText(fd, "Reason: ");
        writeAll(fd, g_reason, reasonLength);
        writeText(fd, "\n");
    }
    writeText(fd, "Backtrace:\n");
    void *frames[64];
    // backtrace_symbols_fd writes straight to the descriptor, without the heap allocation that
    // backtrace_symbols makes; at most 64 frames are kept.
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void crashSignalHandler(int signal, siginfo_t *info, void *)
{
    // Only the first signal writes a report; a second one, e.g. a fault inside writeReport itself,
    // goes straight to the default action.
    if (g_handling.exchange(1) == 0)
        writeReport(signal, info);
    // Default action: the process ends as it would have without us (core dump included).
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

void setReason(const QByteArray &text)
{
    // Cut to kReasonSize bytes, with line breaks turned into spaces, so the reason stays on the
    // one "Reason:" line of the report.
    const size_t length = std::min(size_t(text.size()), kReasonSize);
    std::memcpy(g_reason, text.constData(), length);
    for (size_t i = 0; i < length; ++i)
        if (g_reason[i] == '\n' || g_reason[i] == '\r')
            g_reason[i] = ' ';
    // The length is stored after the bytes, so a handler reading it never reads bytes not yet
    // copied.
    g_reasonLength.store(length);
}

QByteArray demangled(const char *name)
{
    int status = 0;
    // __cxa_demangle returns a malloc'ed string, freed below; if it fails, the mangled name is
    // kept.
    char *readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QByteArray result = status == 0 && readable ? QByteArray(readable) : QByteArray(name);
    std::free(readable);
    return result;
}

[[noreturn]] void terminateHandler()
{
    // Kept when terminate is called with no exception in flight.
    QByteArray reason = "std::terminate called without an active exception";
    if (std::exception_ptr exception = std::current_exception()) {
        const std::type_info *type = abi::__cxa_current_exception_type();
        const QByteArray typeName = type ? demangled(type->name()) : QByteArray("unknown");
        // Rethrowing is how what() is reached for an exception whose type is not known here; catch
        // (...) covers types not derived from std::exception.
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception &e) {
            reason = "Uncaught exception " + typeName + ": " + QByteArray(e.what());
        } catch (...) {
            reason = "Uncaught exception " + typeName;
        }
    }
    // abort() raises SIGABRT, so crashSignalHandler writes the report with this reason in it.
    setReason(reason);
    std::abort();
}

QByteArray buildHeader()
{
    QByteArray header;
    header += "Process: " + AppBundle::processName().toUtf8() + '\n';
    header += "Identifier: "
        + AppBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleIdentifier")).toString().toUtf8() + '\n';
    header += "Version: "
        + AppBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleShortVersionString")).toString().toUtf8() + " ("
        + AppBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleVersion")).toString().toUtf8() + ")\n";
    header += "PID: " + QByteArray::number(qint64(::getpid())) + '\n';
    header += "Launched: " + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8() + '\n';
    header += "OS: " + QSysInfo::prettyProductName().toUtf8() + " (" + QSysInfo::kernelType().toUtf8() + ' '
        + QSysInfo::kernelVersion().toUtf8() + ", " + QSysInfo::currentCpuArchitecture().toUtf8() + ")\n";
    // Cut to the size of g_header, which installCrashHandlers copies it into.
    header.truncate(int(kHeaderSize));
    return header;
}

QString &installedDirectory()
{
    static QString directory;
    return directory;
}

// The reports of earlier runs in directory, oldest first, with all but the newest
// CrashReporter::kMaximumReports removed; current (this run's own report) is left out.
QFileInfoList prunedReports(const QString &directory, const QString &current)
{
    // Sorted by name; with names that begin yyyyMMdd-HHmmss, that is also the order of time.
    QFileInfoList files = QDir(directory).entryInfoList({QStringLiteral("*.crash")}, QDir::Files, QDir::Name);
    files.erase(std::remove_if(files.begin(), files.end(),
                    [&](const QFileInfo &info) { return info.absoluteFilePath() == current; }),
        files.end());
    // Names begin with the time of the run: the newest are last.
    while (files.size() > CrashReporter::kMaximumReports)
        QFile::remove(files.takeFirst().absoluteFilePath());
    return files;
}

} // namespace

// e.g. seconds 86399 gives days 0 and rest 86399, so "1970-01-01T23:59:59Z". Seconds −1 first
// gives days 0 and rest −1; the correction below turns that into days −1 and rest 86399, so
// "1969-12-31T23:59:59Z".
size_t CrashReporter::utcTimeText(long long seconds, char (&buffer)[kUtcTimeSize])
{
    // The civil date of a day count, by whole eras of 400 years (146097 days) from 0000-03-01, so that
    // the leap day is the last day of a year; no calendar function of the C library (they may lock).
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468; // from 1970-01-01 to 0000-03-01
    // Floor division: subtracting 146096 makes the truncating division round down for negative day
    // counts, e.g. −1 gives era −1, not 0.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    // Traced for 1970-01-01: days 719468 gives era 4 and dayOfEra 135080. Then yearOfEra is 369
    // and dayOfYear 306, monthFromMarch is 10 and day is 1. That makes month 1 and year 1970.
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March (0), so February and its leap day come last; months 10 and 11 are
    // January and February, which belong to the next year, hence the year added below.
    const long long monthFromMarch = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const long long month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    size_t length = 0;
    // Writes value with at least width digits, zero-padded, and a leading minus sign for a
    // negative value. Each write checks the room left, so the terminator always fits.
    const auto put = [&](long long value, int width) {
        char digits[24];
        int count = 0;
        unsigned long long remaining = static_cast<unsigned long long>(value < 0 ? -value : value);
        do {
            digits[count++] = char('0' + remaining % 10);
            remaining /= 10;
        } while (remaining != 0 && count < int(sizeof digits));
        if (value < 0 && length < kUtcTimeSize - 1)
            buffer[length++] = '-';
        for (int i = count; i < width && length < kUtcTimeSize - 1; ++i)
            buffer[length++] = '0';
        while (count > 0 && length < kUtcTimeSize - 1)
            buffer[length++] = digits[--count];
    };
    const auto separator = [&](char c) {
        if (length < kUtcTimeSize - 1)
            buffer[length++] = c;
    };
    put(year, 4);
    separator('-');
    put(month, 2);
    separator('-');
    put(day, 2);
    separator('T');
    put(rest / 3600, 2);
    separator(':');
    put(rest / 60 % 60, 2);
    separator(':');
    put(rest % 60, 2);
    separator('Z');
    // length is at most kUtcTimeSize - 1 here, so the terminator is in bounds.
    buffer[length] = '\0';
    return length;
}

QString CrashReporter::defaultReportsDirectory()
{
    // An unset or relative XDG_DATA_HOME is ignored, as the XDG base-directory rules require, and
    // ~/.local/share is used instead.
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QLatin1Char('/') + AppBundle::bundleName() + QStringLiteral("/CrashReports");
}

CrashReporter::CrashReporter(QObject *parent)
    : QObject(parent)
{
}

CrashReporter::~CrashReporter() = default;

CrashReporter &CrashReporter::sharedReporter()
{
    // Made on first use, with the application object, if there is one, as its parent.
    static CrashReporter *reporter = new CrashReporter(QCoreApplication::instance());
    return *reporter;
}

QString CrashReporter::reportsDirectory() const
{
    // An empty setting means the default folder: CrashReports below the bundle name in the user's
    // data folder.
    return m_reportsDirectory.isEmpty() ? defaultReportsDirectory() : m_reportsDirectory;
}

void CrashReporter::setReportsDirectory(const QString &path)
{
    m_reportsDirectory = path;
}

QString CrashReporter::currentReportPath()
{
    // Empty until the handlers are installed; after that, the path this run's report would take.
    return g_installed.load() ? QString::fromUtf8(g_reportPath) : QString();
}

bool CrashReporter::installCrashHandlers(const QString &directory)
{
    // Installed first thing at start; the client's start() then finds it in place.
    if (g_installed.load() && installedDirectory() == directory)
        return true;
    if (!QDir().mkpath(directory)) {
        SystemLog::log(QStringLiteral("Crash reporter: cannot create the reports folder"));
        return false;
    }
    // Only the owner may read, write or list the reports folder.
    QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Named by the install time to the second, in UTC, and by the pid, so names sort by time and
    // two processes started in the same second still differ.
    const QByteArray path = QFile::encodeName(
        QDir(directory).absoluteFilePath(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"))
            + QLatin1Char('-') + QString::number(qint64(::getpid())) + QStringLiteral(".crash")));
    // The path must fit g_reportPath together with its terminating NUL.
    if (size_t(path.size()) >= kPathSize) {
        SystemLog::log(QStringLiteral("Crash reporter: the reports folder's path is too long"));
        return false;
    }
    // Built here, outside any handler, because it allocates memory and reads the information
    // dictionary.
    const QByteArray header = buildHeader();
    // A run that crashes before the client starts (and prunes) would otherwise add one more every time.
    prunedReports(directory, QString());

    // Stop the handlers from reading while the texts change.
    g_handling.store(1);
    // The + 1 copies the terminating NUL that QByteArray keeps after its data.
    std::memcpy(g_reportPath, path.constData(), size_t(path.size()) + 1);
    std::memcpy(g_header, header.constData(), size_t(header.size()));
    g_headerLength = size_t(header.size());
    g_handling.store(0);
    installedDirectory() = directory;

    // Only the first install sets up the alternate stack and the handlers; a later call with
    // another folder changes only the texts above.
    if (!g_installed.exchange(true)) {
        // backtrace() loads its unwinder on first use; do that now, not inside a handler.
        void *frames[2];
        ::backtrace(frames, 2);

        stack_t stack {};
        stack.ss_sp = g_altStack;
        stack.ss_size = kAltStackSize;
        // A failure is only logged: the handlers are still installed, and they then run on the
        // faulting thread's own stack.
        if (::sigaltstack(&stack, nullptr) != 0)
            SystemLog::log(QStringLiteral("Crash reporter: no alternate signal stack"));
        struct sigaction action
        {
        };
        action.sa_sigaction = crashSignalHandler;
        // SA_SIGINFO passes siginfo_t to the handler, and SA_ONSTACK runs the handler on the
        // alternate stack.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int signal : kFatalSignals)
            ::sigaction(signal, &action, nullptr);
        g_previousTerminate = std::set_terminate(terminateHandler);
    }
    return true;
}

void CrashReporter::start(const QString &appSecret, const QList<CrashReporterService> &services)
{
    // A second call does nothing; the first call's secret and services stay.
    if (m_started)
        return;
    m_started = true;
    m_appSecret = appSecret;
    // Without the Crashes service, no report is loaded and no handler is installed.
    if (!services.contains(CrashReporterService::Crashes))
        return;
    // Loaded before installCrashHandlers. If the handlers were installed earlier,
    // currentReportPath() names this run's own report, and that report is left out of the list.
    loadPendingReports();
    installCrashHandlers(reportsDirectory());
    RunLoop::nextTurn(this, [this] { processPendingReports(); });
}

void CrashReporter::loadPendingReports()
{
    m_pending.clear();
    const QFileInfoList files = prunedReports(reportsDirectory(), currentReportPath());
    for (const QFileInfo &info : files) {
        QFile file(info.absoluteFilePath());
        // A report over kMaximumReportSize, or one that cannot be opened, is deleted rather than
        // kept for a later run.
        if (info.size() > kMaximumReportSize || !file.open(QIODevice::ReadOnly)) {
            QFile::remove(info.absoluteFilePath());
            continue;
        }
        // The identifier is the file name without ".crash", which uploadReport adds back as the
        // uploaded file's name.
        m_pending.append({info.completeBaseName(), info.absoluteFilePath(), file.readAll()});
    }
}

bool CrashReporter::canSend() const
{
    // Sending needs both a secret and an upload address that isSecureWebUrl accepts; otherwise the
    // reports stay on disk.
    return !m_appSecret.isEmpty() && isSecureWebUrl(m_uploadUrl);
}

void CrashReporter::processPendingReports()
{
    if (m_pending.isEmpty()) {
        Q_EMIT processingFinished();
        return;
    }
    if (!canSend()) {
        SystemLog::log(QStringLiteral("Crash reporter: reports are kept, no upload is configured"));
        Q_EMIT processingFinished();
        return;
    }
    // A stored always-send answer skips the question.
    if (UserDefaults::standard().boolForKey(kAlwaysSendKey)) {
        sendPendingReports();
        return;
    }
    if (m_confirmationHandler) {
        // Set before the call, so a handler that answers at once through
        // notifyWithUserConfirmation() is accepted. A false return means no answer will come, and
        // processing ends here.
        m_awaitingConfirmation = true;
        if (m_confirmationHandler(m_pending))
            return;
        m_awaitingConfirmation = false;
    }
    Q_EMIT processingFinished();
}

void CrashReporter::notifyWithUserConfirmation(CrashReporterUserConfirmation confirmation)
{
    // An answer with no question pending, or a second answer to the same question, is ignored.
    if (!m_awaitingConfirmation)
        return;
    m_awaitingConfirmation = false;
    switch (confirmation) {
    case CrashReporterUserConfirmation::DontSend:
        discardPendingReports();
        Q_EMIT processingFinished();
        return;
    case CrashReporterUserConfirmation::AlwaysSend:
        // The choice is stored, and then sending goes on as for Send.
        UserDefaults::standard().setBool(true, kAlwaysSendKey);
        [[fallthrough]];
    case CrashReporterUserConfirmation::Send:
        sendPendingReports();
        return;
    }
}

void CrashReporter::discardPendingReports()
{
    for (const CrashReport &report : std::as_const(m_pending))
        QFile::remove(report.filePath);
    m_pending.clear();
}

void CrashReporter::sendPendingReports()
{
    // Works on a copy, because each successful upload erases its report from m_pending.
    const QList<CrashReport> reports = m_pending;
    if (reports.isEmpty()) {
        Q_EMIT processingFinished();
        return;
    }
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    // Counted before any upload starts, so processingFinished is emitted once, after the last
    // reply has finished.
    m_uploadsRunning = int(reports.size());
    for (const CrashReport &report : reports)
        uploadReport(report);
}

namespace {

QHttpPart filePart(const QByteArray &name, const QString &fileName, const QString &contentType, const QByteArray &data)
{
    QHttpPart part;
    QString safeName = fileName;
    // A quote or a line break in the file name would end the quoted value or the header line, so
    // each is replaced by an underscore.
    safeName.replace(QLatin1Char('"'), QLatin1Char('_')).replace(QLatin1Char('\r'), QLatin1Char('_'));
    safeName.replace(QLatin1Char('\n'), QLatin1Char('_'));
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
        QByteArray("form-data; name=\"" + name + "\"; filename=\"" + safeName.toUtf8() + "\""));
    part.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    part.setBody(data);
    return part;
}

} // namespace

void CrashReporter::uploadReport(const CrashReport &report)
{
    std::optional<QList<CrashReportAttachment>> attachments;
    // The delegate sees all pending reports and the one being sent; when it gives no list, the
    // upload has no attachments.
    if (m_delegate)
        attachments = m_delegate->crashReporterAttachments(m_pending, report);

    auto *multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    multiPart->append(filePart(
        "log", report.identifier + QStringLiteral(".crash"), QStringLiteral("text/plain; charset=utf-8"), report.text));
    if (attachments) {
        // Attachment parts are named attachment0, attachment1 and so on, in the delegate's order.
        int index = 0;
        for (const CrashReportAttachment &attachment : *attachments)
            multiPart->append(filePart("attachment" + QByteArray::number(index++), attachment.fileName,
                attachment.contentType, attachment.data));
    }

    QNetworkRequest request(m_uploadUrl);
    request.setRawHeader("App-Secret", m_appSecret.toUtf8());
    request.setHeader(QNetworkRequest::UserAgentHeader,
        AppBundle::bundleName() + QLatin1Char('/')
            + AppBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleShortVersionString")).toString());
    // The transfer ends after 60 seconds with no data moving.
    request.setTransferTimeout(60000);
    // The secret and the report go to the configured service only: a redirect to another scheme,
    // host or port ends the upload (the report stays), rather than carrying the secret there or
    // taking another server's answer to a re-sent GET for the service's.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply *reply = m_network->post(request, multiPart);
    // The reply owns the multipart body, so the body is deleted together with the reply.
    multiPart->setParent(reply);
    // Only the status counts: the body is dropped as it comes, and a long one is cut short.
    auto answerBytes = std::make_shared<qint64>(0);
    // Shared pointers, so both lambdas keep the counters after uploadReport returns.
    auto cutShort = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::readyRead, this, [reply, answerBytes, cutShort] {
        *answerBytes += reply->skip(reply->bytesAvailable());
        // The upload is aborted once the answer passes kMaximumAnswerSize. cutShort lets the
        // finished handler tell this abort apart from a failure.
        if (*answerBytes > kMaximumAnswerSize && !*cutShort) {
            *cutShort = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, report, cutShort] {
        // deleteLater rather than delete, because the reply is still emitting its own signal.
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A reply cut short still counts as answered, because its status arrived before the body
        // that was cut.
        const bool answered = reply->error() == QNetworkReply::NoError
            || (*cutShort && reply->error() == QNetworkReply::OperationCanceledError);
        // Only the sent report leaves m_pending and the disk; a failed one stays for a later
        // attempt.
        if (answered && status >= 200 && status < 300) {
            QFile::remove(report.filePath);
            m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                [&](const CrashReport &r) { return r.filePath == report.filePath; }),
                m_pending.end());
            Q_EMIT reportSent(report.identifier);
        } else {
            // A network failure gives Qt's error text; an answer outside 2xx gives its status,
            // e.g. "HTTP status 503".
            const QString reason = !answered ? reply->errorString() : QStringLiteral("HTTP status %1").arg(status);
            SystemLog::log(QStringLiteral("Crash reporter: a report could not be sent"));
            Q_EMIT reportFailed(report.identifier, reason);
        }
        if (--m_uploadsRunning == 0)
            Q_EMIT processingFinished();
    });
}
