/*
 * Expands printf-style formats with QVariant arguments. stringWithFormat walks the format once and
 * copies plain text. For each conversion it parses an optional position, flags, width, precision
 * and length modifiers, then renders the argument through integerText, realText or as text.
 * Unknown conversions and cut-off specifiers are copied as they stand, and a missing argument
 * prints nothing. byteSizeText gives a count in bytes, KiB or MiB.
 */
#include "platform/StringFormat.h"

#include "platform/RealToInteger.h"

#include <QVariantList>

namespace {

QString integerText(const QVariant &value, QChar conversion)
{
    bool ok = false;
    qlonglong number = value.toLongLong(&ok);
    // A value that does not convert as an integer has its real value truncated toward zero; NaN or
    // a real beyond the 64-bit range gives 0.
    if (!ok)
        number = RealToInteger::convert(value.toDouble()).value_or(0);
    // Hex and %u print a negative number as its 64-bit two's complement, e.g. -1 as
    // ffffffffffffffff.
    if (conversion == QLatin1Char('x'))
        return QString::number(static_cast<qulonglong>(number), 16);
    if (conversion == QLatin1Char('X'))
        return QString::number(static_cast<qulonglong>(number), 16).toUpper();
    if (conversion == QLatin1Char('u') && number < 0)
        return QString::number(static_cast<qulonglong>(number));
    return QString::number(number);
}

QString realText(const QVariant &value, QChar conversion, int precision)
{
    const double number = value.toDouble();
    const char fmt = conversion.toLatin1();
    // Any real conversion other than e or g prints fixed-point; without a precision, six digits
    // are used as in printf.
    return QString::number(number, fmt == 'e' ? 'e' : (fmt == 'g' ? 'g' : 'f'), precision < 0 ? 6 : precision);
}

} // namespace

QString stringWithFormat(const QString &format, std::initializer_list<QVariant> arguments)
{
    return stringWithFormat(format, QVariantList(arguments));
}

QString stringWithFormat(const QString &format, const QVariantList &arguments)
{
    QString out;
    out.reserve(format.size() + 16);
    qsizetype next = 0;
    const qsizetype n = format.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = format.at(i);
        if (c != QLatin1Char('%') || i + 1 >= n) {
            out.append(c);
            continue;
        }
        qsizetype j = i + 1;
        if (format.at(j) == QLatin1Char('%')) {
            out.append(QLatin1Char('%'));
            i = j;
            continue;
        }
        // Positional index "N$".
        qsizetype index = -1;
        qsizetype k = j;
        while (k < n && format.at(k).isDigit())
            ++k;
        if (k > j && k < n && format.at(k) == QLatin1Char('$')) {
            // Positions count from 1, so "%2$@" takes arguments[1]; "%0$@" gives -1 and falls back
            // on the next argument in order.
            index = format.mid(j, k - j).toLongLong() - 1;
            j = k + 1;
        }
        // Flags and width are accepted and ignored; precision is kept for reals.
        while (j < n && QStringLiteral("-+ #0").contains(format.at(j)))
            ++j;
        while (j < n && format.at(j).isDigit())
            ++j;
        int precision = -1;
        if (j < n && format.at(j) == QLatin1Char('.')) {
            ++j;
            qsizetype start = j;
            while (j < n && format.at(j).isDigit())
                ++j;
            precision = format.mid(start, j - start).toInt();
        }
        while (j < n && QStringLiteral("hlqLzjt").contains(format.at(j)))
            ++j;
        // A specifier cut off by the end of the format is copied unchanged, e.g. a trailing
        // "%5.2".
        if (j >= n) {
            out.append(format.mid(i));
            break;
        }
        const QChar conversion = format.at(j);
        static const QString known = QStringLiteral("@diuxXfgesc");
        if (!known.contains(conversion)) {
            out.append(format.mid(i, j - i + 1));
            i = j;
            continue;
        }
        // Only unnumbered specifiers advance next, so numbered ones never shift the order of the
        // others.
        const qsizetype argIndex = index >= 0 ? index : next++;
        if (argIndex >= 0 && argIndex < arguments.size()) {
            const QVariant &value = arguments.at(argIndex);
            switch (conversion.toLatin1()) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
                out.append(integerText(value, conversion));
                break;
            case 'f':
            case 'g':
            case 'e':
                out.append(realText(value, conversion, precision));
                break;
            case 'c':
                // "%c" of a string inserts the whole string; any other value is taken as one
                // UTF-16 code unit.
                out.append(value.typeId() == QMetaType::QString ? value.toString() : QString(QChar(value.toInt())));
                break;
            default:
                // "%@" and "%s" print a bool as 1 or 0, not as true or false.
                if (value.typeId() == QMetaType::Bool)
                    out.append(value.toBool() ? QStringLiteral("1") : QStringLiteral("0"));
                else
                    out.append(value.toString());
                break;
            }
        }
        i = j;
    }
    return out;
}

QString byteSizeText(qint64 bytes)
{
    constexpr qint64 kKiB = 1024;
    constexpr qint64 kMiB = 1024 * kKiB;
    const auto inUnit = [bytes](qint64 unit, const char *name) {
        // Tenths, rounded down, so the size shown is never above the size meant.
        const qint64 tenths = bytes / unit * 10 + (bytes % unit) * 10 / unit;
        const QString number = tenths % 10 == 0 ? QString::number(tenths / 10)
                                                : QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10);
        return number + QLatin1Char(' ') + QLatin1String(name);
    };
    if (bytes >= kMiB)
        return inUnit(kMiB, "MiB");
    if (bytes >= kKiB)
        return inUnit(kKiB, "KiB");
    return QStringLiteral("%1 bytes").arg(bytes);
}
