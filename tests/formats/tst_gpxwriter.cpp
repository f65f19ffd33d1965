/*
 * Checks MVTGPXWriter from the outside: number formatting against the C library's printf, whole
 * documents built from scripted calls, the children written for a single point, escaping, the
 * bundle's web page, locale independence, repeated finalize, and what is left on disk after
 * success, failure and an unfinished writer. Each test gets a fresh temporary folder from init, so
 * the many checks that list the folder see only that test's files. Documents are compared as text
 * after normalized puts TIME in place of the moment of writing, the placeholder kHead carries.
 * Large and odd cases are parsed with QXmlStreamReader instead. The last test needs the gpsbabel
 * program on PATH.
 */
#include "engine/formats/MVTGPXWriter.h"
#include "engine/formats/MVTNumberFormat.h"
#include "platform/AppBundle.h"
#include "platform/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <cstdio>

namespace {

// kHead spells out this creator and web page in full, so changing either one means changing the
// expected head as well.
const QString kCreator = QStringLiteral("Trelvane 1.0.0");
const QString kWebPage = QStringLiteral("https://trelvane.org/");

// Expected text of every document, from the declaration up to the metadata time. Rows go on with
// the bounds, if any, and "</metadata>".
const char *kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<gpx xmlns=\"http://www.topografix.com/GPX/1/0\" version=\"1.0\" creator=\"Trelvane 1.0.0\">\n"
                    "  <metadata>\n"
                    "    <link href=\"https://trelvane.org/\">\n"
                    "      <text>Trelvane</text>\n"
                    "    </link>\n"
                    "    <time>TIME</time>\n";

// An unreadable file gives an empty string, so the comparison that follows fails as a mismatch.
QString readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// The document with the metadata time (the moment of writing) replaced by TIME.
QString normalized(const QString &document)
{
    QString text = document;
    // Only a time with four spaces of indentation and whole seconds matches; track point times are
    // indented by eight.
    static const QRegularExpression metadataTime(
        QStringLiteral("(    <time>)\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ(</time>)"));
    text.replace(text.indexOf(metadataTime), 0, QString()); // keep position stable for the next line
    // match finds only the first occurrence. That is the metadata time, which comes before any
    // waypoint time with the same four-space indentation.
    QRegularExpressionMatch match = metadataTime.match(text);
    if (match.hasMatch())
        text.replace(match.capturedStart(), match.capturedLength(), QStringLiteral("    <time>TIME</time>"));
    return text;
}

// Fix -1 writes no fix child, as the documents rows show, and time 0 appears as
// 1970-01-01T00:00:00Z.
MVTGPSPoint point(double lat, double lon, double time = 0)
{
    MVTGPSPoint p;
    p.setLatitude(lat);
    p.setLongitude(lon);
    p.setTime(time);
    p.setFix(-1);
    return p;
}

// Expected track point text: the given attributes and child lines, then the acceleration
// extension. Its x, y and z all carry the same accel value, which is zero with nine decimals by
// default.
QString trkpt(const QString &attributes, const QString &children, const QString &accel = "0.000000000")
{
    return QStringLiteral("      <trkpt%1>\n%2"
                          "        <extensions>\n"
                          "          <acc:AccelerationExtension "
                          "xmlns:acc=\"http://www.garmin.com/xmlschemas/AccelerationExtension/v1\">\n"
                          "            <acc:accel x=\"%3\" y=\"%3\" z=\"%3\"/>\n"
                          "          </acc:AccelerationExtension>\n"
                          "        </extensions>\n"
                          "      </trkpt>\n")
        .arg(attributes, children, accel);
}

} // namespace

class TestGPXWriter : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void numbersMatchPrintf_data();
    void numbersMatchPrintf();
    void numbersMatchPrintfOnRandomValues();
    void documents_data();
    void documents();
    void pointChildren_data();
    void pointChildren();
    void textsAreEscapedAndCleaned();
    void webPageComesFromTheBundle();
    void numbersIgnoreTheLocale();
    void secondFinalizeWritesNothing();
    void failureLeavesNothing();
    void unfinishedWriterLeavesNothing();
    void largeDocumentStreamsWithTheSameStructure();
    void headerThatOutgrowsItsRoom();
    void replacedFileKeepsItsPermissions();
    void writesThroughLinks();
    void gpsbabelReadsTheOutput();

private:
    std::unique_ptr<QTemporaryDir> m_tmp;
    QString path(const QString &name) const { return m_tmp->filePath(name); }
    QString folder() const { return m_tmp->path(); }
};

