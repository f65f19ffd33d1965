#pragma once

#include <QString>

#include <cstdint>

// Times of GPX files: seconds since 1970-01-01 00:00:00 UTC written as "yyyy-MM-ddTHH:mm:ssZ" in UTC
// on the Gregorian calendar, the fraction of a second dropped (towards the past, so -0.5 is the last
// second of 1969). Years outside 0000-9999 keep all their digits (and a minus sign); a time that is not
// a finite number is written as the start of 1970. Keeps the last day it formatted, so the texts of
// consecutive records cost a few divisions; one formatter per thread.
class MVTGPXTimeFormatter
{
public:
    static constexpr int kMaxLength = 40;

    // Writes the text at out; returns its end.
    char *format(char *out, double seconds);
    QString stringFromTime(double seconds);

private:
    int64_t m_cachedDay = INT64_MIN;
    char m_cachedDate[24] = {};
    int m_cachedDateLength = 0;
};
