#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Gathers the application's log messages of the last 24 hours for a crash report: from the journal
// (`journalctl -q --since -24h -t <process name>`, run through PQXShellWrapper without a shell), or,
// where journalctl is missing, fails or gives nothing, from SystemLog's own log file. The text keeps
// its newest whole lines within kMaximumLogContentBytes; "No entries in console log" stands for
// none. Both pipes are read as the command writes, so a long log cannot stall it; a query that does
// not end within the timeout is stopped and what it wrote so far is used.
class TRVLogGatherer : public QObject
{
    Q_OBJECT
public:
    static inline const QString kNoEntriesInConsoleLog = QStringLiteral("No entries in console log");
    static constexpr int kDefaultQueryTimeoutMs = 30000;
    static constexpr qsizetype kMaximumLogContentBytes = 2 * 1024 * 1024;

    explicit TRVLogGatherer(QObject *parent = nullptr);
    ~TRVLogGatherer() override;

    // The journal query's program: none searches for journalctl; an empty text means there is none.
    void setCommandPath(const std::optional<QString> &path) { m_commandPath = path; }
    // How long the journal query may run before it is stopped and what it wrote so far is used.
    void setQueryTimeout(int milliseconds) { m_queryTimeoutMs = milliseconds; }

    // Completion runs later on the main thread, once, with the text; not at all when the gatherer
    // goes first.
    void gather(std::function<void(const QString &)> completion);

    // The journal command's arguments for a process name.
    static QStringList commandArguments(const QString &processName);
    // The newest whole lines of text within maxBytes (UTF-8).
    static QString newestLogLines(const QString &text, qsizetype maxBytes);
    // The log text from the mirrored log files (oldest first), for messages of processName since
    // notBefore: "<yyyy-MM-dd HH:mm:ss.SSS> <message>\n" per entry.
    static QString logContentFromMirror(
        const QStringList &files, const QString &processName, const QDateTime &notBefore);

private:
    class Query;
    std::optional<QString> resolvedCommand() const;

    std::optional<QString> m_commandPath;
    int m_queryTimeoutMs = kDefaultQueryTimeoutMs;
};
