#include "platform/RealToInteger.h"

std::optional<qint64> RealToInteger::convert(double value)
{
    // -2^63 is the least qint64, 2^63 the first real above the greatest; NaN fails both tests.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(value >= -kLimit && value < kLimit))
        return std::nullopt;
    return static_cast<qint64>(value);
}
