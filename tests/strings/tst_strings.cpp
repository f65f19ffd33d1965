/*
 * Tests the string helpers from StringMorvath.h with Qt Test. Each data-driven pair works the same
 * way: a _data slot builds rows, and its twin slot fetches each row and runs the helper picked by
 * an integer op column. The op numbers in the rows must therefore match the order of the
 * function-pointer array or the switch. Decoding failures, SHA-1 and UUID output are checked in
 * plain slots with fixed inputs.
 */
#include "utilities/StringMorvath.h"

#include <QRegularExpression>
#include <QTest>

// Qt Test runs each private slot in turn, and it feeds each slot the rows of the slot with the
// same name plus _data.
class StringsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void quotingAndEscaping_data();
    void quotingAndEscaping();
    void percentEncoding_data();
    void percentEncoding();
    void decodingRoundTripsAndFailures();
    void replacingOccurrences_data();
    void replacingOccurrences();
    void sha1AndUuid();
};

using Op = QString (*)(const QString &);

// The op column picks one of four helpers, all of which take and return a QString.
void StringsTest::quotingAndEscaping_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    // 0 fileName, 1 quoted, 2 escapingPath, 3 fileSystem
    QTest::newRow("file name: slash and colon") << 0 << "a/b:c"
                                                << "a-b-c";
    QTest::newRow("quoted: empty") << 1 << ""
                                   << "\"\"";
    // The helper wraps the input in quotes and puts a backslash before each inner quote, so say
    // "hi" becomes "say \"hi\"".
    QTest::newRow("quoted: inner quote") << 1 << "say \"hi\""
                                         << "\"say \\\"hi\\\"\"";
    // Unlike the quoted form, this one also puts a backslash before each space, and then wraps the
    // whole result in quotes.
    QTest::newRow("path: quote and spaces") << 2 << "My \"GPS\" log"
                                            << "\"My\\ \\\"GPS\\\"\\ log\"";
    QTest::newRow("file system: non-ASCII kept") << 3 << "Strecke-Zürich"
                                                 << "Strecke-Zürich";
}

void StringsTest::quotingAndEscaping()
{
    QFETCH(int, op);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    // The array order sets the meaning of op, so row op 2 calls qmr_stringByEscapingPath.
    const Op ops[] = {qmr_fileNameString, qmr_quotedString, qmr_stringByEscapingPath, qmr_fileSystemString};
    QCOMPARE(ops[op](input), expected);
}

void StringsTest::percentEncoding_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    // 0 RFC 3986, 1 form data with plus, 2 form data without, 3 escaping URL, 4 url encode
    QTest::newRow("rfc3986 keeps letters of every script") << 0 << "a b/ü?&~"
                                                           << "a%20b/ü?%26~";
    // U+1F600 is four UTF-8 bytes, and each of them is percent-escaped.
    QTest::newRow("rfc3986 encodes emoji as UTF-8") << 0 << "\U0001F600"
                                                    << "%F0%9F%98%80";
    // The plus in the input is escaped as %2B so that decoding cannot read it back as a space.
    QTest::newRow("form: space as plus, plus encoded") << 1 << "a b+c*"
                                                       << "a+b%2Bc*";
    QTest::newRow("form: space as %20") << 2 << "a b+c"
                                        << "a%20b%2Bc";
    QTest::newRow("escaping URL keeps reserved") << 3 << "http://h/a b?x=1&y=\"é\"#f"
                                                 << "http://h/a%20b?x=1&y=%22%C3%A9%22#f";
    QTest::newRow("escaping URL encodes percent") << 3 << "100%"
                                                  << "100%25";
    QTest::newRow("url encode escapes reserved too")
        << 4 << "a/b?c=d&e f!*'();:@+$,%#[]"
        << "a%2Fb%3Fc%3Dd%26e%20f%21%2A%27%28%29%3B%3A%40%2B%24%2C%25%23%5B%5D";
    QTest::newRow("url encode keeps unreserved") << 4 << "A-z_0.9~"
                                                 << "A-z_0.9~";
}

void StringsTest::percentEncoding()
{
    QFETCH(int, op);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QString actual;
    // An op outside 0 to 4 leaves actual empty, so that row's comparison fails.
    switch (op) {
    case 0:
        actual = qmr_stringByAddingPercentEncodingForRFC3986(input);
        break;
    case 1:
        actual = qmr_stringByAddingPercentEncodingForFormData(input, true);
        break;
    case 2:
        actual = qmr_stringByAddingPercentEncodingForFormData(input, false);
        break;
    case 3:
        actual = qmr_stringByEscapingURL(input);
        break;
    case 4:
        actual = qmr_urlEncode(input);
        break;
    }
    QCOMPARE(actual, expected);
}

