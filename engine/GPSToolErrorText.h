#pragma once

#include <QString>

#include <optional>

// The error text of one tool run, collected piece by piece for the message a person reads: all of
// it up to kLimit characters; beyond that its start and its end (where a tool says why it stopped)
// with a line "…" between them. A tool that floods its error stream costs bounded memory, and each
// piece costs time in its own length only.
class GPSToolErrorText
{
public:
    // Characters kept of a longer text: half of them from its start, half from its end.
    static constexpr qsizetype kLimit = 64 * 1024;

    void append(const QString &piece);
    // Absent until a piece arrived.
    std::optional<QString> text() const;
    void clear();

    // The first line of the failure of a tool that a signal ended unasked (a crash, a kill from
    // elsewhere): "GPSBabel stopped unexpectedly: signal SIGKILL (Killed)."
    static QString stoppedBySignalText(const QString &toolName, int signal);
    // That line before the tool's own text, when there is any.
    static QString withStoppedBySignal(const QString &toolName, int signal, const std::optional<QString> &toolText);

private:
    QString m_head;
    QString m_tail; // after the cut, up to twice the half it keeps
    bool m_any = false;
    bool m_cut = false;
};
