/*
 * Turns seconds since the epoch into GPX time text. It rounds to milliseconds, splits the result
 * into a day number and a second of day with floor semantics, and converts the day to a civil
 * date. The cached "yyyy-MM-ddT" prefix is reused while consecutive calls fall on the same day.
 */
#include "engine/formats/MVTGPXTimeFormatter.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Civil date of a day number (days since 1970-01-01), proleptic Gregorian calendar.
void civilFromDays(int64_t days, int64_t &year, unsigned &month, unsigned &day)
{
    days += 719468;
    // Floor division into eras keeps negative day numbers correct. For example, day 0 gives era 4,
    // dayOfEra 135080, yearOfEra 369, dayOfYear 306 and mp 10, hence month 1, day 1 and year 369 +
    // 1600 + 1 = 1970.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

char *twoDigits(char *out, unsigned value)
{
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

} // namespace

char *MVTGPXTimeFormatter::format(char *out, double seconds)
{
    // The time is taken to the nearest millisecond, the precision of the loggers' clocks; beyond
    // about 2.9e11 years the day number no longer fits, and such times are not GPS times.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15)
        seconds = 0.0;
    const auto milliseconds = static_cast<int64_t>(std::llround(seconds * 1000.0));
    int64_t total = milliseconds / 1000;
    int64_t fraction = milliseconds % 1000;
    // % truncates toward zero, so negative times are floored by hand: -0.5 s gives -500 ms, total
    // 0 and fraction -500, corrected to total -1 and fraction 500.
    if (fraction < 0) {
        fraction += 1000;
        --total;
    }
    int64_t day = total / 86400;
    int64_t secondOfDay = total % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --day;
    }
    if (day != m_cachedDay) {
        int64_t year;
        unsigned month, dayOfMonth;
        civilFromDays(day, year, month, dayOfMonth);
        char *p = m_cachedDate;
        if (year >= 0 && year <= 9999) {
            p = twoDigits(p, static_cast<unsigned>(year / 100));
            p = twoDigits(p, static_cast<unsigned>(year % 100));
        } else {
            // Outside 0000-9999 the year keeps every digit and its sign; to_chars is bounded at 20
            // bytes into the 24-byte cache.
            p = std::to_chars(p, m_cachedDate + 20, year).ptr;
        }
        *p++ = '-';
        p = twoDigits(p, month);
        *p++ = '-';
        p = twoDigits(p, dayOfMonth);
        *p++ = 'T';
        m_cachedDateLength = static_cast<int>(p - m_cachedDate);
        m_cachedDay = day;
    }
    std::memcpy(out, m_cachedDate, static_cast<size_t>(m_cachedDateLength));
    out += m_cachedDateLength;
    const auto s = static_cast<unsigned>(secondOfDay);
    out = twoDigits(out, s / 3600);
    *out++ = ':';
    out = twoDigits(out, s / 60 % 60);
    *out++ = ':';
    out = twoDigits(out, s % 60);
    // A whole second gets no fractional part; any other time gets exactly three digits.
    if (fraction != 0) {
        const auto ms = static_cast<unsigned>(fraction);
        *out++ = '.';
        *out++ = static_cast<char>('0' + ms / 100);
        out = twoDigits(out, ms % 100);
    }
    *out++ = 'Z';
    return out;
}
