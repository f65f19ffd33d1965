#pragma once

#include <QStringView>
#include <QtGlobal>

#include <optional>

// The integer at the start of a text, as tools print it: leading white space skipped, an optional
// sign, decimal digits. A value beyond the range saturates at its end.
class LeadingInteger
{
public:
    // 64 bits; absent when the text does not start with a number.
    static std::optional<qint64> value(QStringView text);
    // 32 bits; 0 when the text does not start with a number.
    static int intValue(QStringView text);
};
