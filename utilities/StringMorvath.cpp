/*
 * Percent-encodes, percent-decodes, quotes and rewrites strings, and builds hashes and UUIDs. The
 * public encoders differ only in which code points their keep() predicate lets through and in the
 * target encoding; every refused code point goes through percentEncode and appendEscaped. The
 * decoders go through percentDecode, which gathers consecutive escapes into one byte run before
 * decoding, so a character spread over several bytes comes back whole. An absent result reports a
 * character the encoding cannot hold or an escape that cannot be decoded.
 */
#include "utilities/StringMorvath.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QUuid>

namespace {

// Letters, marks and numbers of any script count, so "é" or "ß" stay unescaped in the RFC 3986 and
// form-data encoders, unlike isAsciiAlphanumeric below.
bool isAlphanumeric(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

// Writes each byte as "%" and two upper-case hex digits taken from its high and low nibble: 0xC3
// gives "%C3" (0xC is 'C', 0x3 is '3').
void appendEscaped(QString &out, const QByteArray &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    for (char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        out += QLatin1Char('%');
        out += QLatin1Char(hex[b >> 4]);
        out += QLatin1Char(hex[b & 0xF]);
    }
}

// Encodes every code point that keep() refuses as the percent-escaped bytes of its encoding.
template <typename Keep>
std::optional<QString> percentEncode(const QString &string, QStringConverter::Encoding encoding, Keep keep)
{
    QString out;
    QStringEncoder encoder(encoding, QStringEncoder::Flag::Stateless);
    // Works on code points rather than UTF-16 units, so a character above U+FFFF is kept or
    // escaped as one piece, not as two halves of a surrogate pair.
    const QList<uint> codePoints = string.toUcs4();
    for (uint c : codePoints) {
        const auto cp = static_cast<char32_t>(c);
        if (keep(cp)) {
            out += QString::fromUcs4(&cp, 1);
            continue;
        }
        const QString character = QString::fromUcs4(&cp, 1);
        // Each character is encoded alone: "é" gives the bytes C3 A9 and "%C3%A9" in UTF-8, or E9
        // and "%E9" in Latin-1.
        const QByteArray bytes = encoder.encode(character);
        // Some encoders put a substitute in place of a character they cannot hold: a round trip tells.
        QStringDecoder check(encoding, QStringDecoder::Flag::Stateless);
        // One character that fails makes the whole result absent rather than partly escaped.
        if (encoder.hasError() || QString(check.decode(bytes)) != character)
            return std::nullopt;
        appendEscaped(out, bytes);
    }
    return out;
}

// The value of one hex digit in either case, or -1 for any other character, which percentDecode
// treats as a malformed escape.
int hexValue(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        return c.unicode() - 'a' + 10;
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
        return c.unicode() - 'A' + 10;
    return -1;
}

std::optional<QString> percentDecode(const QString &string, QStringConverter::Encoding encoding)
{
    QString out;
    QByteArray run;
    // Decodes the bytes gathered from consecutive escapes in one go; a run that is not valid text
    // in the encoding fails the whole decode.
    auto flush = [&]() -> bool {
        if (run.isEmpty())
            return true;
        QStringDecoder decoder(encoding, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(run);
        if (decoder.hasError())
            return false;
        out += text;
        run.clear();
        return true;
    };
    for (qsizetype i = 0; i < string.size(); ++i) {
        if (string[i] == QLatin1Char('%')) {
            // Both hex digits must be present: "%4" at the end of the string or "%G1" gives -1 and
            // an absent result.
            const int high = i + 1 < string.size() ? hexValue(string[i + 1]) : -1;
            const int low = i + 2 < string.size() ? hexValue(string[i + 2]) : -1;
            if (high < 0 || low < 0)
                return std::nullopt;
            run.append(static_cast<char>(high * 16 + low));
            i += 2;
            continue;
        }
        // A plain character ends the current run, which is decoded before the character is
        // appended so the text keeps its order.
        if (!flush())
            return std::nullopt;
        out += string[i];
    }
    // Decodes a run of escapes that reaches the end of the string.
    if (!flush())
        return std::nullopt;
    return out;
}

bool isAsciiAlphanumeric(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

} // namespace

// "a/b:c" becomes "a-b-c".
QString qmr_fileNameString(const QString &string)
{
    QString out = string;
    out.replace(QLatin1Char('/'), QLatin1Char('-'));
    out.replace(QLatin1Char(':'), QLatin1Char('-'));
    return out;
}

QString qmr_quotedString(const QString &string)
{
    QString out = string;
    out.replace(QLatin1String("\""), QLatin1String("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// Passes the text through the file system's name encoding and back, so the result is what a file
// name made from the text would read as.
QString qmr_fileSystemString(const QString &string)
{
    return QFile::decodeName(QFile::encodeName(string));
}

QString qmr_stringByAddingPercentEncodingForRFC3986(const QString &string)
{
    static const QString extra = QStringLiteral("-._~/?");
    // Besides letters, marks and digits of any script, only the ASCII characters of the extra set
    // stay; "/" and "?" are kept so a path or query keeps its separators, and "a b" becomes
    // "a%20b".
    return *percentEncode(string, QStringConverter::Utf8,
        [](char32_t c) { return isAlphanumeric(c) || (c < 0x80 && extra.contains(QChar(static_cast<char16_t>(c)))); });
}

QString qmr_stringByAddingPercentEncodingForFormData(const QString &string, bool plusForSpace)
{
    static const QString extra = QStringLiteral("*-._");
    // The space is let through only to be turned into "+" afterwards; a "+" already in the input
    // is not in the extra set, so it is escaped as "%2B" first and stays distinct: "a+b c" gives
    // "a%2Bb+c".
    QString out = *percentEncode(string, QStringConverter::Utf8, [plusForSpace](char32_t c) {
        return isAlphanumeric(c) || (c < 0x80 && extra.contains(QChar(static_cast<char16_t>(c))))
            || (plusForSpace && c == U' ');
    });
    if (plusForSpace)
        out.replace(QLatin1Char(' '), QLatin1Char('+'));
    return out;
}

QString qmr_stringByEscapingURL(const QString &string)
{
    // Letters, digits, the marks of RFC 2396 and its reserved characters stand in a URL as they are.
    static const QString legal = QStringLiteral("-_.!~*'();/?:@&=+$,#");
    return *percentEncode(string, QStringConverter::Utf8, [](char32_t c) {
        return isAsciiAlphanumeric(c) || (c < 0x80 && legal.contains(QChar(static_cast<char16_t>(c))));
    });
}

std::optional<QString> qmr_stringByUnescapingURL(const QString &string)
{
    // The plus step runs only when decoding succeeded; a failed decode stays absent.
    auto decoded = percentDecode(string, QStringConverter::Utf8);
    if (decoded)
        decoded->replace(QLatin1Char('+'), QLatin1Char(' '));
    return decoded;
}

QString qmr_stringByEscapingPath(const QString &string)
{
    QString out = string;
    out.replace(QLatin1String("\""), QLatin1String("\\\""));
    out.replace(QLatin1String(" "), QLatin1String("\\ "));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

QString qmr_stringByReplacingOccurrencesOfString(
    const QString &string, const QString &target, const QString &replacement, quint32 options)
{
    QString out = string;
    // An empty target would match at every position, so the input comes back as it is.
    if (target.isEmpty())
        return out;
    const Qt::CaseSensitivity cs = (options & QMRCaseInsensitiveSearch) ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (options & QMRRegularExpressionSearch) {
        QRegularExpression::PatternOptions patternOptions = QRegularExpression::NoPatternOption;
        if (cs == Qt::CaseInsensitive)
            patternOptions |= QRegularExpression::CaseInsensitiveOption;
        QString pattern = target;
        // The non-capturing group makes "^" bind every alternative: "a|b" anchored becomes
        // "^(?:a|b)", not "^a|b".
        if (options & QMRAnchoredSearch)
            pattern = QStringLiteral("^(?:%1)").arg(target);
        const QRegularExpression expression(pattern, patternOptions);
        // An invalid pattern leaves the string unchanged rather than failing.
        if (!expression.isValid())
            return out;
        // Templates use $1; Qt's replace uses \1.
        QString qtReplacement;
        for (qsizetype i = 0; i < replacement.size(); ++i) {
            // Only a "$" followed by a digit is rewritten, so "$1x" becomes "\1x" while "$x" or a
            // trailing "$" stays as it is.
            if (replacement[i] == QLatin1Char('$') && i + 1 < replacement.size() && replacement[i + 1].isDigit())
                qtReplacement += QLatin1Char('\\');
            else
                qtReplacement += replacement[i];
        }
        return out.replace(expression, qtReplacement);
    }
    if (options & QMRAnchoredSearch) {
        // Anchored: only at the start, or at the end when searching backwards; one occurrence at most.
        if (options & QMRBackwardsSearch) {
            // Example: "file.txt.txt" with target ".txt" and an empty replacement gives
            // "file.txt".
            if (out.endsWith(target, cs))
                out.replace(out.size() - target.size(), target.size(), replacement);
        } else if (out.startsWith(target, cs)) {
            out.replace(0, target.size(), replacement);
        }
        return out;
    }
    // Without anchoring, every non-overlapping occurrence is replaced in one pass.
    return out.replace(target, replacement, cs);
}

QString qmr_sha1(const QString &string)
{
    // toHex yields lower-case digits.
    return QString::fromLatin1(QCryptographicHash::hash(string.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString qmr_uuid()
{
    // QUuid writes lower-case hex digits, hence the conversion to upper case.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString qmr_urlEncode(const QString &string)
{
    // The empty string stands for a failed encoding; unlike qmr_stringByEscapingURL, this kept set
    // escapes "/", "?" and the other reserved marks.
    return qmr_urlEncodeUsingEncoding(string, QStringConverter::Utf8).value_or(QString());
}

std::optional<QString> qmr_urlEncodeUsingEncoding(const QString &string, QStringConverter::Encoding encoding)
{
    static const QString kept = QStringLiteral("-_.~");
    return percentEncode(string, encoding, [](char32_t c) {
        return isAsciiAlphanumeric(c) || (c < 0x80 && kept.contains(QChar(static_cast<char16_t>(c))));
    });
}

std::optional<QString> qmr_urlDecode(const QString &string)
{
    return qmr_urlDecodeUsingEncoding(string, QStringConverter::Utf8);
}

std::optional<QString> qmr_urlDecodeUsingEncoding(const QString &string, QStringConverter::Encoding encoding)
{
    return percentDecode(string, encoding);
}
