#pragma once

#include <QString>
#include <QStringConverter>

#include <optional>

// Quoting, escaping, percent-encoding, hashing and identifier operations on strings.
// Nothing in the application calls them; kept for general use, with their tests.

// Comparison options of qmr_stringByReplacingOccurrencesOfString (bit values as the platform's).
enum QMRStringCompareOption : quint32 {
    QMRCaseInsensitiveSearch = 1,
    QMRLiteralSearch = 2,
    QMRBackwardsSearch = 4,
    QMRAnchoredSearch = 8,
    QMRRegularExpressionSearch = 1024,
};

// "/" and then ":" replaced by "-".
QString qmr_fileNameString(const QString &string);
// Double quotes escaped with a backslash, the whole wrapped in double quotes.
QString qmr_quotedString(const QString &string);
// The text as the file system stores it, read back as text.
QString qmr_fileSystemString(const QString &string);
// UTF-8 percent-encoding of all but letters, marks and digits (of every script) and "-._~/?".
QString qmr_stringByAddingPercentEncodingForRFC3986(const QString &string);
// Percent-encoding of all but letters, marks, digits and "*-._"; with plusForSpace a space becomes "+".
QString qmr_stringByAddingPercentEncodingForFormData(const QString &string, bool plusForSpace);
// UTF-8 percent-escaping of the characters that may not stand in a URL (reserved ones are kept).
QString qmr_stringByEscapingURL(const QString &string);
// Percent escapes decoded as UTF-8, then "+" replaced by " "; absent for a malformed escape or bytes
// that are not UTF-8.
std::optional<QString> qmr_stringByUnescapingURL(const QString &string);
// Double quotes and spaces escaped with a backslash, the whole wrapped in double quotes.
QString qmr_stringByEscapingPath(const QString &string);
// Every occurrence of target (compared with options) replaced; an empty target replaces nothing.
QString qmr_stringByReplacingOccurrencesOfString(
    const QString &string, const QString &target, const QString &replacement, quint32 options);
// SHA-1 of the UTF-8 bytes as 40 lower-case hexadecimal digits.
QString qmr_sha1(const QString &string);
// A new random UUID: 36 characters, upper-case hexadecimal in groups of 8-4-4-4-12.
QString qmr_uuid();
// Percent-escapes, in the encoding, every character but ASCII letters, digits and "-._~".
QString qmr_urlEncode(const QString &string);
std::optional<QString> qmr_urlEncodeUsingEncoding(const QString &string, QStringConverter::Encoding encoding);
// Every percent escape decoded in the encoding; absent for a malformed escape or invalid bytes.
std::optional<QString> qmr_urlDecode(const QString &string);
std::optional<QString> qmr_urlDecodeUsingEncoding(const QString &string, QStringConverter::Encoding encoding);
