/*
 * Tests a line reader over small files written into a temporary folder. Forward reads keep each
 * line's break and return nullopt at the end of the file, or for a line that is not valid UTF-8
 * (reading still goes on after such a line). Backward reads drop the breaks and begin with the
 * text after the last break. Further tests cover trimmed reads, enumeration that can stop early, a
 * byte limit on line length, open failures, byte searches with their ranges and byte helpers, and
 * a directory reader. Each case writes a fresh file through write() and opens its own reader on
 * it.
 */
#include "utilities/NSDataAdditions.h"
#include "utilities/QMRDirectoryReader.h"
#include "utilities/QMRFileReader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

using Lines = QList<std::optional<QString>>;

// Writes content to a new file f1.txt, f2.txt, … in dir and returns its path.
QString write(QTemporaryDir &dir, const QByteArray &content)
{
    // The counter is static, so file names never repeat within one run, even across data rows and
    // tests that share m_tmp.
    static int n = 0;
    const QString path = dir.filePath(QString("f%1.txt").arg(++n));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content);
    return path;
}

} // namespace

class TestFileReader : public QObject
{
    Q_OBJECT
private slots:
    void forward_data();
    void forward();
    void backward_data();
    void backward();
    void trimmedAndEnumerated();
    void lineLengthLimit();
    void openFailures();
    void searches_data();
    void searches();
    void directory();

private:
    QTemporaryDir m_tmp;
};

void TestFileReader::forward_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Lines>("lines");
    // 25 bytes including the break, so the line reaches past more than one 10-byte boundary.
    const QByteArray long25 = "abcdefghijklmnopqrstuvwx\n";
    // A last line without a break comes back without one, and the next call gives nullopt.
    QTest::newRow("last line without break") << QByteArray("abc\nde") << Lines {"abc\n", "de", std::nullopt};
    QTest::newRow("empty") << QByteArray() << Lines {std::nullopt};
    QTest::newRow("25-byte line") << long25 + "z" << Lines {QString(long25), "z", std::nullopt};
    QTest::newRow("empty line in the middle") << QByteArray("a\n\nb\n") << Lines {"a\n", "\n", "b\n", std::nullopt};
    // The bad line gives nullopt, yet the following call still returns "ok\n", so a nullopt does
    // not always mean the end of the file.
    QTest::newRow("invalid UTF-8 then a line") << QByteArray("a\xff\n"
                                                             "ok\n")
                                               << Lines {std::nullopt, "ok\n", std::nullopt};
    // "é" straddles the first 10-byte boundary.
    QTest::newRow("split character") << QByteArray("123456789\xc3\xa9x\n") << Lines {"123456789éx\n", std::nullopt};
}

void TestFileReader::forward()
{
    QFETCH(QByteArray, content);
    QFETCH(Lines, lines);
    auto reader = QMRFileReader::initWithFilePath(write(m_tmp, content));
    QVERIFY(reader);
    Lines actual;
    // Reads exactly as many times as entries are expected, so the final nullopt confirms that the
    // reader stops at the end.
    for (int i = 0; i < lines.size(); ++i)
        actual << reader->readLine();
    QCOMPARE(actual, lines);
}

void TestFileReader::backward_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Lines>("lines");
    // Read backwards, "a\nb\n" first yields the empty text after the final break, then "b" and "a"
    // without their breaks, then nullopt.
    QTest::newRow("a b") << QByteArray("a\nb\n") << Lines {"", "b", "a", std::nullopt};
    // A leading break gives an empty line as the last one read backwards.
    QTest::newRow("leading break") << QByteArray("\nxy") << Lines {"xy", "", std::nullopt};
    // Lines of 18 and 21 bytes, each past a 10-byte boundary.
    QTest::newRow("long lines") << QByteArray("first line is long\nsecond line is longer\n")
                                << Lines {"", "second line is longer", "first line is long", std::nullopt};
    QTest::newRow("empty") << QByteArray() << Lines {std::nullopt};
}

void TestFileReader::backward()
{
    QFETCH(QByteArray, content);
    QFETCH(Lines, lines);
    auto reader = QMRFileReader::initWithFilePath(write(m_tmp, content));
    QVERIFY(reader);
    Lines actual;
    for (int i = 0; i < lines.size(); ++i)
        actual << reader->readLineBackwards();
    QCOMPARE(actual, lines);
}

