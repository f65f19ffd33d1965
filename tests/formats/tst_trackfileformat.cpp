#include "ITrackURecords.h"
#include "QstarzRecord.h"

#include "engine/formats/GPSQstarzHelper.h"
#include "engine/formats/TrackFileFormat.h"
#include "platform/Localization.h"
#include "utilities/QMRFileReader.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

// The bytes this process has read from files so far (the kernel's count, "rchar" in /proc/self/io).
qint64 bytesReadSoFar()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar: "))
            return line.mid(7).toLongLong();
    }
    return -1;
}

// What detection may read of any file: two lines of at most the detection's line length and a few
// records, with room for the file layer's buffering.
constexpr qint64 kDetectionReadBound = qint64(1) << 20;

} // namespace

class TestTrackFileFormat : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void tableInOrder();
    void displayNames();
    void detection_data();
    void detection();
    void largeFileWithoutLineBreaksAnswersAtOnce();
    void hostileContentAnswersAtOnce_data();
    void hostileContentAnswersAtOnce();
    void readableFiles();
    void specialFilesAreNeverWaitedOn();

private:
    QTemporaryDir m_tmp;
};

void TestTrackFileFormat::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    Localization::installTranslations();
}

// The rules the table keeps, whatever rows it holds: sorted by format name (without regard to case)
// and each format once; extensions in lower case without the period, each once per row, every one
// of them among the readable extensions and nothing else there; every format named in the display
// name table.
void TestTrackFileFormat::tableInOrder()
{
    const QList<TrackFileFormat> &table = TrackFileFormat::trackFileFormats();
    QVERIFY(!table.isEmpty());
    QSet<QString> extensions;
    for (qsizetype i = 0; i < table.size(); ++i) {
        const TrackFileFormat &row = table.at(i);
        if (i > 0)
            QVERIFY2(QString::compare(table.at(i - 1).format(), row.format(), Qt::CaseInsensitive) < 0,
                qPrintable(table.at(i - 1).format() + " before " + row.format()));
        QVERIFY2(!row.extensions().isEmpty(), qPrintable(row.format()));
        for (const QString &extension : row.extensions()) {
            QVERIFY2(!extension.isEmpty() && extension == extension.toLower() && !extension.contains('.'),
                qPrintable(row.format() + ": " + extension));
            QCOMPARE(row.extensions().count(extension), 1);
            QVERIFY(TrackFileFormat::formatsWithExtension(extension).contains(row.format()));
            extensions.insert(extension);
        }
    }
    QCOMPARE(TrackFileFormat::readableExtensions(), extensions);
}

void TestTrackFileFormat::displayNames()
{
    // From the table where it has an entry, the format name otherwise.
    const QList<TrackFileFormat> &table = TrackFileFormat::trackFileFormats();
    const auto gpx = std::find_if(
        table.begin(), table.end(), [](const TrackFileFormat &format) { return format.format() == "gpx"; });
    QVERIFY(gpx != table.end());
    QCOMPARE(gpx->name(), QString("GPX XML"));
    QCOMPARE(TrackFileFormat("no-such-format", {"x"}).name(), QString("no-such-format"));
    for (const TrackFileFormat &format : table)
        QVERIFY2(format.name() != format.format(), qPrintable(format.format()));
}

