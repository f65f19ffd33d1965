// The output check on files made here: where a point starts, whether it lies on the globe, and
// marks split across the check's 64 KiB blocks; and the mending of the NMEA sentences GPSBabel
// writes broken.

#include "engine/formats/GPSNMEASentenceRepair.h"
#include "engine/formats/GPSOutputFileCheck.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The rows place dollars and points at offsets counted from this block size, so that a mark lands
// just before, on, or across a block end.
constexpr qsizetype kBlock = 64 * 1024;

const char kGga[] = "$GPGGA,120000.000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*57\n";
// Read as degrees and minutes, the latitude and longitude fields give 2147 degrees, far beyond the
// globe.
const char kFarGga[] = "$GPGGA,120605.000,214735.258,S,214741.811,W,0,00,0.0,100.000,M,0.0,M,,*57\n";
const char kFarRmc[] = "$GPRMC,120605.000,V,214735.258,S,214741.811,W,3.00,0.00,030420,,*29\n";
// A VTG sentence carries no position, so it adds nothing to the check.
const char kVtg[] = "$GPVTG,0.000,T,0,M,3.000,N,5.556,K*50\n";

QByteArray gpx(const QByteArray &points)
{
    return "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\">\n" + points + "</gpx>\n";
}

QByteArray kml(const QByteArray &placemarks)
{
    return "<?xml version=\"1.0\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>\n" + placemarks
        + "</Document></kml>\n";
}

// Filler of the given length that holds no mark, ending in a line end.
QByteArray filler(qsizetype length, char fill = 'x')
{
    return QByteArray(length - 1, fill) + '\n';
}

// A whole NMEA sentence of the body between "$" and "*", with its checksum and a line end.
QByteArray sentence(const QByteArray &body)
{
    // Each byte is taken unsigned, so the exclusive or stays within 0 to 255. A sum of 0x0A prints
    // as "a", is padded to "0a" and upper-cased to "0A".
    unsigned sum = 0;
    for (const char c : body)
        sum ^= static_cast<unsigned char>(c);
    return '$' + body + '*' + QByteArray::number(sum, 16).rightJustified(2, '0').toUpper() + '\n';
}

// A sentence as GPSBabel writes it, without a line end: its checksum is the exclusive or of the bytes
// taken as signed characters, printed "%02X".
QByteArray babelSentence(const QByteArray &body)
{
    // Taken as a signed char, a byte of 0x80 or more sign-extends into the int. The sum then turns
    // negative and prints as eight hex digits, such as "FFFFFFB7", not two.
    int sum = 0;
    for (const char c : body)
        sum ^= static_cast<signed char>(c);
    return '$' + body + '*' + QByteArray::number(static_cast<unsigned>(sum), 16).toUpper().rightJustified(2, '0');
}

// NMEA filler of the given length (at least 8 bytes): whole sentences without a position.
QByteArray sentenceFiller(qsizetype length)
{
    // Each full sentence is 1 + 5 + 70 + 1 + 2 + 1 = 80 bytes. The last one's body is sized so the
    // total hits the length exactly. For 200, two 80-byte sentences leave 40, and the last
    // sentence carries 30 x's.
    QByteArray text;
    while (length - text.size() > 80)
        text += sentence("PTST," + QByteArray(80 - 10, 'x'));
    return text + sentence("PTST," + QByteArray(length - text.size() - 10, 'x'));
}

} // namespace

class TestOutputFileCheck : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    // Each row gets its own file name, such as out-1.nmea and then out-2.gpx, so no row reads
    // another row's file.
    int m_files = 0;