// Runs before each test function and each data row, giving it a new empty folder. The previous
// QTemporaryDir is removed when m_tmp is replaced.
void TestGPXWriter::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
}

void TestGPXWriter::numbersMatchPrintf_data()
{
    QTest::addColumn<double>("value");
    // The values include exact ties at the rounding digit (0.5, 2.5, 0.0000005, 0.0000015), both
    // zeros, NaN with both signs, both infinities and the largest double. Any shortcut in the
    // formatter would show up against printf on these.
    const double values[] = {0.0, -0.0, 1.0, -1.5, 0.5, 2.5, 0.0009765625, -0.0009765625, 47.123456789, 1e-10, -1e-10,
        179.9999999995, 0.8000000119, 123456.7890125, 4503599.62737, 1e15, 1.7976931348623157e308, -99999999.0, NAN,
        -NAN, INFINITY, -INFINITY, 0.0000005, 0.0000015, 2.0000005};
    for (double v : values)
        QTest::newRow(qPrintable(QString::number(v, 'g', 17))) << v;
}

void TestGPXWriter::numbersMatchPrintf()
{
    QFETCH(double, value);
    // These are the precisions the documents use: 9 decimals for coordinates and bounds, 6 for
    // values such as ele and hdop.
    for (int precision : {6, 9}) {
        char expected[400];
        std::snprintf(expected, sizeof expected, "%1.*f", precision, value);
        QCOMPARE(mvt_stringFromFixed(value, precision), QString::fromLatin1(expected));
    }
}

void TestGPXWriter::numbersMatchPrintfOnRandomValues()
{
    // A fixed seed makes the 200000 values the same on every run, so a failure can be reproduced.
    QRandomGenerator random(12345);
    for (int i = 0; i < 200000; ++i) {
        // Magnitudes over the whole fast range and beyond, and exact decimals near rounding ties.
        double value = (random.generateDouble() - 0.5) * std::pow(10.0, random.bounded(-12, 12));
        if (i % 4 == 0)
            value = std::round(value * 1e7) / 1e7 + 5e-10 * (i % 8 == 0 ? 1 : -1);
        // Odd i uses 6 decimals, even i uses 9.
        const int precision = i % 2 ? 6 : 9;
        char expected[400];
        std::snprintf(expected, sizeof expected, "%1.*f", precision, value);
        // mvt_formatFixed returns a pointer just past the last character it wrote, where the next
        // line puts the terminator.
        char actual[kMVTMaxNumberLength];
        *mvt_formatFixed(actual, value, precision) = 0;
        // The first mismatch stops the test, naming the value with 17 significant digits, the
        // precision and both texts.
        if (std::strcmp(expected, actual) != 0)
            QFAIL(qPrintable(QString("%1 with %2 decimals: %3 instead of %4")
                                 .arg(QString::number(value, 'g', 17))
                                 .arg(precision)
                                 .arg(actual, expected)));
    }
}