void TestTrackFileFormat::detection_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expected"); // empty: no format

    const QString fixtures = qEnvironmentVariable("TRELVANE_FIXTURES_DIR") + "/formats/";
    const QList<QPair<QString, QString>> contentCases = {
        {"v900-basic.csv", "v900"},
        {"v900-professional.CSV", "v900"},
        {"iblue757.csv", "iBlue757"},
        {"iblue747.csv", "iBlue747"},
        {"iblue-header-only.csv", "iBlue757"},
        {"g1000.csv", "garmin_g1000"},
        {"flysight-blanks.csv", "flysight"},
        {"flysight-commas.csv", "flysight"},
        {"motoactv.csv", "motoactv"},
        {"unicsv.csv", "unicsv"},
        {"empty.csv", "unicsv"},
        {"magellan.log", "magellanx"},
        {"receiver.nmea", "nmea"},
        {"receiver.txt", "nmea"},
        {"glonass.txt", ""},
        {"short.txt", ""},
        {"notes.txt", ""},
    };
    for (const auto &c : contentCases)
        QTest::newRow(qPrintable(c.first)) << fixtures + c.first << c.second;

    // Binary logs, made here: sound Qstarz records, and what falls back to the iTrackU reader, which
    // takes a file only when its first records lie on the globe.
    QstarzRecord good, skipped;
    skipped.reason = 'A';
    const QList<std::tuple<QString, QByteArray, QString>> bins = {
        {"qstarz.BIN", good.bytes().repeated(3), "qstarz-bin"},
        {"itracku.bin", iTrackURecords({{8'300000, 47'123456}, {0x80000000u + 122'250000, 0x80000000u + 33'590000}}),
            "itracku-bin"},
        // Empty memory, and records of another logger behind it (a GPSBabel mtk_logger.bin reads as
        // latitudes of -2147°).
        {"itracku-after-empty.bin", QByteArray(16, '\xff') + iTrackURecords({{8'300000, 47'123456}}), "itracku-bin"},
        {"mtk-shaped.bin", iTrackURecords({{0xFFFF0000u, 0xFFFE0000u}, {0xFFFF03E8u, 0xFFFE0309u}}), ""},
        {"latitude-beyond-pole.bin", iTrackURecords({{8'300000, 91'000000}}), ""},
        {"minutes-beyond-60.bin", iTrackURecords({{8'300000, 47'650000}}), ""},
        {"hundred-bytes.bin", QByteArray(100, 'x'), ""},
        {"skipped-only.bin", skipped.bytes().repeated(10), ""},
        {"short.bin", QByteArray(15, 'x'), "itracku-bin"},
        {"empty-memory.bin", QByteArray(160, '\xff'), "itracku-bin"},
        // A "log" is NMEA when its first lines hold a sentence, a line of the logger's own before them
        // or not; a receiver's binary capture, or text of another kind, is not. An empty one goes by
        // its name.
        {"header-first.log", "Logger v2.1 started\n$GPGGA,080000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,*2F\n",
            "nmea"},
        {"proprietary-first.nmea", "$PMTK001,314,3*36\n", "nmea"},
        {"ubx-capture.log", QByteArray("\xb5\x62\x01\x07\x5c\x00\xe8\x03\x00\x00\xe4\x07\x05\x01", 14).repeated(40),
            ""},
        {"notes.log", "Shopping list\nmilk\n", ""},
        {"dollars.log", "$ 12.50\n$,\n", ""},
        {"empty.log", QByteArray(), "nmea"},
    };
    for (const auto &[name, bytes, format] : bins) {
        const QString path = m_tmp.filePath(name);
        writeBytes(path, bytes);
        QTest::newRow(qPrintable(name)) << path << format;
    }
    // By extension alone; missing files too, where the rules allow.
    const QList<QPair<QString, QString>> byName = {
        {"a.fit", "garmin_fit"},
        {"a.kml", "kml"},
        {"a.sbn", "sbn"},
        {"a.sbp", "sbp"},
        {"a.sdf", "stmsdf"},
        {"a.tcx", "gtrnctr"},
        {"a.tes", "wintec_tes"},
        {"a.trk", "gopal"},
        {"a.trl", "alantrl"},
        {"a.twl", "naviguide"},
        {"a.v900", "v900"},
        {"a.wpo", "holux"},
        {"a.cpo", "energympro"},
        {"a.map", "f90g"},
        {"a.nav", "mainnav"},
        {"a.trc", "mynav"},
        {"a.upt", "magellanx"},
        {"a.GPX", "gpx"},
        {"missing.log", "nmea"},
        {"missing.csv", "unicsv"},
        {"missing.bin", "itracku-bin"},
        {"missing.txt", ""},
        {"a.doc", ""},
        {"noextension", ""},
        {".gpx", ""},
    };
    for (const auto &n : byName)
        QTest::newRow(qPrintable(n.first)) << m_tmp.filePath("names/" + n.first) << n.second;
}

void TestTrackFileFormat::detection()
{
    QFETCH(QString, file);
    QFETCH(QString, expected);
    const std::optional<QString> format = TrackFileFormat::formatFromFile(file);
    QCOMPARE(format.value_or(QString()), expected);
    QCOMPARE(format.has_value(), !expected.isEmpty());
}

void TestTrackFileFormat::largeFileWithoutLineBreaksAnswersAtOnce()
{
    // 8 GiB, sparse: no line break anywhere.
    for (const QString name : {"huge.csv", "huge.log", "huge.txt"}) {
        const QString path = m_tmp.filePath(name);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::ftruncate(fd, qint64(8) << 30), 0);
        ::close(fd);
        const qint64 before = bytesReadSoFar();
        const std::optional<QString> format = TrackFileFormat::formatFromFile(path);
        const qint64 read = bytesReadSoFar() - before;
        QVERIFY(before >= 0);
        QVERIFY2(read < kDetectionReadBound, qPrintable(QStringLiteral("%1 bytes read").arg(read)));
        // Zeros hold no NMEA sentence, nor the text rule's.
        QCOMPARE(format.value_or(QString()), name == "huge.csv" ? QString("unicsv") : QString());
    }
    // A header longer than the limit still tells its format by its beginning.
    const QString longHeader = m_tmp.filePath("long.csv");
    writeBytes(longHeader, "#airframe_info," + QByteArray(10000, 'x') + "\n");
    QCOMPARE(TrackFileFormat::formatFromFile(longHeader).value_or(QString()), QString("garmin_g1000"));
}