void StringsTest::decodingRoundTripsAndFailures()
{
    const QString text = QStringLiteral("Straße 1/2 & \"x\" + ü \U0001F600");
    // The text has quotes, a slash, an ampersand, a plus, non-ASCII letters and an emoji, so
    // encoding and then decoding must cover every class of character.
    QCOMPARE(qmr_urlDecode(qmr_urlEncode(text)), std::optional<QString>(text));
    // A plus sign becomes a space, also one that was escaped.
    QCOMPARE(qmr_stringByUnescapingURL(QStringLiteral("a+b%2Bc%20d")), std::optional<QString>("a b c d"));
    // Malformed escapes and bytes that are not text in the encoding give nothing.
    QCOMPARE(qmr_urlDecode(QStringLiteral("50%")), std::nullopt);
    QCOMPARE(qmr_urlDecode(QStringLiteral("%zz")), std::nullopt);
    // FF and FE are never valid bytes in UTF-8 text.
    QCOMPARE(qmr_urlDecode(QStringLiteral("%FF%FE")), std::nullopt);
    // %C3 is the lead byte of a two-byte UTF-8 sequence, and here its second byte never comes.
    QCOMPARE(qmr_stringByUnescapingURL(QStringLiteral("%C3")), std::nullopt);
    // In Latin-1 the single byte E9 is é, so no UTF-8 decoding takes place.
    QCOMPARE(
        qmr_urlDecodeUsingEncoding(QStringLiteral("%E9t%E9"), QStringConverter::Latin1), std::optional<QString>("été"));
    // A character the encoding cannot hold cannot be encoded.
    QCOMPARE(qmr_urlEncodeUsingEncoding(QStringLiteral("€"), QStringConverter::Latin1), std::nullopt);
}

void StringsTest::replacingOccurrences_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("replacement");
    // Options is a bit set, and flags combine with | as the backwards row shows.
    QTest::addColumn<quint32>("options");
    QTest::addColumn<QString>("expected");
    QTest::newRow("literal, all") << "a.b.c"
                                  << "."
                                  << "-" << quint32(QMRLiteralSearch) << "a-b-c";
    QTest::newRow("case-sensitive by default") << "Aa"
                                               << "a"
                                               << "x" << quint32(0) << "Ax";
    QTest::newRow("case-insensitive") << "Aa"
                                      << "a"
                                      << "x" << quint32(QMRCaseInsensitiveSearch) << "xx";
    QTest::newRow("empty target replaces nothing") << "abc"
                                                   << ""
                                                   << "x" << quint32(0) << "abc";
    // Anchoring limits the match to the start, so only the first "ab" of "abab" is replaced.
    QTest::newRow("anchored at start only") << "abab"
                                            << "ab"
                                            << "x" << quint32(QMRAnchoredSearch) << "xab";
    // When backwards is added, the anchor moves to the end and the last "ab" is replaced instead.
    QTest::newRow("anchored backwards at end") << "abab"
                                               << "ab"
                                               << "x" << quint32(QMRAnchoredSearch | QMRBackwardsSearch) << "abx";
    // $1 and $2 refer to the capture groups "2024" and "05", so swapping them gives "05/2024".
    QTest::newRow("regular expression with template") << "2024-05"
                                                      << "(\\d+)-(\\d+)"
                                                      << "$2/$1" << quint32(QMRRegularExpressionSearch) << "05/2024";
}

void StringsTest::replacingOccurrences()
{
    QFETCH(QString, input);
    QFETCH(QString, target);
    QFETCH(QString, replacement);
    QFETCH(quint32, options);
    QFETCH(QString, expected);
    QCOMPARE(qmr_stringByReplacingOccurrencesOfString(input, target, replacement, options), expected);
}

void StringsTest::sha1AndUuid()
{
    // These are the standard SHA-1 digests of empty input and of "abc", written as lowercase hex.
    QCOMPARE(qmr_sha1(QString()), QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    QCOMPARE(qmr_sha1(QStringLiteral("abc")), QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
    const QString a = qmr_uuid();
    const QString b = qmr_uuid();
    QVERIFY(a != b);
    // The pattern checks the 8-4-4-4-12 grouping in uppercase hex, with no braces.
    static const QRegularExpression shape(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    QVERIFY2(shape.match(a).hasMatch(), qPrintable(a));
}

// This builds main around a QCoreApplication. The moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(StringsTest)
#include "tst_strings.moc"