void TestGPXWriter::documents_data()
{
    // Each row is a script of writer calls and the whole document expected from it.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");
    // Script letters: t<name> start a named track, u a track without name, p track point, w waypoint,
    // each point at the coordinates given after it.
    const QString pt10
        = trkpt(" lat=\"10.000000000\" lon=\"-20.000000000\"", "        <time>1970-01-01T00:00:00Z</time>\n");
    const QString wpt
        = "  <wpt lat=\"1.000000000\" lon=\"2.000000000\">\n    <time>1970-01-01T00:00:00Z</time>\n  </wpt>\n";
    // Tracks without points are written with their name and no trkseg, and "t" with nothing after
    // it gives an empty name element. With no point there is no bounds element.
    QTest::newRow("no point") << "ta;t"
                              << QString(kHead)
            + "  </metadata>\n"
              "  <trk>\n    <name>a</name>\n  </trk>\n"
              "  <trk>\n    <name></name>\n  </trk>\n</gpx>\n";
    // An empty script still gives a complete document: the head and the closed metadata, nothing
    // more.
    QTest::newRow("nothing") << "" << QString(kHead) + "  </metadata>\n</gpx>\n";
    const QString bounds10 = "    <bounds minlat=\"10.000000000\" minlon=\"-20.000000000\" maxlat=\"10.000000000\" "
                             "maxlon=\"-20.000000000\"/>\n";
    // A track point with no track open starts a track without a name.
    QTest::newRow("point before any track") << "p10,-20"
                                            << QString(kHead) + bounds10 + "  </metadata>\n  <trk>\n    <trkseg>\n"
            + pt10 + "    </trkseg>\n  </trk>\n</gpx>\n";
    const QString bounds = "    <bounds minlat=\"1.000000000\" minlon=\"-20.000000000\" maxlat=\"10.000000000\" "
                           "maxlon=\"2.000000000\"/>\n";
    // Bounds cover waypoints and track points alike. Min latitude 1 and max longitude 2 come from
    // the waypoint; max latitude 10 and min longitude -20 come from the track point.
    QTest::newRow("waypoint before a track") << "w1,2;tx;p10,-20"
                                             << QString(kHead) + bounds + "  </metadata>\n" + wpt
            + "  <trk>\n    <name>x</name>\n    <trkseg>\n" + pt10 + "    </trkseg>\n  </trk>\n</gpx>\n";
    // A waypoint added while a track is open is written after that track closes, and the track
    // keeps a single segment around it.
    QTest::newRow("waypoint inside a track follows it")
        << "tx;p10,-20;w1,2;p10,-20;ty"
        << QString(kHead) + bounds + "  </metadata>\n" + "  <trk>\n    <name>x</name>\n    <trkseg>\n" + pt10 + pt10
            + "    </trkseg>\n  </trk>\n" + wpt + "  <trk>\n    <name>y</name>\n  </trk>\n</gpx>\n";
    // Each bound is the minimum or maximum of its own axis over all points, so the box from
    // -30,-30 to -10,-10 matches no single point. The points keep their order.
    QTest::newRow("negative bounds and order") << "u;p-10,-30;p-30,-10;p-20,-20"
                                               << QString(kHead)
            + "    <bounds minlat=\"-30.000000000\" minlon=\"-30.000000000\" maxlat=\"-10.000000000\" "
              "maxlon=\"-10.000000000\"/>\n"
              "  </metadata>\n  <trk>\n    <trkseg>\n"
            + trkpt(" lat=\"-10.000000000\" lon=\"-30.000000000\"", "        <time>1970-01-01T00:00:00Z</time>\n")
            + trkpt(" lat=\"-30.000000000\" lon=\"-10.000000000\"", "        <time>1970-01-01T00:00:00Z</time>\n")
            + trkpt(" lat=\"-20.000000000\" lon=\"-20.000000000\"", "        <time>1970-01-01T00:00:00Z</time>\n")
            + "    </trkseg>\n  </trk>\n</gpx>\n";
    // Coordinates of -99999999 are left out: the waypoint gets no lat or lon attributes, and
    // bounds is an empty element.
    QTest::newRow("absent coordinates") << "w-99999999,-99999999"
                                        << QString(kHead)
            + "    <bounds/>\n  </metadata>\n  <wpt>\n    <time>1970-01-01T00:00:00Z</time>\n  </wpt>\n</gpx>\n";
}

void TestGPXWriter::documents()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    const QString out = path("doc.gpx");
    {
        MVTGPXWriter writer(out, kCreator, kWebPage);
        // Steps are split on ';' with empty ones skipped. The first character picks the call, and
        // the rest is the track name or "lat,lon".
        for (const QString &step : script.split(';', Qt::SkipEmptyParts)) {
            const QChar kind = step.at(0);
            const QStringList coordinates = step.mid(1).split(',');
            if (kind == 't')
                writer.addTrackLog(step.mid(1));
            else if (kind == 'u')
                writer.addTrackLog(std::nullopt);
            else if (kind == 'p')
                writer.addTrackPoint(point(coordinates[0].toDouble(), coordinates[1].toDouble()));
            else if (kind == 'w')
                writer.addWayPoint(point(coordinates[0].toDouble(), coordinates[1].toDouble()));
        }
        // message starts as "unset", so the next check proves that a successful finalize sets it
        // to a null string.
        QString message = "unset";
        QVERIFY(writer.finalize(&message));
        QVERIFY(message.isNull());
    }
    // The file is read after the block ends, so the writer has already been destroyed.
    QCOMPARE(normalized(readFile(out)), expected);
    // Only the finished file is in the folder; no spool or hidden staging file is left beside it.
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList({"doc.gpx"}));
}