void TestFileReader::trimmedAndEnumerated()
{
    auto reader = QMRFileReader::initWithFilePath(write(m_tmp, " \ta b \n\tc\t\nd\n"));
    // Only the blanks at the start are removed: " \t" goes, while the space and break at the end
    // stay.
    QCOMPARE(reader->readTrimmedLine(), std::optional<QString>("a b \n")); // the break stays, and blanks before it
    QStringList seen;
    // Enumeration starts at the line after the trimmed read; stop is set by the first line
    // starting with a tab, "\tc\t\n", so "d\n" is left for readLine below.
    reader->enumerateLinesUsingBlock([&](const QString &line, bool *stop) {
        seen << line;
        *stop = line.startsWith('\t');
    });
    QCOMPARE(seen, QStringList({"\tc\t\n"}));
    QCOMPARE(reader->readLine(), std::optional<QString>("d\n"));
}

void TestFileReader::lineLengthLimit()
{
    // The line has 30 'a' bytes, the two bytes of "é", then 100 'b' bytes, and no break.
    auto reader = QMRFileReader::initWithFilePath(write(m_tmp, QByteArray(30, 'a') + "é" + QByteArray(100, 'b')));
    // 31 bytes keep the 30 'a' bytes plus the first byte of "é". That incomplete character is
    // discarded rather than turned into bad text.
    reader->setMaximumLineLength(31); // cuts "é" in half: the half is dropped
    QCOMPARE(reader->readLine(), std::optional<QString>(QString(30, 'a')));
}

void TestFileReader::openFailures()
{
    // An empty path and a missing file both give a null reader instead of one that fails later.
    QVERIFY(!QMRFileReader::initWithFilePath(QString()));
    QVERIFY(!QMRFileReader::initWithFilePath(m_tmp.filePath("missing")));
}

void TestFileReader::searches_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<qulonglong>("forward");
    QTest::addColumn<qulonglong>("backward");
    // Rows with no match expect kQMRNotFound as the location.
    const qulonglong none = kQMRNotFound;
    // In "aab" the only match starts at 1, so both directions agree.
    QTest::newRow("ab in aab") << QByteArray("aab") << QByteArray("ab") << 1ULL << 1ULL;
    QTest::newRow("partial at the end") << QByteArray("xxa") << QByteArray("ab") << none << none;
    // The breaks in "a\nb\nc" sit at 1 and 3: forward gives the first, backward the last.
    QTest::newRow("twice") << QByteArray("a\nb\nc") << QByteArray("\n") << 1ULL << 3ULL;
    // Data shorter than the pattern never matches.
    QTest::newRow("shorter than pattern") << QByteArray("a") << QByteArray("ab") << none << none;
    QTest::newRow("empty data") << QByteArray() << QByteArray("\n") << none << none;
}

void TestFileReader::searches()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, pattern);
    QFETCH(qulonglong, forward);
    QFETCH(qulonglong, backward);
    // The range length is always the pattern's length, even when nothing is found.
    const auto length = static_cast<uint64_t>(pattern.size());
    QCOMPARE(rangeOfData(data, pattern), (QMRRange {forward, length}));
    QCOMPARE(rangeOfDataBackwardsSearch(data, pattern), (QMRRange {backward, length}));
    QByteArray d("cd");
    prepend(d, "ab");
    QCOMPARE(d, QByteArray("abcd"));
    QCOMPARE(stringValueWithEncoding("\xc3\xa9", kQMRUTF8StringEncoding), std::optional<QString>("é"));
    // The first of those two bytes alone does not decode, so the result is nullopt.
    QVERIFY(!stringValueWithEncoding("\xc3", kQMRUTF8StringEncoding));
}

void TestFileReader::directory()
{
    QTemporaryDir dir;
    QStringList list;
    QVERIFY(!QMRDirectoryReader::initWithPath(QString()));
    // An existing but empty folder makes readDirectory return false.
    QVERIFY(!QMRDirectoryReader::initWithPath(dir.path())->readDirectory(&list)); // empty
    write(dir, "x");
    QFile hidden(dir.filePath(".hidden"));
    // A hidden file counts like any other; the list below holds both files.
    QVERIFY(hidden.open(QIODevice::WriteOnly));
    // The trailing slash is accepted, and the listed paths contain no double slash, as the
    // comparison below shows.
    auto reader = QMRDirectoryReader::initWithPath(dir.path() + "/");
    // A null output list makes the read fail.
    QVERIFY(!reader->readDirectory(nullptr));
    QVERIFY(reader->readDirectory(&list));
    list.sort();
    QCOMPARE(list.size(), 2);
    // Full paths are returned; after sorting, ".hidden" comes before "f…" because '.' sorts before
    // letters.
    QCOMPARE(list.first(), dir.path() + "/.hidden");
    // For a missing folder a reader is still made, but reading from it fails.
    QVERIFY(!QMRDirectoryReader::initWithPath(dir.filePath("missing"))->readDirectory(&list));
}

QTEST_GUILESS_MAIN(TestFileReader)
#include "tst_filereader.moc"
