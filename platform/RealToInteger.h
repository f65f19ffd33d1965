#pragma once

#include <QtGlobal>

#include <optional>

// Whole numbers from reals read from files: a plain cast of NaN, an infinity or a value beyond the
// 64-bit range is undefined, so such a value has no whole number.
class RealToInteger
{
public:
    // The real truncated toward zero, or nothing when it does not fit a qint64.
    static std::optional<qint64> convert(double value);
};
