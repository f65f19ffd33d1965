/*
 * Collects a tool's error text within a bounded size and builds the message for a tool a signal
 * ended. append() fills the head until it passes kLimit, then splits it once; later pieces grow
 * only the tail, which is cut back when it doubles, and text() joins both with a "…" line.
 */
#include "engine/GPSToolErrorText.h"

#include "platform/Localization.h"

#include <cstring>

namespace {

constexpr qsizetype kHalf = GPSToolErrorText::kLimit / 2;

// The last n characters of text, not starting inside a surrogate pair.
QString lastCharacters(const QString &text, qsizetype n)
{
    QString end = text.right(n);
    // A low surrogate at the front has lost its high half to the cut; dropping it keeps the text
    // valid UTF-16.
    if (!end.isEmpty() && end.front().isLowSurrogate())
        end.remove(0, 1);
    return end;
}

} // namespace

void GPSToolErrorText::append(const QString &piece)
{
    m_any = true;
    if (!m_cut) {
        m_head += piece;
        if (m_head.size() <= kLimit)
            return;
        m_cut = true;
        qsizetype keep = kHalf;
        // Keeps a split pair whole: the head ends one short, at 32767, and the pair starts the
        // tail.
        if (m_head.at(keep - 1).isHighSurrogate())
            --keep;
        m_tail = m_head.mid(keep);
        m_head.truncate(keep);
    } else {
        m_tail += piece;
    }
    // Trimming only at twice kHalf, back to kHalf, copies the tail once per kHalf appended
    // characters.
    if (m_tail.size() > 2 * kHalf)
        m_tail = lastCharacters(m_tail, kHalf);
}

std::optional<QString> GPSToolErrorText::text() const
{
    if (!m_any)
        return std::nullopt;
    if (!m_cut)
        return m_head;
    return m_head + QStringLiteral("\n…\n") + lastCharacters(m_tail, kHalf);
}

void GPSToolErrorText::clear()
{
    *this = GPSToolErrorText();
}

QString GPSToolErrorText::stoppedBySignalText(const QString &toolName, int signal)
{
    const char *abbreviation = ::sigabbrev_np(signal);
    const QString name
        = abbreviation ? QStringLiteral("SIG") + QString::fromLatin1(abbreviation) : QString::number(signal);
    const char *description = ::sigdescr_np(signal);
    const QString signalText
        = description ? QStringLiteral("%1 (%2)").arg(name, QString::fromLocal8Bit(description)) : name;
    return Localization::localizedString(QStringLiteral("%1 stopped unexpectedly: signal %2."))
        .arg(toolName, signalText);
}

QString GPSToolErrorText::withStoppedBySignal(
    const QString &toolName, int signal, const std::optional<QString> &toolText)
{
    QString text = stoppedBySignalText(toolName, signal);
    if (toolText && !toolText->trimmed().isEmpty())
        text += QLatin1Char('\n') + *toolText;
    return text;
}
