#pragma once

#include <QString>

#include <cstdint>

// Times of GPX files: seconds since 1970-01-01 00:00:00 UTC, taken to the nearest millisecond, written
// in UTC on the Gregorian calendar as "yyyy-MM-ddTHH:mm:ssZ" for a whole second and as
// "yyyy-MM-ddTHH:mm:ss.SSSZ" otherwise (-0.5 is 1969-12-31T23:59:59.500Z). Years outside 0000-9999
// keep all their digits (and a minus sign); a time that is not a finite number is written as the start
// of 1970. Keeps the last day it formatted, so the texts of
// consecutive records cost a few divisions; one formatter per thread.
class MVTGPXTimeFormatter
{
public:
    static constexpr int kMaxLength = 40;

    // Writes the text at out; returns its end.
    char *format(char *out, double seconds);

private:
    int64_t m_cachedDay = INT64_MIN;
    char m_cachedDate[24] = {};
    int m_cachedDateLength = 0;
};