void TestGPXWriter::pointChildren_data()
{
    // Each row is one point written as a waypoint, with the exact child lines expected between the
    // opening wpt tag and </wpt>.
    QTest::addColumn<MVTGPSPoint>("p");
    QTest::addColumn<QString>("children");
    // 1700000001.999 gives 2023-11-14T22:13:21.999Z. A course of -0.0000001 keeps its sign as
    // "-0.000000", as printf does, speed 1/3 is cut to six decimals, and sat 0 is written rather
    // than treated as absent.
    MVTGPSPoint all = point(47.5, 8.25, 1700000001.999);
    all.setAltitude(412.25);
    all.setHdop(0.8);
    all.setVdop(1.2);
    all.setPdop(1.5);
    all.setCourse(-0.0000001);
    all.setSpeed(1.0 / 3.0);
    all.setSat(0);
    all.setFix(0);
    QTest::newRow("every child, sat 0, fix none")
        << all
        << "    <time>2023-11-14T22:13:21.999Z</time>\n    <ele>412.250000</ele>\n    <hdop>0.800000</hdop>\n"
           "    <vdop>1.200000</vdop>\n    <pdop>1.500000</pdop>\n    <course>-0.000000</course>\n"
           "    <speed>0.333333</speed>\n    <sat>0</sat>\n    <fix>none</fix>\n";
    // Fix values 0 to 4 are written as these names in this order. Fix 5, like the default -1,
    // writes no fix child.
    const char *fixes[] = {"none", "2d", "3d", "dgps", "pps"};
    for (int fix = 0; fix <= 4; ++fix) {
        MVTGPSPoint p = point(0, 0);
        p.setFix(fix);
        QTest::newRow(fixes[fix])
            << p << QString("    <time>1970-01-01T00:00:00Z</time>\n    <fix>%1</fix>\n").arg(fixes[fix]);
    }
    MVTGPSPoint noFix = point(0, 0);
    noFix.setFix(5);
    // kNoIntValue marks sat as absent, so no sat child is written.
    noFix.setSat(MVTGPSPoint::kNoIntValue);
    QTest::newRow("fix 5 and sat sentinel") << noFix << "    <time>1970-01-01T00:00:00Z</time>\n";
    MVTGPSPoint notNumbers = point(0, 0);
    // NaN and the infinities are left out child by child; only the speed remains.
    notNumbers.setAltitude(NAN);
    notNumbers.setHdop(INFINITY);
    notNumbers.setVdop(-INFINITY);
    notNumbers.setPdop(-NAN);
    notNumbers.setCourse(NAN);
    notNumbers.setSpeed(2.5);
    QTest::newRow("values that are not numbers are left out")
        << notNumbers << "    <time>1970-01-01T00:00:00Z</time>\n    <speed>2.500000</speed>\n";
    // -0.5 is half a second before 1970, so the whole second is the previous one and the .500
    // counts forward from it.
    QTest::newRow("before 1970 with fraction") << point(0, 0, -0.5) << "    <time>1969-12-31T23:59:59.500Z</time>\n";
    // This row and the later ones test both ends of the signed 32-bit range and a time past
    // unsigned 32 bits.
    QTest::newRow("1901") << point(0, 0, -2147483648.0) << "    <time>1901-12-13T20:45:52Z</time>\n";
    QTest::newRow("leap day") << point(0, 0, 951782400.0) << "    <time>2000-02-29T00:00:00Z</time>\n";
    // A fraction is written as milliseconds, and only when there is one.
    QTest::newRow("milliseconds kept") << point(0, 0, 61.999) << "    <time>1970-01-01T00:01:01.999Z</time>\n";
    QTest::newRow("tenth of a second") << point(0, 0, 1700000000 + 100 / 1000.0)
                                       << "    <time>2023-11-14T22:13:20.100Z</time>\n";
    QTest::newRow("one millisecond") << point(0, 0, 4294967295.0 + 1 / 1000.0)
                                     << "    <time>2106-02-07T06:28:15.001Z</time>\n";
    QTest::newRow("past signed 32 bits") << point(0, 0, 2147483649.0) << "    <time>2038-01-19T03:14:09Z</time>\n";
    // 60.0004 rounds to 60.000, so no fraction is written.
    QTest::newRow("under half a millisecond") << point(0, 0, 60.0004) << "    <time>1970-01-01T00:01:00Z</time>\n";
    // 59.9996 rounds up to a whole 60 seconds and carries into the next minute.
    QTest::newRow("rounds up to the next second") << point(0, 0, 59.9996) << "    <time>1970-01-01T00:01:00Z</time>\n";
}

