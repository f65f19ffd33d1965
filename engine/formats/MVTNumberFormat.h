#pragma once

#include <QString>

#include <cstdint>

// Locale-free number texts, the same characters as printf's "%1.<precision>f" and "%d" in the C
// locale: a period as decimal separator, at least one digit before it, a leading minus sign for
// negative values (also for -0.0 and for negative values that round to zero), "nan"/"inf" spelled as
// glibc does. The fast path covers every value whose scaled magnitude fits in 52 bits and rounds
// exactly as printf does (ties to even); other values go through std::to_chars.

// Room that any text written by these functions fits in.
inline constexpr int kMVTMaxNumberLength = 340;

// Writes value with `precision` decimals (0 to 9) at out; returns the end of the text.
char *mvt_formatFixed(char *out, double value, int precision);
char *mvt_formatInt(char *out, int32_t value);

QString mvt_stringFromFixed(double value, int precision);

// For messages: a value as mvt_stringFromFixed writes it, but from a magnitude of 1e9 on in short
// scientific form with six significant digits ("1e+18", "-1.66667e+298") instead of a long row of
// digits.
QString mvt_stringForMessage(double value, int precision);
