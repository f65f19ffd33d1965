/*
 * Parses a leading decimal integer by hand, saturating instead of overflowing.
 */
#include "platform/LeadingInteger.h"

#include <algorithm>
#include <limits>

std::optional<qint64> LeadingInteger::value(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    const qsizetype firstDigit = i;
    qint64 value = 0;
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    for (; i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'); ++i) {
        const int digit = text.at(i).unicode() - '0';
        // Stops before the multiply could overflow: once value passes (kMax - digit) / 10 it
        // sticks at kMax. So "99999999999999999999" gives 9223372036854775807, negated for a minus
        // sign.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    // A sign with no digits after it, as in "-x", counts as no number.
    if (i == firstDigit)
        return std::nullopt;
    return negative ? -value : value;
}

int LeadingInteger::intValue(QStringView text)
{
    const qint64 v = value(text).value_or(0);
    // For example, 3000000000 becomes 2147483647.
    return int(std::clamp<qint64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