void TestGPXWriter::pointChildren()
{
    QFETCH(MVTGPSPoint, p);
    QFETCH(QString, children);
    const QString out = path("point.gpx");
    MVTGPXWriter writer(out, kCreator, kWebPage);
    writer.addWayPoint(p);
    QVERIFY(writer.finalize());
    const QString text = readFile(out);
    // The children are the text from the line after the "  <wpt" opening tag up to "  </wpt>"; the
    // opening tag's own line, with lat and lon, is skipped.
    const qsizetype start = text.indexOf("  <wpt");
    const qsizetype open = text.indexOf('\n', start) + 1;
    const qsizetype end = text.indexOf("  </wpt>");
    QCOMPARE(text.mid(open, end - open), children);
}

// The web page is the build's address, from the bundle; without one the document has no link and
// the creator names the application alone.
void TestGPXWriter::webPageComesFromTheBundle()
{
    const QString bundle = path("bundle");
    QVERIFY(QDir().mkpath(bundle));
    // Each call rewrites the bundle's Info.plist as XML in the folder that setBundlePath then
    // points at.
    const auto useInfo = [&](const QVariantMap &info) {
        return PropertyList::write(bundle + "/Info.plist", info, PropertyList::Format::Xml);
    };
    QVERIFY(useInfo({{"CFBundleShortVersionString", "2.1"}, {"TRVWebsiteURL", "https://example.org/t"}}));
    AppBundle::setBundlePath(bundle);
    // Clears the bundle path when the function returns, even through a failing check, so later
    // tests do not see this bundle.
    const auto restore = qScopeGuard([] { AppBundle::setBundlePath(QString()); });
    QCOMPARE(MVTGPXWriter::webPage(), QString("https://example.org/t"));
    // With a web page, the creator text joins the application's name, " - ", the page and the
    // short version string.
    QCOMPARE(MVTGPXWriter::creatorText(MVTGPXWriter::webPage()), QString("Trelvane - https://example.org/t 2.1"));

    QVERIFY(useInfo({{"CFBundleShortVersionString", "2.1"}, {"TRVWebsiteURL", ""}}));
    AppBundle::setBundlePath(bundle);
    QCOMPARE(MVTGPXWriter::webPage(), QString());
    const QString out = path("no-link.gpx");
    // Without creator and web page arguments, the writer takes them from the bundle. Here the
    // creator is name and version only, and no link element is written.
    MVTGPXWriter writer(out);
    writer.addWayPoint(point(1, 2));
    QVERIFY(writer.finalize());
    const QString text = readFile(out);
    QVERIFY2(text.contains("creator=\"Trelvane 2.1\">\n  <metadata>\n    <time>"), qPrintable(text.left(300)));
    QVERIFY(!text.contains("<link"));
}

void TestGPXWriter::textsAreEscapedAndCleaned()
{
    const QString out = path("texts.gpx");
    // The quote, angle brackets and ampersand in the creator and the web page must be escaped
    // inside attributes.
    MVTGPXWriter writer(out, "Trel\"vane <&>", "https://x.org/?a=1&b=2");
    writer.addTrackLog(
        QString("a<b>&c") + QChar(0x01) + QChar(0xFFFE) + QChar(0xD800) + "é" + QString::fromUcs4(U"\U0001F600"));
    MVTGPSPoint p = point(1, 2);
    // A tab is allowed in XML text and is kept.
    p.setName("n\tm");
    p.setCmt(QString(2 * MVTGPXWriter::kBufferSize, 'x')); // longer than the buffer
    p.setDesc("");
    writer.addWayPoint(p);
    QVERIFY(writer.finalize());
    const QString text = readFile(out);
    QVERIFY(text.contains("creator=\"Trel&quot;vane &lt;&amp;&gt;\""));
    QVERIFY(text.contains("href=\"https://x.org/?a=1&amp;b=2\""));
    QVERIFY(text.contains(QString("<name>a&lt;b&gt;&amp;cé") + QString::fromUcs4(U"\U0001F600") + "</name>"));
    QVERIFY(text.contains("<name>n\tm</name>\n    <cmt>xxx"));
    // An empty description still gives an empty desc element rather than none.
    QVERIFY(text.contains("xxx</cmt>\n    <desc></desc>\n"));
    // Parsing the whole document without error shows that the cleaning left well-formed XML.
    QXmlStreamReader xml(text);
    while (!xml.atEnd())
        xml.readNext();
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
}