// Detection reads two lines of at most kMaximumDetectionLineLength and a few records, whatever the
// file holds: of hostile contents of 16 MiB under every extension judged by content it reads little
// (bench_readers' "detect-" cases time it).
void TestTrackFileFormat::hostileContentAnswersAtOnce_data()
{
    QTest::addColumn<QByteArray>("content");
    const qsizetype size = qsizetype(16) << 20;
    QTest::newRow("line ends") << QByteArray(size, '\n');
    QTest::newRow("carriage returns") << QByteArray(size, '\r');
    QTest::newRow("0xFF: not UTF-8, and empty iTrackU memory") << QByteArray(size, '\xff');
    QTest::newRow("iBlue header, then one long line without a year")
        << "INDEX,RCR,DATE,TIME,VALID,LATITUDE,N/S,LONGITUDE,E/W,HEIGHT,SPEED\n" + QByteArray(size, '/');
    QTest::newRow("header a byte short of the line limit, then line ends") << "#airframe_info,"
            + QByteArray(TrackFileFormat::kMaximumDetectionLineLength - 16, ',') + QByteArray(size, '\n');
}

void TestTrackFileFormat::hostileContentAnswersAtOnce()
{
    QFETCH(QByteArray, content);
    const QString first = m_tmp.filePath("hostile.bin");
    writeBytes(first, content);
    for (const char *extension : {"bin", "csv", "log", "nmea", "txt"}) {
        const QString path = m_tmp.filePath(QStringLiteral("hostile-link.") + QLatin1String(extension));
        ::unlink(QFile::encodeName(path).constData());
        QCOMPARE(::link(QFile::encodeName(first).constData(), QFile::encodeName(path).constData()), 0);
        const qint64 before = bytesReadSoFar();
        std::ignore = TrackFileFormat::formatFromFile(path);
        const qint64 read = bytesReadSoFar() - before;
        QVERIFY(before >= 0);
        QVERIFY2(read < kDetectionReadBound, qPrintable(QStringLiteral("%1: %2 bytes read").arg(path).arg(read)));
        QVERIFY(::unlink(QFile::encodeName(path).constData()) == 0);
    }
    QVERIFY(QFile::remove(first));
}

void TestTrackFileFormat::readableFiles()
{
    const QString gpx = m_tmp.filePath("track.GPX");
    writeBytes(gpx, "<gpx/>");
    QVERIFY(TrackFileFormat::isReadableFile(gpx));
    QVERIFY(!TrackFileFormat::isReadableFile(m_tmp.filePath("missing.gpx")));
    const QString doc = m_tmp.filePath("track.doc");
    writeBytes(doc, "x");
    QVERIFY(!TrackFileFormat::isReadableFile(doc));
}

QTEST_GUILESS_MAIN(TestTrackFileFormat)
void TestTrackFileFormat::specialFilesAreNeverWaitedOn()
{
    // A FIFO named like a log: opening it for reading the usual way waits for a writer. Should a
    // reader wait, a writer frees it after a minute, so the fault shows as a writer needed, not as a
    // hang.
    const QString fifo = m_tmp.filePath(QStringLiteral("log.bin"));
    const QByteArray name = QFile::encodeName(fifo);
    QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    std::atomic<bool> done {false};
    std::atomic<bool> freed {false};
    std::thread freer([&] {
        for (int waited = 0; waited < 60000 && !done; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (!done) {
            freed = true;
            const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool readerRefused = !QMRFileReader::initWithFilePath(fifo);
    const bool qstarzRefused = !GPSQstarzHelper::isFileSupported(fifo);
    const std::optional<QString> format = TrackFileFormat::formatFromFile(fifo);
    done = true;
    freer.join();
    QVERIFY(readerRefused);
    QVERIFY(qstarzRefused);
    QCOMPARE(format, std::optional<QString>(QStringLiteral("itracku-bin")));
    QVERIFY2(!freed, "waited on a FIFO");
}

#include "tst_trackfileformat.moc"
