/*
 * Runs journalctl for the process's last 24 hours through a Query object and falls back to parsing
 * SystemLog's mirror files. gather resolves the command, then either reads the mirror at once or
 * starts a Query parented to the gatherer. The Query buffers both pipes with keepNewest and
 * finishes once: on exit, at its deadline or on a failed start. It passes its text through
 * deliver, which puts in the no-entries text, caps the size with newestLogLines and posts the
 * completion to the main thread. Destroying the gatherer destroys any pending query, whose
 * destructor stops the process without delivering.
 */
#include "app/TRVLogGatherer.h"

#include "engine/PQXShellWrapper.h"
#include "engine/PQXShellWrapperDelegate.h"
#include "platform/AppBundle.h"
#include "platform/RunLoop.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTimer>

#include <memory>

namespace {

// Cap on kept standard-error bytes, which are used only as the last fallback text of a failed
// query.
constexpr qsizetype kMaximumErrorBytes = 64 * 1024;

// Gives nothing for invalid UTF-8 or for no text, so callers can fall back with value_or or try
// the mirror.
std::optional<QString> decodedText(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError() || text.isEmpty())
        return std::nullopt;
    return text;
}

// Whole lines only are kept when the front goes.
void keepNewest(QByteArray *buffer, const QByteArray &more, qsizetype limit)
{
    buffer->append(more);
    // Trims only once the buffer is more than a quarter over the limit, so the copy-down is not
    // repeated for every piece; with the 65536-byte error limit it runs past 81920 bytes and cuts
    // back to 65536.
    if (buffer->size() <= limit + limit / 4)
        return;
    buffer->remove(0, buffer->size() - limit);
    // Drops the partial line left at the front; with no newline, indexOf gives -1 and nothing more
    // is removed.
    buffer->remove(0, buffer->indexOf('\n') + 1);
}

} // namespace

// One journal query: collects what the command writes and hands the text on once, at its end, at
// its deadline or at a failed start.
class TRVLogGatherer::Query : public QObject, public PQXShellWrapperDelegate
{
public:
    using Deliver = std::function<void(QString)>;
    using Fallback = std::function<QString()>;

    Query(TRVLogGatherer *owner, Deliver deliver, Fallback fromMirror)
        : QObject(owner)
        , m_deliver(std::move(deliver))
        , m_fromMirror(std::move(fromMirror))
    {
    }

    // Reached when the owning gatherer goes before the query ended: the delegate is detached first
    // so the stopped process cannot call back into this object, and no completion runs.
    ~Query() override
    {
        if (m_wrapper) {
            m_wrapper->setDelegate(nullptr);
            m_wrapper->stopProcess();
        }
    }

    void start(const QString &command, const QStringList &arguments, int timeoutMs)
    {
        m_wrapper = PQXShellWrapper::create(std::nullopt, std::nullopt, QStringList {command} + arguments);
        m_wrapper->setBinaryOutput(true);
        m_wrapper->setDelegate(this);
        // The timer is a child of the query and goes with it after finish; m_finished makes
        // whichever of exit and timeout comes second a no-op.
        auto *deadline = new QTimer(this);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, this, [this] {
            SystemLog::log(QStringLiteral("The journal query did not end in time"));
            finish(End::TimedOut);
        });
        deadline->start(timeoutMs);
        if (m_wrapper->startProcess()) {
            finish(End::Failed);
            return;
        }
        // Nothing is written to the command, so its input is closed at once.
        m_wrapper->closeInput();
    }

    void processAppendOutput(PQXShellWrapper *, const QString &piece) override
    {
        keepNewest(&m_output, piece.toUtf8(), kMaximumLogContentBytes);
    }
    void processAppendOutputData(PQXShellWrapper *, const QByteArray &piece) override
    {
        keepNewest(&m_output, piece, kMaximumLogContentBytes);
    }
    void processAppendError(PQXShellWrapper *, const QString &piece) override
    {
        keepNewest(&m_errors, piece.toUtf8(), kMaximumErrorBytes);
    }
    void processStarted(PQXShellWrapper *) override { }
    void processFinishedWithTerminationStatus(PQXShellWrapper *, int status) override
    {
        finish(status == 0 ? End::Succeeded : End::Failed);
    }

private:
    enum class End { Succeeded, Failed, TimedOut };

    // Runs at most once; it detaches and stops the wrapper before delivering so no later output or
    // exit reaches this query, then schedules its own deletion.
    void finish(End end)
    {
        if (m_finished)
            return;
        m_finished = true;
        // A failed query's output is not its answer; a stopped one gives its whole lines.
        QByteArray output = end == End::Failed ? QByteArray() : m_output;
        // A stopped query may have ended mid-line: "a\nb" becomes "a\n"; with no newline at all
        // nothing is kept.
        if (end == End::TimedOut)
            output.truncate(output.lastIndexOf('\n') + 1);
        QString text = decodedText(output).value_or(QString());
        // Blank journal output is replaced by the mirror's text; only a failed query with nothing
        // in the mirror shows the command's own error output.
        if (text.trimmed().isEmpty()) {
            text = m_fromMirror();
            if (text.isEmpty() && end == End::Failed)
                text = decodedText(m_errors).value_or(QString());
        }
        if (m_wrapper) {
            m_wrapper->setDelegate(nullptr);
            m_wrapper->stopProcess();
            m_wrapper.reset();
        }
        m_deliver(text);
        deleteLater();
    }

    Deliver m_deliver;
    Fallback m_fromMirror;
    std::shared_ptr<PQXShellWrapper> m_wrapper;
    QByteArray m_output;
    QByteArray m_errors;
    bool m_finished = false;
};