void TestGPXWriter::numbersIgnoreTheLocale()
{
    // A German locale built for this test: glibc's printf would write "47,500000".
    QTemporaryDir locales;
    QProcess localedef;
    // localedef compiles de_DE.UTF-8 into a temporary folder. If this cannot be done here, the
    // test is skipped rather than failed.
    localedef.start("localedef", {"-i", "de_DE", "-f", "UTF-8", locales.filePath("de_DE.UTF-8")});
    if (!localedef.waitForFinished(120000) || !QFileInfo::exists(locales.filePath("de_DE.UTF-8")))
        QSKIP("localedef cannot build de_DE.UTF-8 here");
    // LOCPATH makes glibc look for locales in that folder, so setlocale finds the one just built.
    qputenv("LOCPATH", QFile::encodeName(locales.path()));
    QVERIFY(std::setlocale(LC_ALL, "de_DE.UTF-8"));
    char probe[32];
    std::snprintf(probe, sizeof probe, "%1.1f", 47.5);
    // The probe proves that printf in this process now writes a decimal comma.
    QCOMPARE(QString(probe), QString("47,5"));
    // Qt's default locale is German as well, so neither C formatting nor Qt formatting may leak
    // into the file.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

    const QString out = path("locale.gpx");
    MVTGPXWriter writer(out, kCreator, kWebPage);
    MVTGPSPoint p = point(47.5, -8.25);
    p.setAltitude(1234.5);
    p.setSat(1234);
    writer.addTrackPoint(p);
    QVERIFY(writer.finalize());
    // Both locales go back to C before the checks.
    std::setlocale(LC_ALL, "C");
    QLocale::setDefault(QLocale::c());
    const QString text = readFile(out);
    QVERIFY(text.contains("lat=\"47.500000000\" lon=\"-8.250000000\""));
    QVERIFY(text.contains("<ele>1234.500000</ele>"));
    // Integers get no thousands separator either.
    QVERIFY(text.contains("<sat>1234</sat>"));
    // The bounds use a decimal point as well.
    QVERIFY(text.contains("maxlat=\"47.500000000\""));
}

void TestGPXWriter::secondFinalizeWritesNothing()
{
    const QString out = path("twice.gpx");
    MVTGPXWriter writer(out, kCreator, kWebPage);
    writer.addTrackPoint(point(1, 1));
    QVERIFY(writer.finalize());
    const QString first = readFile(out);
    QVERIFY(QFile::remove(out));
    // A second finalize after success writes nothing, so the file removed in between is not made
    // again.
    QVERIFY(writer.finalize());
    QVERIFY(!QFile::exists(out));

    // A writer whose folder is missing fails, and on a second finalize it fails again with the
    // same message.
    MVTGPXWriter failing(path("missing/folder/x.gpx"), kCreator, kWebPage);
    QString message1, message2;
    QVERIFY(!failing.finalize(&message1));
    QVERIFY(!failing.finalize(&message2));
    QCOMPARE(message2, message1);
    // One time comes from the metadata and one from the track point.
    QVERIFY(first.count("<time>") == 2);
}

void TestGPXWriter::failureLeavesNothing()
{
    const QString out = path("nowhere/x.gpx");
    MVTGPXWriter writer(out, kCreator, kWebPage);
    for (int i = 0; i < 5000; ++i) // beyond the buffer, so the spool is tried early
        writer.addTrackPoint(point(1, 1));
    QString message;
    QVERIFY(!writer.finalize(&message));
    // The message names the missing folder, not the file.
    QCOMPARE(
        message, QString("The output file could not be created. The folder “%1” does not exist.").arg(path("nowhere")));
    QVERIFY(!QFileInfo::exists(out));
    // No spool or partial file is left in the folder after the failure.
    QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// The writer is destroyed without finalize after 20000 points, well past the buffer. The old file
// must keep its contents, with no spool or staging file left beside it.
void TestGPXWriter::unfinishedWriterLeavesNothing()
{
    const QString out = path("old.gpx");
    QFile existing(out);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("old");
    existing.close();
    {
        MVTGPXWriter writer(out, kCreator, kWebPage);
        writer.addTrackLog(QString("t"));
        for (int i = 0; i < 20000; ++i)
            writer.addTrackPoint(point(1, 1));
    }
    QCOMPARE(readFile(out), QString("old"));
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList({"old.gpx"}));
}