private slots:
    void results_data()
    {
        using Result = GPSOutputFileCheck::Result;
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<int>("result");

        // NMEA: a sentence starts only at a line start, also where a block carries into the next.
        QTest::newRow("nmea sentence") << "nmea" << QByteArray(kGga) << int(Result::Complete);
        // The dollar sits inside a line of x's that has no line end. So it is not a sentence
        // start, even though it falls 16 bytes before the block end.
        QTest::newRow("nmea dollar inside a line, 16 bytes before a block end")
            << "nmea" << QByteArray(kBlock - 16, 'x') + kGga << int(Result::BrokenSentence);
        // The dollar is the last byte of the first block, so the line state has to carry across
        // the block end.
        QTest::newRow("nmea dollar inside a line, at a block end")
            << "nmea" << QByteArray(kBlock - 1, 'x') + kGga << int(Result::BrokenSentence);
        // The filler ends with a line end exactly at the block end, so the sentence starts at the
        // second block's first byte.
        QTest::newRow("nmea sentence at a block start")
            << "nmea" << sentenceFiller(kBlock) + kGga << int(Result::Complete);
        // The sentence starts 20 bytes before the block end and is longer than that, so it is
        // split across two blocks.
        QTest::newRow("nmea sentence split by a block end")
            << "nmea" << sentenceFiller(kBlock - 20) + kGga << int(Result::Complete);
        QTest::newRow("nmea only beyond the globe")
            << "nmea" << QByteArray(kFarRmc) + kFarGga + kVtg << int(Result::OutOfRange);
        // One position on the globe is enough for Complete, even after sentences beyond it.
        QTest::newRow("nmea beyond, then on the globe")
            << "nmea" << QByteArray(kFarRmc) + kFarGga + kGga << int(Result::Complete);
        QTest::newRow("nmea sentences without a position") << "nmea" << QByteArray(kVtg) << int(Result::Complete);
        // Read as degrees and minutes, 4860.000 gives 48 degrees and 60 minutes. The expected
        // result shows that 60 minutes counts as out of range.
        QTest::newRow("nmea minutes of 60")
            << "nmea" << QByteArray("$GPWPL,4860.000,N,01131.000,E,HOME*4C\n") << int(Result::OutOfRange);

        // GPX: the point's lat and lon attributes.
        QTest::newRow("gpx point") << "gpx" << gpx("<trkpt lat=\"48.1\" lon=\"11.5\"/>\n") << int(Result::Complete);
        QTest::newRow("gpx beyond the pole")
            << "gpx" << gpx("<wpt lat=\"-2147.587626667\" lon=\"-2147.696853333\"/>\n") << int(Result::OutOfRange);
        QTest::newRow("gpx longitude beyond 180")
            << "gpx" << gpx("<rtept lon='180.5' lat='1'></rtept>\n") << int(Result::OutOfRange);
        // Latitude -90 and longitude 180 are accepted, so both bounds are inclusive.
        QTest::newRow("gpx edges of the globe")
            << "gpx" << gpx("<wpt lat=\"-90\" lon=\"180\"/>\n") << int(Result::Complete);
        QTest::newRow("gpx beyond, then on the globe")
            << "gpx" << gpx("<trkpt lat=\"95\" lon=\"1\"/>\n<trkpt lat=\"45\" lon=\"1\"/>\n") << int(Result::Complete);
        // Chopping 7 bytes removes the closing "</gpx>\n", leaving the header open for the points
        // that follow.
        const QByteArray head = gpx(QByteArray()).chopped(7);
        // Head plus filler ends 10 bytes before the block end, so the trkpt element starts there
        // and runs across into the next block.
        const QByteArray split = filler(kBlock - head.size() - 10);
        QTest::newRow("gpx point split by a block end")
            << "gpx" << head + split + "<trkpt lat=\"48.1\" lon=\"11.5\"/>\n</gpx>\n"
            << int(Result::Complete);
        QTest::newRow("gpx far point split by a block end")
            << "gpx" << head + split + "<trkpt lat=\"148.1\" lon=\"11.5\"/>\n</gpx>\n"
            << int(Result::OutOfRange);
        QTest::newRow("gpx without points") << "gpx" << gpx("<trk/>\n") << int(Result::NoPoints);

        // KML: the first position of coordinates and gx:coord.
        QTest::newRow("kml coordinates") << "kml" << kml("<coordinates>11.5,48.1,500 11.6,48.2</coordinates>")
                                         << int(Result::Complete);
        QTest::newRow("kml beyond the globe")
            << "kml" << kml("<coordinates>\n  -2147.696853,-2147.587627,100.00\n</coordinates>")
            << int(Result::OutOfRange);
        QTest::newRow("kml track coordinate")
            << "kml" << kml("<gx:coord>11.5 48.1 500</gx:coord>") << int(Result::Complete);
        // In gx:coord the second value is the latitude, and 98.1 lies beyond 90.
        QTest::newRow("kml track coordinate beyond")
            << "kml" << kml("<gx:coord>11.5 98.1 500</gx:coord>") << int(Result::OutOfRange);
    }
    void results()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, contents);
        QFETCH(int, result);
        QVERIFY(m_dir.isValid());
        const QString path = m_dir.filePath(QStringLiteral("out-%1.%2").arg(++m_files).arg(format));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Comparing the byte count catches a short write before the check runs. Closing the file
        // flushes it, so the check reads all of it.
        QCOMPARE(file.write(contents), contents.size());
        file.close();
        QCOMPARE(int(GPSOutputFileCheck::check(path, format)), result);
    }

    void brokenSentenceMessage()
    {
        QVERIFY(m_dir.isValid());
        const QString path = m_dir.filePath(QStringLiteral("split.nmea"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(kGga) + "$GPWPL,4806.000,N,01130.000,E,ab\ncd*4C\n");
        file.close();
        QCOMPARE(GPSOutputFileCheck::failureMessage(path, QStringLiteral("nmea")),
            QStringLiteral("The NMEA output holds a line that is not a whole sentence (line 2, the waypoint “ab”)."));
    }

    // Sentences as GPSBabel writes them for awkward names, and ones it did not write that way.
    void sentenceRepair_data()
    {
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QByteArray>("mended"); // empty: left as it is
        const QByteArray wpl = "GPWPL,4818.000,N,01142.000,E,";
        // GPSBabel's form has no line end, so the expected sentence is trimmed to match. The line
        // break in the name becomes a space.
        QTest::newRow("line break in the name") << babelSentence(wpl + "ab\ncd") << sentence(wpl + "ab cd").trimmed();
        QTest::newRow("CR LF in the name") << babelSentence(wpl + "ab\r\ncd") << sentence(wpl + "ab cd").trimmed();
        QTest::newRow("Latin-1, checksum sign extended")
            << QByteArray("$GPWPL,4818.000,N,01142.000,E,Z\xFCrch *FFFFFFB7") << sentence(wpl + "Zurch ").trimmed();
        QTest::newRow("two bytes beyond ASCII") << babelSentence(wpl + "\xC4\xD6") << sentence(wpl + "AO").trimmed();
        QTest::newRow("UTF-8") << babelSentence(wpl + "S\xC3\xBC\xC3\xB0") << sentence(wpl + "Sud").trimmed();
        QTest::newRow("star in the name, with a line break")
            << babelSentence(wpl + "*4C\nx") << sentence(wpl + " 4C x").trimmed();
        QTest::newRow("letters without a base")
            << babelSentence(wpl + "\xDF\xE6\xF8\xA4") << sentence(wpl + "sao?").trimmed();
        // A sentence that is already whole is left alone. That shows up as an empty optional,
        // which the test turns into an empty array.
        QTest::newRow("whole sentence") << QByteArray(kGga).trimmed() << QByteArray();
        // Replacing the last checksum digit gives a checksum that does not match GPSBabel's sum,
        // so the sentence is not mended.
        QTest::newRow("checksum not GPSBabel's") << babelSentence(wpl + "ab\ncd").chopped(1) + 'X' << QByteArray();
        // Without a "*" and checksum, the text is not treated as one of GPSBabel's sentences.
        QTest::newRow("cut off") << "$" + wpl + "ab\ncd" << QByteArray();
    }

    void sentenceRepair()
    {
        QFETCH(QByteArray, written);
        QFETCH(QByteArray, mended);
        const auto result = GPSNMEASentenceRepair::repairSentence(written);
        // Mapping an empty optional to an empty array lets one comparison cover both rows that are
        // mended and rows that are left alone.
        QCOMPARE(result.value_or(QByteArray()), mended);
        // A mended sentence is never longer than the one written, so mending in place cannot
        // overrun the bytes that follow.
        if (result)
            QVERIFY(result->size() <= written.size());
    }

    // The file is mended in place, also where a broken sentence spans the mending's blocks; what
    // comes before it stays, the file gets shorter, and then it passes the check.
    void fileRepair()
    {
        QVERIFY(m_dir.isValid());
        // The filler ends 40 bytes before the block end, so the first broken sentence crosses into
        // the second block.
        const QByteArray head = sentenceFiller(kBlock - 40);
        const QByteArray broken = "$GPWPL,4818.000,N,01142.000,E,Z\xFCrch *FFFFFFB7\n"
                                  "$GPWPL,4806.000,N,01130.000,E,ab\ncd*4C\n";
        const QByteArray tail = QByteArray(kGga) + sentenceFiller(200);
        const QString path = m_dir.filePath(QStringLiteral("mend.nmea"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(head + broken + tail);
        file.close();
        QCOMPARE(int(GPSOutputFileCheck::check(path, QStringLiteral("nmea"))),
            int(GPSOutputFileCheck::Result::BrokenSentence));

        // Reading and writing go through separate descriptors on the same file. The write one is
        // opened without truncation, so the file keeps its bytes until they are mended over.
        const int readFd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        const int writeFd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(readFd >= 0 && writeFd >= 0);
        // The expected count of 2 matches the two broken sentences in the file.
        QCOMPARE(GPSNMEASentenceRepair::repairFile(readFd, writeFd), std::optional<qint64>(2));
        ::close(readFd);
        ::close(writeFd);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The filler before and the sentences after come back byte for byte. The two mended
        // sentences are shorter, so the whole file ends up shorter.
        QCOMPARE(file.readAll(),
            head + sentence("GPWPL,4818.000,N,01142.000,E,Zurch ") + sentence("GPWPL,4806.000,N,01130.000,E,ab cd")
                + tail);
        file.close();
        QCOMPARE(
            int(GPSOutputFileCheck::check(path, QStringLiteral("nmea"))), int(GPSOutputFileCheck::Result::Complete));
    }

    void outOfRangeMessage()
    {
        // The format's full name, brackets and all, appears unchanged in the message.
        QCOMPARE(GPSOutputFileCheck::outOfRangeText(QStringLiteral("XAiOX iTrackU Logger binary file (itracku-bin)")),
            QStringLiteral("The input files hold no valid positions for the format XAiOX iTrackU Logger binary file "
                           "(itracku-bin)."));
    }
};

// The test runs without a GUI application, since it needs only files and no windows.
QTEST_GUILESS_MAIN(TestOutputFileCheck)
#include "tst_outputfilecheck.moc"