TRVLogGatherer::TRVLogGatherer(QObject *parent)
    : QObject(parent)
{
}

TRVLogGatherer::~TRVLogGatherer() = default;

// Quiet output, entries since 24 hours ago, only the process's syslog identifier, ISO timestamps
// and no pager, since the output goes to a pipe.
QStringList TRVLogGatherer::commandArguments(const QString &processName)
{
    return {QStringLiteral("-q"), QStringLiteral("--since"), QStringLiteral("-24h"), QStringLiteral("-t"), processName,
        QStringLiteral("-o"), QStringLiteral("short-iso"), QStringLiteral("--no-pager")};
}

std::optional<QString> TRVLogGatherer::resolvedCommand() const
{
    // A set path is used only if it is non-empty and executable; the standard locations are then
    // not searched.
    if (m_commandPath) {
        if (m_commandPath->isEmpty() || !QFileInfo(*m_commandPath).isExecutable())
            return std::nullopt;
        return m_commandPath;
    }
    for (const QString &candidate : {QStringLiteral("/usr/bin/journalctl"), QStringLiteral("/bin/journalctl")})
        if (QFileInfo(candidate).isExecutable())
            return candidate;
    return std::nullopt;
}

QString TRVLogGatherer::newestLogLines(const QString &text, qsizetype maxBytes)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes)
        return text;
    // Example: maxBytes 6 on "abc\ndefg\nhij" takes "fg\nhij", finds the newline at 2 and keeps
    // "hij".
    QByteArray tail = bytes.right(maxBytes);
    // From the first whole line on (a line longer than the whole cap is cut).
    const qsizetype lineEnd = tail.indexOf('\n');
    // When the only newline is the last byte, the tail is kept as it is rather than returning
    // nothing.
    if (lineEnd >= 0 && lineEnd + 1 < tail.size())
        tail = tail.mid(lineEnd + 1);
    return QString::fromUtf8(tail);
}

void TRVLogGatherer::gather(std::function<void(const QString &)> completion)
{
    const QString processName = AppBundle::processName();
    // The application's own log, where the journal gives nothing.
    const auto fromMirror = [processName] {
        const QString mirror = SystemLog::mirrorFilePath();
        // Whole seconds: the moment 24 hours ago with its fraction dropped.
        const QDateTime notBefore = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 86400);
        // The rotated ".1" file is read first so the entries stay oldest first.
        return logContentFromMirror({mirror + QStringLiteral(".1"), mirror}, processName, notBefore);
    };
    const auto deliver = [completion](QString text) {
        // An empty answer becomes the no-entries text before the size cap.
        if (text.isEmpty())
            text = kNoEntriesInConsoleLog;
        text = newestLogLines(text, kMaximumLogContentBytes);
        // Every path, the direct mirror one included, runs the completion on the main thread.
        RunLoop::onMainThread([completion, text] { completion(text); });
    };

    const std::optional<QString> command = resolvedCommand();
    if (!command) {
        deliver(fromMirror());
        return;
    }
    // Parented to the gatherer: it deletes itself after delivering, or is destroyed with the
    // gatherer.
    auto *query = new Query(this, deliver, fromMirror);
    query->start(*command, commandArguments(processName), m_queryTimeoutMs);
}

QString TRVLogGatherer::logContentFromMirror(
    const QStringList &files, const QString &processName, const QDateTime &notBefore)
{
    // A mirror line: "<ISO time with ms> <process name>[<pid>]: <message>"; a line that does not begin
    // so continues the message of the line before.
    QString text;
    bool inMatchingEntry = false;
    const QString prefix = processName + QLatin1Char('[');
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        while (!file.atEnd()) {
            const QString line = decodedText(file.readLine()).value_or(QString()).chopped(0);
            QString content = line;
            if (content.endsWith(QLatin1Char('\n')))
                content.chop(1);
            // A line starts an entry only if its first word is non-empty and parses as an ISO time
            // with milliseconds.
            const qsizetype space = content.indexOf(QLatin1Char(' '));
            const QDateTime time
                = space > 0 ? QDateTime::fromString(content.left(space), Qt::ISODateWithMs) : QDateTime();
            // A line without such a time continues the current entry and is kept only if that
            // entry matched.
            if (!time.isValid()) {
                if (inMatchingEntry)
                    text += content + QLatin1Char('\n');
                continue;
            }
            inMatchingEntry = false;
            const QString rest = content.mid(space + 1);
            const qsizetype end = rest.indexOf(QStringLiteral("]: "));
            // Entries of other processes, entries without the "]: " separator and entries older
            // than notBefore are skipped, along with their continuation lines.
            if (!rest.startsWith(prefix) || end < 0 || time < notBefore)
                continue;
            inMatchingEntry = true;
            // The time is rewritten in local time with milliseconds, and the process name and pid
            // are dropped: "name[12]: hello" keeps "hello".
            const QString timeText = time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            text += stringWithFormat(QStringLiteral("%@ %@\n"), {timeText, rest.mid(end + 3)});
        }
    }
    return text;
}