// Bounds far outside the globe make a header longer than the room kept for it at the start of the
// spool: the body is copied behind the header into a second spool, and the document stays whole.
void TestGPXWriter::headerThatOutgrowsItsRoom()
{
    const QString out = path("wide.gpx");
    MVTGPXWriter writer(out, kCreator, kWebPage);
    writer.addTrackLog(QString("t"));
    const int points = 20000; // past the buffer, so the header's room is kept before the bounds are known
    // -1e20 and 1e20 are printed in full with nine decimals, for example
    // "-100000000000000000000.000000000", so the bounds line is far longer than usual.
    for (int i = 0; i < points; ++i)
        writer.addTrackPoint(point(-1e20, 1e20, i));
    QString message;
    QVERIFY2(writer.finalize(&message), qPrintable(message));
    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // A file larger than the buffer shows that the body went through the spool.
    QVERIFY(file.size() > qint64(MVTGPXWriter::kBufferSize));
    QXmlStreamReader xml(&file);
    int trkpts = 0;
    QString minlat;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"trkpt")
            ++trkpts;
        if (xml.name() == u"bounds")
            minlat = xml.attributes().value("minlat").toString();
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // Every point survives the copy into the second spool.
    QCOMPARE(trkpts, points);
    QCOMPARE(minlat, QStringLiteral("-100000000000000000000.000000000"));
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList({"wide.gpx"}));
}

void TestGPXWriter::replacedFileKeepsItsPermissions()
{
    const QString out = path("shared.gpx");
    QFile existing(out);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("old");
    existing.close();
    // The old file's mode is set to 0640, and after the replacement the same mode must be found.
    QVERIFY(::chmod(QFile::encodeName(out).constData(), 0640) == 0);
    MVTGPXWriter writer(out, kCreator, kWebPage);
    writer.addTrackPoint(point(1, 1));
    QVERIFY(writer.finalize());
    struct stat st
    {
    };
    QVERIFY(::stat(QFile::encodeName(out).constData(), &st) == 0);
    // 07777 keeps the permission and special bits and drops the file type.
    QCOMPARE(int(st.st_mode & 07777), 0640);
    QVERIFY(readFile(out).contains("<trkpt"));
}

// A link as the output path is written through: a link into another folder and a chain of two
// replace their final target; a dangling link gets its target made. The links stay.
void TestGPXWriter::writesThroughLinks()
{
    QVERIFY(QDir().mkpath(path("elsewhere")));
    QVERIFY(QDir().mkpath(path("here")));
    QFile existing(path("elsewhere/real.gpx"));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("old");
    existing.close();
    // Relative link targets are resolved from the link's own folder, so "../elsewhere" reaches the
    // sibling folder.
    QVERIFY(::symlink("../elsewhere/real.gpx", QFile::encodeName(path("here/one.gpx")).constData()) == 0);
    QVERIFY(::symlink("one.gpx", QFile::encodeName(path("here/two.gpx")).constData()) == 0);
    QVERIFY(::symlink("../elsewhere/made.gpx", QFile::encodeName(path("here/dangling.gpx")).constData()) == 0);
    const struct
    {
        const char *chosen;
        const char *target;
        // Each case writes a different latitude, so the target's content shows which writer
        // reached it.
        double latitude;
    } cases[] = {{"here/one.gpx", "elsewhere/real.gpx", 1}, {"here/two.gpx", "elsewhere/real.gpx", 2},
        {"here/dangling.gpx", "elsewhere/made.gpx", 3}};
    for (const auto &c : cases) {
        MVTGPXWriter writer(path(c.chosen), kCreator, kWebPage);
        writer.addTrackPoint(point(c.latitude, 1));
        QString message;
        QVERIFY2(writer.finalize(&message), qPrintable(message));
        QVERIFY2(readFile(path(c.target)).contains(QStringLiteral("lat=\"%1.").arg(c.latitude).toLatin1()), c.chosen);
    }
    // The links are still links and point where they did; two.gpx still points to one.gpx, not
    // straight to the final target.
    QCOMPARE(QFileInfo(path("here/one.gpx")).symLinkTarget(), QFileInfo(path("elsewhere/real.gpx")).absoluteFilePath());
    QCOMPARE(QFileInfo(path("here/two.gpx")).symLinkTarget(), QFileInfo(path("here/one.gpx")).absoluteFilePath());
    QCOMPARE(
        QFileInfo(path("here/dangling.gpx")).symLinkTarget(), QFileInfo(path("elsewhere/made.gpx")).absoluteFilePath());
    // Only the two targets are there, so no staging file was left in the folder the links lead to.
    QCOMPARE(QDir(path("elsewhere")).entryList(QDir::Files | QDir::Hidden), QStringList({"made.gpx", "real.gpx"}));
}

