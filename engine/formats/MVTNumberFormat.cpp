/*
 * Writes doubles with a fixed number of decimals, and 32-bit integers, as ASCII into caller
 * buffers, and wraps the fixed form as Latin-1 QStrings. mvt_formatFixed rounds in integer
 * arithmetic when the precision is 0 to 9 and the scaled magnitude is below 2^52. Every other
 * value goes to slowFixed, which writes NaN itself and everything else through std::to_chars.
 */
#include "engine/formats/MVTNumberFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr uint64_t kIntPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

char *slowFixed(char *out, double value, int precision)
{
    if (std::isnan(value)) {
        // glibc prints the sign bit of a NaN.
        if (std::signbit(value))
            *out++ = '-';
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    auto result = std::to_chars(out, out + kMVTMaxNumberLength, value, std::chars_format::fixed, precision);
    return result.ptr;
}

char *writeUnsigned(char *out, uint64_t value)
{
    // 20 digits hold the largest uint64_t, and the do-while writes "0" for zero.
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        *out++ = digits[--n];
    return out;
}

} // namespace

char *mvt_formatFixed(char *out, double value, int precision)
{
    if (precision < 0 || precision > 9 || !std::isfinite(value))
        return slowFixed(out, value, std::clamp(precision, 0, 9));
    const double magnitude = std::fabs(value);
    const double scale = kPowersOfTen[precision];
    const double scaled = magnitude * scale;
    if (!(scaled < 4503599627370496.0)) // 2^52: the fraction of the scaled value is still exact
        return slowFixed(out, value, precision);
    // scaled + error is the exact product; error comes out exact from the fused multiply-add.
    const double error = std::fma(magnitude, scale, -scaled);
    const double whole = std::floor(scaled);
    const double belowHalf = (scaled - whole) - 0.5; // both steps exact
    auto rounded = static_cast<uint64_t>(whole);
    // Rounds up when the exact fraction, (scaled - whole) + error, exceeds one half, and rounds an
    // exact half to even: 1.5 at precision 0 gives 2, 2.5 gives 2, and 0.125 at precision 2 gives
    // 12, so "0.12".
    if (belowHalf > -error || (belowHalf == -error && (rounded & 1)))
        ++rounded;
    if (std::signbit(value))
        *out++ = '-';
    const uint64_t divisor = kIntPowersOfTen[precision];
    out = writeUnsigned(out, rounded / divisor);
    if (precision > 0) {
        *out++ = '.';
        uint64_t fraction = rounded % divisor;
        // Fills the fraction from the right, with leading zeros: rounded 1005 at precision 3 gives
        // "1" and "005".
        for (int i = precision - 1; i >= 0; --i) {
            out[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        out += precision;
    }
    return out;
}

char *mvt_formatInt(char *out, int32_t value)
{
    // 12 bytes hold the longest int32 text, "-2147483648", which has 11 characters.
    return std::to_chars(out, out + 12, value).ptr;
}

QString mvt_stringFromFixed(double value, int precision)
{
    char buffer[kMVTMaxNumberLength];
    char *end = mvt_formatFixed(buffer, value, precision);
    return QString::fromLatin1(buffer, end - buffer);
}

QString mvt_stringForMessage(double value, int precision)
{
    if (!std::isfinite(value) || std::fabs(value) < 1e9)
        return mvt_stringFromFixed(value, precision);
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}