// Past the buffer the body goes through the spool, waypoints inside a track through their own spill:
// the document has the same structure as a small one.
void TestGPXWriter::largeDocumentStreamsWithTheSameStructure()
{
    const QString out = path("large.gpx");
    const int points = 30000;
    const int waypoints = 15000; // several MiB held while the track is open
    {
        MVTGPXWriter writer(out, kCreator, kWebPage);
        writer.addTrackLog(QString("first"));
        for (int i = 0; i < points; ++i) {
            writer.addTrackPoint(point(-10.0 + i * 1e-4, 100.0 + i * 1e-4, i));
            // points / waypoints is 2, so a waypoint follows every even-numbered point: 0, 2, ...,
            // 29998.
            if (i % (points / waypoints) == 0) {
                MVTGPSPoint w = point(5, 5, i);
                w.setName(QString("w%1").arg(i));
                w.setDesc(QString(300, 'd'));
                writer.addWayPoint(w);
            }
        }
        writer.addTrackLog(QString("second"));
        writer.addTrackPoint(point(50, -170));
        QVERIFY(writer.finalize());
    }
    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.size() > 3 * qint64(MVTGPXWriter::kBufferSize));
    QXmlStreamReader xml(&file);
    QStringList rootChildren;
    int trkpts = 0, wpts = 0, depth = 0;
    QString bounds, lastWaypoint;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            // Depth 2 is a direct child of gpx, so rootChildren lists the top-level elements in
            // document order.
            if (depth == 2)
                rootChildren << xml.name().toString();
            if (xml.name() == u"trkpt")
                ++trkpts;
            if (xml.name() == u"wpt")
                ++wpts;
            if (xml.name() == u"bounds") {
                const auto a = xml.attributes();
                bounds = QStringList({a.value("minlat").toString(), a.value("minlon").toString(),
                                         a.value("maxlat").toString(), a.value("maxlon").toString()})
                             .join(' ');
            }
            // readElementText consumes the name's end element, so the depth is lowered here
            // instead of in the EndElement branch.
            if (depth == 3 && xml.name() == u"name" && rootChildren.last() == "wpt")
                lastWaypoint = xml.readElementText(), --depth;
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // The second track adds one point.
    QCOMPARE(trkpts, points + 1);
    QCOMPARE(wpts, waypoints);
    QCOMPARE(rootChildren.first(), QString("metadata"));
    QCOMPARE(rootChildren.at(1), QString("trk"));
    // All waypoints of the first track come after it closes and before the second track.
    QCOMPARE(rootChildren.at(2), QString("wpt"));
    QCOMPARE(rootChildren.last(), QString("trk"));
    QCOMPARE(rootChildren.count("wpt"), waypoints);
    // The last waypoint follows point 29998, so its name is "w29998".
    QCOMPARE(lastWaypoint, QString("w%1").arg(points - points / waypoints));
    // Min latitude -10 and max longitude 100 + 29999 × 1e-4 = 102.9999 come from the first track.
    // Min longitude -170 and max latitude 50 come from the second track's single point. The
    // waypoints at 5,5 lie inside.
    QCOMPARE(bounds, QString("-10.000000000 -170.000000000 50.000000000 102.999900000"));
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList({"large.gpx"}));
}

void TestGPXWriter::gpsbabelReadsTheOutput()
{
    const QString out = path("babel.gpx");
    MVTGPXWriter writer(out, kCreator, kWebPage);
    writer.addTrackLog(QString("T"));
    MVTGPSPoint p = point(47.123456789, -122.5, 1700000000);
    p.setAltitude(99.5);
    p.setHdop(0.8);
    p.setSat(7);
    p.setFix(2);
    writer.addTrackPoint(p);
    QVERIFY(writer.finalize());
    QProcess babel;
    // gpsbabel reads the document as GPX tracks and writes unicsv to standard output.
    babel.start("gpsbabel", {"-t", "-i", "gpx", "-f", out, "-o", "unicsv", "-F", "-"});
    QVERIFY(babel.waitForFinished(120000));
    const QString csv = QString::fromUtf8(babel.readAllStandardOutput());
    QCOMPARE(babel.exitCode(), 0);
    // The latitude comes back with six decimals (47.123456789 becomes 47.123457), and the
    // longitude and altitude as written.
    QVERIFY2(csv.contains("47.123457,-122.500000,99.5"), qPrintable(csv));
    QVERIFY2(csv.contains("7,0.8") || csv.contains("0.8"), qPrintable(csv));
}

QTEST_GUILESS_MAIN(TestGPXWriter)
#include "tst_gpxwriter.moc"
