/*
 * Tests the reader that turns binary Qstarz logs into GPX. The tests write records built with
 * QstarzRecord to a fresh temporary directory and decode them one at a time with
 * GPSQstarzHelper::readPoint. They also run the helper asynchronously through processFormat, where
 * a Recorder delegate collects its progress and its single end report. The output is read back
 * with parseGpx, and several tests compare it with what the gpsbabel command line makes of the
 * same input or of our GPX. Each test gets a new temporary directory from init, so the checks that
 * list the directory's files see only that test's files.
 */
#include "QstarzRecord.h"

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/GPSConversionHelperManager.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/formats/GPSQstarzHelper.h"
#include "platform/OperationQueue.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <cmath>
#include <limits>

namespace {

// Delegate that stores every callback so a test can inspect them after the event loop has
// delivered them; ends counts success and failure reports together, so a test can require exactly
// one end.
struct Recorder : GPSConversionHelperDelegate
{
    QList<double> progress;
    std::optional<QString> output;
    // The outer optional is set once a failure arrived; the inner one is the message, which may
    // itself be absent, so the tests read it with value_or("none").
    std::optional<std::optional<QString>> failure;
    int ends = 0;
    void gpsConversionHelperProgress(GPSConversionHelper *, double value) override { progress << value; }
    void gpsConversionHelperDidOutput(GPSConversionHelper *, const QString &path) override
    {
        output = path;
        ++ends;
    }
    void gpsConversionHelperDidFail(GPSConversionHelper *, const std::optional<QString> &message) override
    {
        failure = message;
        ++ends;
    }
};

// The values of one point element, as text, by child name (and lat, lon).
using PointValues = QMap<QString, QString>;

// What parseGpx collects from a GPX file: the names of the root's child elements in order, one
// name and one segment count per trk, and the values of each trkpt and wpt.
struct Gpx
{
    QStringList rootChildren;
    QStringList trackNames;
    QList<PointValues> trackPoints;
    QList<PointValues> waypoints;
    QList<int> segmentsPerTrack;
};

// Streams the GPX and tracks nesting by hand: the root is depth 1 and its children depth 2. If the
// file cannot be opened, the result is empty; if the XML breaks midway, it holds what was read
// before the break.
Gpx parseGpx(const QString &path)
{
    Gpx gpx;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return gpx;
    QXmlStreamReader xml(&file);
    int depth = 0;
    PointValues *current = nullptr;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const QString name = xml.name().toString();
            // A trk starts with an empty name and no segments, so a track without a name element
            // still lines up with the list of file names the tests compare against.
            if (depth == 2) {
                gpx.rootChildren << name;
                if (name == "trk") {
                    gpx.trackNames << QString();
                    gpx.segmentsPerTrack << 0;
                }
            }
            // Only a name at depth 3 under a trk is the track's own name; a name inside a trkpt
            // sits deeper, and one inside a wpt has "wpt" as the last root child, so both go to
            // the point instead.
            if (depth == 3 && name == "name" && gpx.rootChildren.last() == "trk") {
                gpx.trackNames.last() = xml.readElementText();
                // readElementText consumes the end element as well, so no EndElement token arrives
                // to lower the depth, and it is lowered here instead.
                --depth;
                continue;
            }
            if (name == "trkseg")
                ++gpx.segmentsPerTrack.last();
            // Later children are stored into this point until its end tag clears current; the
            // reference into the list stays valid because nothing is appended to that list until
            // the next point starts.
            if (name == "trkpt" || name == "wpt") {
                QList<PointValues> &list = name == "trkpt" ? gpx.trackPoints : gpx.waypoints;
                list.append(PointValues());
                current = &list.last();
                (*current)["lat"] = xml.attributes().value("lat").toString();
                (*current)["lon"] = xml.attributes().value("lon").toString();
                continue;
            }
            // The acceleration element carries its values in attributes x, y and z, which are
            // stored as one space-separated string such as "-128 1.5 0.00390625".
            if (current && name == "accel") {
                (*current)["accel"]
                    = QStringList({xml.attributes().value("x").toString(), xml.attributes().value("y").toString(),
                                      xml.attributes().value("z").toString()})
                          .join(' ');
                continue;
            }
            // The extensions wrappers are stepped into rather than read as text, so the elements
            // inside them land in the same point by their own names.
            if (current && name != "extensions" && name != "AccelerationExtension") {
                (*current)[name] = xml.readElementText();
                --depth;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // Also lowers depth for elements whose text was not read, such as trk, trkseg and the
            // wrappers.
            --depth;
            if (xml.name() == u"trkpt" || xml.name() == u"wpt")
                current = nullptr;
        }
    }
    if (xml.hasError())
        qWarning() << path << xml.errorString();
    return gpx;
}

} // namespace

// Qt Test class; every slot named *_data supplies the rows for the slot of the same name without
// the suffix.
class TestQstarzReader : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void decodeRecords_data();
    void decodeRecords();
    void decodeKeepsEveryField();
    void fileSupport_data();
    void fileSupport();
    void invalidArguments_data();
    void invalidArguments();
    void registeredForQstarzFiles();
    void runs_data();
    void runs();
    void finalFormatAndDataTypesChooseTheContent_data();
    void finalFormatAndDataTypesChooseTheContent();
    void progressIsCoalescedAndEndsAtOne();
    void cancelBeforeStartReportsNothing();
    void cancelDuringReadingLeavesNothing();
    void destroyingHelperDuringRunIsSafe();
    void cancelWhileTheFileIsFinishedLeavesNothing_data();
    void cancelWhileTheFileIsFinishedLeavesNothing();
    void sameDataAsGpsbabelsOwnReader();
    void gpsbabelReadsOurOutputBack();
    void subsecondAndLateTimesSurviveBothStages();
    void floatsThatAreNotNumbersAreLeftOut();
    void worstLogsAreReadInLinearTime_data();
    void worstLogsAreReadInLinearTime();

private:
    // Replaced before every test; destroying the previous QTemporaryDir removes its directory with
    // everything in it.
    std::unique_ptr<QTemporaryDir> m_tmp;
    QString path(const QString &name) const { return m_tmp->filePath(name); }
    // Runs the helper on the files to out.gpx until its end report.
    void convert(const QStringList &files, Recorder &recorder, const QString &out);
};

void TestQstarzReader::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
}

// The 120 s wait covers the largest logs. The short extra wait lets a second, wrongly queued end
// report arrive, so the check for exactly one end can catch it.
void TestQstarzReader::convert(const QStringList &files, Recorder &recorder, const QString &out)
{
    GPSQstarzHelper helper;
    helper.setDelegate(&recorder);
    QString message;
    QVERIFY(helper.processFormat("qstarz-bin", files, std::nullopt, "gpx", out, &message));
    QVERIFY(QTest::qWaitFor([&] { return recorder.ends > 0; }, 120000));
    QTest::qWait(5);
    QCOMPARE(recorder.ends, 1);
}

// Each row is a 64-byte record with its expected status (0 or -1), error message, point type as a
// character ('-' when there is none), fix and coordinates in decimal degrees.
void TestQstarzReader::decodeRecords_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("fix");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");

    // Unless a row says otherwise, it expects 47.5 and 8.5: the decoding of the default record's
    // degree-minute coordinates, as 4730 turns into 47.5 further below.
    auto row = [](const char *name, const QstarzRecord &r, int status, const QString &message, char type, int fix,
                   double lat = 47.5, double lon = 8.5) {
        QTest::newRow(name) << r.bytes() << status << message << int(type) << fix << lat << lon;
    };
    const QString rcr = "File format error: Unexpected value for RCR (record reason): %1";
    const QString quality = "File format error: Unexpected value for fix quality: %1";
    const QString latitude = "File format error: Unexpected value for latitude: %1";
    const QString longitude = "File format error: Unexpected value for longitude: %1";
    QstarzRecord r;
    // The kinds T, S, D and B become points whose type is the reason character itself.
    for (char reason : {'T', 'S', 'D', 'B'}) {
        r.reason = static_cast<uint8_t>(reason);
        row(qPrintable(QString("kind %1").arg(reason)), r, 0, QString(), reason, 2);
    }
    // These reasons are valid but give no point: type '-', fix -1 and status 0.
    for (char reason : QByteArray("ACGHIJMNRWXYZ")) {
        r.reason = static_cast<uint8_t>(reason);
        r.fixQuality = 0; // a skipped kind is not checked for its fix quality
        row(qPrintable(QString("skipped %1").arg(reason)), r, 0, QString(), '-', -1);
    }
    r = QstarzRecord();
    // The message shows the reason byte as a signed char: 0xC1 is 193 and is printed as 193 - 256
    // = -63, while 0x7F stays 127 and 'a' is 97.
    for (int reason : {0xC1, 0, int('a'), int('E'), 0x7F}) {
        r.reason = static_cast<uint8_t>(reason);
        row(qPrintable(QString("bad reason %1").arg(reason)), r, -1, rcr.arg(static_cast<signed char>(reason)), '-', 2);
    }
    // The fix table.
    r = QstarzRecord();
    // Rows of {fix quality, fix mode, expected fix}: quality 1 maps modes 1, 2 and 3 to fixes 0, 1
    // and 2 and modes 0 and 4 to -1; quality 2 with mode 1 gives 3 and quality 3 with mode 0 gives
    // 4.
    const int modeFixes[][3] = {{1, 1, 0}, {1, 2, 1}, {1, 3, 2}, {1, 0, -1}, {1, 4, -1}, {2, 1, 3}, {3, 0, 4}};
    for (const auto &c : modeFixes) {
        r.fixQuality = static_cast<uint8_t>(c[0]);
        r.fixMode = static_cast<uint8_t>(c[1]);
        row(qPrintable(QString("quality %1 mode %2").arg(c[0]).arg(c[1])), r, 0, QString(), 'T', c[2]);
    }
    // Quality values outside the table fail the record, and the message shows the value unsigned,
    // as 255 shows.
    for (int q : {0, 4, 255}) {
        r.fixQuality = static_cast<uint8_t>(q);
        row(qPrintable(QString("bad quality %1").arg(q)), r, -1, quality.arg(q), 'T', -1);
    }
    // Degrees and minutes, signs, ranges.
    r = QstarzRecord();
    // Degree-minutes ddmm.mmmm with the sign applied to the whole value: -130.5 is -(1° + 30.5′),
    // and -17959.9999 is -(179° + 59.9999′).
    r.latitude = -130.5;
    r.longitude = -17959.9999;
    row("negative degree-minutes", r, 0, QString(), 'T', 2, -1 - 30.5 / 60, -179 - 59.9999 / 60);
    r.latitude = 9000.0;
    r.longitude = 18000.0;
    // 9000 and 18000 decode to exactly 90 and 180 and are accepted: the limits are inclusive.
    row("on the limits", r, 0, QString(), 'T', 2, 90, 180);
    r = QstarzRecord();
    r.reason = 'A';
    r.latitude = 9500.0;
    // Even a skipped kind has its latitude range-checked, and the decoded 95 is still returned in
    // the point alongside the error.
    row("skipped kind with latitude 95", r, -1, latitude.arg("95.000000"), '-', 2, 95, 8.5);
    r = QstarzRecord();
    r.longitude = -18001.0;
    // -18001 is -(180° + 1′), just past the limit; the message prints the value with six decimals.
    row("longitude below -180", r, -1, longitude.arg(QString::number(-180 - 1 / 60.0, 'f', 6)), 'T', 2, 47.5,
        -180 - 1 / 60.0);
    r = QstarzRecord();
    r.latitude = std::numeric_limits<double>::quiet_NaN();
    row("latitude NaN", r, -1, latitude.arg("nan"), 'T', 2, std::numeric_limits<double>::quiet_NaN(), 8.5);
    r = QstarzRecord();
    r.longitude = -std::numeric_limits<double>::infinity();
    row("longitude -inf", r, -1, longitude.arg("-inf"), 'T', 2, 47.5, -std::numeric_limits<double>::infinity());
    r = QstarzRecord();
    r.latitude = 1e20; // far beyond a 32-bit integer: no undefined conversion
    // 1e20 as ddmm is 1e18 degrees. Values this large appear in short scientific form, while 3e9
    // (3e7 degrees) still appears in fixed form with six decimals.
    row("huge latitude", r, -1, latitude.arg("1e+18"), 'T', 2, 1e18, 8.5);
    r.latitude = 3e9;
    row("latitude beyond int32", r, -1, latitude.arg("30000000.000000"), 'T', 2, 3e7, 8.5);
    r = QstarzRecord();
    r.longitude = -1e300; // in short scientific form, not three hundred digits
    row("enormous longitude", r, -1, longitude.arg("-1e+298"), 'T', 2, 47.5, -1e298);
    // The first error wins: reason, quality, latitude, longitude.
    r = QstarzRecord();
    // Every field here is bad; each following row repairs the field that just failed, so the
    // message moves on to the next check in the order reason, quality, latitude, longitude.
    r.reason = 0xC1;
    r.latitude = 9100;
    r.longitude = 18100;
    row("reason before latitude", r, -1, rcr.arg(-63), '-', 2, 91, 181);
    r.reason = 'T';
    r.fixQuality = 0;
    row("quality before latitude", r, -1, quality.arg(0), 'T', -1, 91, 181);
    r.fixQuality = 1;
    row("latitude before longitude", r, -1, latitude.arg("91.000000"), 'T', 2, 91, 181);
    r.latitude = 4730;
    row("longitude alone", r, -1, longitude.arg("181.000000"), 'T', 2, 47.5, 181);
}

void TestQstarzReader::decodeRecords()
{
    QFETCH(QByteArray, record);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(int, type);
    QFETCH(int, fix);
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    // Starting from a non-null string shows that readPoint always writes the out-parameter: a null
    // string on success, which the isNull comparison checks, since QCOMPARE alone treats null and
    // empty strings as equal.
    QString actual = "unset";
    const MVTGPSPoint point = GPSQstarzHelper::readPoint(record, &actual);
    QCOMPARE(point.status(), status);
    QCOMPARE(actual, message);
    QCOMPARE(actual.isNull(), message.isNull());
    QCOMPARE(int(point.type()), type);
    QCOMPARE(point.fix(), fix);
    if (std::isnan(latitude))
        QVERIFY(std::isnan(point.latitude()));
    else
        QCOMPARE(point.latitude(), latitude);
    // Infinities are compared exactly, because subtracting two equal infinities gives NaN; finite
    // longitudes get a relative tolerance of 1e-12, because dividing minutes by 60 may round
    // differently.
    if (std::isinf(longitude))
        QCOMPARE(point.longitude(), longitude);
    else
        QVERIFY(std::fabs(point.longitude() - longitude) <= 1e-12 * std::max(1.0, std::fabs(longitude)));
    // Without an out-parameter the result is the same.
    QCOMPARE(GPSQstarzHelper::readPoint(record).status(), status);
}

// Sets every field to an edge value to show how each one is scaled and widened.
void TestQstarzReader::decodeKeepsEveryField()
{
    QstarzRecord r;
    r.milliseconds = 999;
    r.time = 0xFFFFFFFB; // an unsigned count of seconds: far in the future, not before 1970
    r.speed = 36.0f;
    r.hdop = 0.8f; // the float nearest 0.8
    r.vdop = 1.23456f; // rounded to three decimals in single precision
    r.accelerationX = -32768;
    r.accelerationY = 384;
    r.accelerationZ = 1;
    r.altitude = 0.1f;
    r.course = 359.5f;
    r.maxSNR = 65535;
    r.satInView = 255;
    r.satUsed = 0;
    r.battery = 100;
    const MVTGPSPoint p = GPSQstarzHelper::readPoint(r.bytes());
    QCOMPARE(p.status(), 0);
    // The unsigned seconds 0xFFFFFFFB = 4294967291 plus 999 ms gives 4294967291.999.
    QCOMPARE(p.time(), 4294967291.0 + 0.999);
    // Speed is converted from km/h to m/s: 36 km/h times 1/3.6 is 10 m/s.
    QCOMPARE(p.speed(), 36.0 * 0.2777777777777778);
    QCOMPARE(p.hdop(), 0.8);
    // 1.23456f is rounded to three decimals, so 1.235, while 0.8f becomes exactly 0.8 rather than
    // its widened float value.
    QCOMPARE(p.vdop(), 1.235);
    QCOMPARE(p.altitude(), double(0.1f)); // widened, not re-rounded
    QCOMPARE(p.course(), 359.5);
    // Acceleration counts are divided by 256: -32768 is -128, 384 is 1.5 and 1 is 1/256 =
    // 0.00390625.
    QCOMPARE(p.accelerationX(), -128.0f);
    QCOMPARE(p.accelerationY(), 1.5f);
    QCOMPARE(p.accelerationZ(), 0.00390625f);
    QCOMPARE(p.maxSNR(), uint16_t(65535));
    QCOMPARE(p.satTotal(), 255);
    QCOMPARE(p.sat(), 0);
    QCOMPARE(p.batteryPercent(), uint16_t(100));
    QCOMPARE(p.accelerationOffset(), 0);
    QVERIFY(!p.name() && !p.cmt() && !p.desc());
    QCOMPARE(p.pdop(), MVTGPSPoint::kNoValue);
    QString message;
    // A record is 64 bytes, so 63 bytes is a truncated record.
    QCOMPARE(GPSQstarzHelper::readPoint(QByteArray(63, 'T'), &message).status(), -1);
    QCOMPARE(message, QString("Unexpected end of file"));
}

// Rows show that isFileSupported looks only at the first ten records, requires at least one of
// them to give a point, and refuses a bad or partial record within them.
void TestQstarzReader::fileSupport_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("supported");
    QstarzRecord good, skipped, bad;
    skipped.reason = 'A';
    bad.reason = 0xC1;
    QTest::newRow("one good record") << good.bytes() << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("ten skipped") << skipped.bytes().repeated(10) << false;
    // Eleven records, the good one beyond the first ten, so it is not seen.
    QTest::newRow("ten skipped then a good one") << skipped.bytes().repeated(10) + good.bytes() << false;
    QTest::newRow("skipped then good") << skipped.bytes().repeated(9) + good.bytes() << true;
    QTest::newRow("bad third record") << good.bytes().repeated(2) + bad.bytes() << false;
    // The bad eleventh record lies beyond the ten that are checked, so the file is still accepted.
    QTest::newRow("bad eleventh record") << good.bytes().repeated(10) + bad.bytes() << true;
    // 64 + 36 = 100 bytes: the second record is partial and lies within the first ten.
    QTest::newRow("100 bytes") << good.bytes() + QByteArray(36, 0) << false;
    QTest::newRow("partial after ten") << good.bytes().repeated(10) + QByteArray(5, 0) << true;
    QTest::newRow("text") << QByteArray("INDEX,TAG,DATE,TIME\n").repeated(10) << false;
}

void TestQstarzReader::fileSupport()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, supported);
    const QString file = path("log.bin");
    QVERIFY(writeBytes(file, content));
    QCOMPARE(GPSQstarzHelper::isFileSupported(file), supported);
    // A path that does not exist is never supported.
    QVERIFY(!GPSQstarzHelper::isFileSupported(path("missing.bin")));
}

// Each row breaks one argument: no files, an input format other than qstarz-bin, an output format
// other than gpx, an empty format or an empty output path.
void TestQstarzReader::invalidArguments_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("outFormat");
    QTest::addColumn<QString>("outPath");
    QTest::newRow("no files") << "qstarz-bin" << QStringList() << "gpx"
                              << "/tmp/x.gpx";
    QTest::newRow("other input") << "nmea" << QStringList({"a"}) << "gpx"
                                 << "/tmp/x.gpx";
    QTest::newRow("other output") << "qstarz-bin" << QStringList({"a"}) << "kml"
                                  << "/tmp/x.gpx";
    QTest::newRow("empty input") << "" << QStringList({"a"}) << "gpx"
                                 << "/tmp/x.gpx";
    QTest::newRow("empty path") << "qstarz-bin" << QStringList({"a"}) << "gpx"
                                << "";
}

void TestQstarzReader::invalidArguments()
{
    QFETCH(QString, format);
    QFETCH(QStringList, files);
    QFETCH(QString, outFormat);
    QFETCH(QString, outPath);
    GPSQstarzHelper helper;
    QString message;
    QVERIFY(!helper.processFormat(format, files, std::nullopt, outFormat, outPath, &message));
    QCOMPARE(message, QString("Invalid arguments"));
    // Passing no message pointer must also be accepted; neither call queues an operation.
    QVERIFY(!helper.processFormat(format, files, std::nullopt, outFormat, outPath));
    QCOMPARE(helper.operationQueue()->operationCount(), 0);
}

// After registration, the helper class for "qstarz-bin" must be GPSQstarzHelper's descriptor, have
// no credit string, and build a GPSQstarzHelper.
void TestQstarzReader::registeredForQstarzFiles()
{
    registerGPSHelpers();
    const GPSHelperClass *helperClass = GPSConversionHelperManager::helperClassWithInputFormat("qstarz-bin");
    QVERIFY(helperClass);
    QCOMPARE(helperClass, &GPSQstarzHelper::classDescriptor());
    QVERIFY(!helperClass->respondsToCreditString());
    auto helper = helperClass->makeConversionHelper();
    QVERIFY(dynamic_cast<GPSQstarzHelper *>(helper.get()));
}

// Each row lists the content of each input file; a file whose content is the text "MISSING" is not
// written, so its path does not exist.
void TestQstarzReader::runs_data()
{
    QTest::addColumn<QList<QByteArray>>("files");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("rootChildren");
    QTest::addColumn<int>("trackPoints");
    QstarzRecord t, b, a;
    b.reason = 'B';
    a.reason = 'A';
    QTest::newRow("empty file") << QList<QByteArray> {QByteArray()} << "No GPS data was found in the input files."
                                << QStringList() << 0;
    // Three files make three trk elements, including an empty one for the empty file, and 1 + 0 +
    // 3 = 4 track points.
    QTest::newRow("several files in order") << QList<QByteArray> {t.bytes(), QByteArray(), t.bytes().repeated(3)}
                                            << QString() << QStringList({"metadata", "trk", "trk", "trk"}) << 4;
    // In the first file, B becomes a waypoint written between the two files' tracks, A is skipped,
    // and the two T records stay in one track: 2 + 1 = 3 track points.
    QTest::newRow("waypoint among track points")
        << QList<QByteArray> {t.bytes() + b.bytes() + a.bytes() + t.bytes(), t.bytes()} << QString()
        << QStringList({"metadata", "trk", "wpt", "trk"}) << 3;
    // Two whole records plus two bytes: the whole run fails and writes nothing, even though
    // earlier records were valid.
    QTest::newRow("truncated last record") << QList<QByteArray> {t.bytes() + t.bytes() + QByteArray(2, 'T')}
                                           << "Unexpected end of file" << QStringList() << 0;
    QstarzRecord bad;
    bad.reason = 0xC1;
    // An error in a later file fails the whole run, with the same message readPoint gives.
    QTest::newRow("bad record in second file")
        << QList<QByteArray> {t.bytes(), t.bytes() + bad.bytes()}
        << "File format error: Unexpected value for RCR (record reason): -63" << QStringList() << 0;
    QTest::newRow("missing file") << QList<QByteArray> {t.bytes(), QByteArray("MISSING")} << "File does not exist"
                                  << QStringList() << 0;
}

void TestQstarzReader::runs()
{
    QFETCH(QList<QByteArray>, files);
    QFETCH(QString, failure);
    QFETCH(QStringList, rootChildren);
    QFETCH(int, trackPoints);
    QStringList paths;
    QStringList names;
    // Names LOG.0, LOG.1 and so on; each track is expected to be named after its file without the
    // .BIN suffix.
    for (int i = 0; i < files.size(); ++i) {
        names << QString("LOG.%1").arg(i);
        paths << path(names.last() + ".BIN");
        if (files[i] != "MISSING")
            QVERIFY(writeBytes(paths.last(), files[i]));
    }
    const QString out = path("out.gpx");
    Recorder recorder;
    convert(paths, recorder, out);
    // Every failure row also checks that no output file was left behind.
    if (!failure.isEmpty()) {
        QVERIFY(recorder.failure.has_value());
        QCOMPARE(recorder.failure->value_or("none"), failure);
        QVERIFY(!QFileInfo::exists(out));
        return;
    }
    QCOMPARE(recorder.output, std::optional<QString>(out));
    const Gpx gpx = parseGpx(out);
    QCOMPARE(gpx.rootChildren, rootChildren);
    QCOMPARE(gpx.trackNames, names);
    QCOMPARE(gpx.trackPoints.size(), trackPoints);
    // A track may have one segment or none, never more.
    for (int segments : gpx.segmentsPerTrack)
        QVERIFY(segments <= 1);
    // Progress must reach 1.0 when there were points; a run without points may report no progress
    // at all.
    if (trackPoints)
        QCOMPARE(recorder.progress.last(), 1.0);
    else
        QVERIFY(recorder.progress.isEmpty() || recorder.progress.last() == 1.0);
}

// Rows give the user's final format, the data types ("t" tracks, "w" waypoints), the log, whether
// the helper writes the user's file itself, whether acceleration is kept, the expected counts, and
// the expected failure message.
void TestQstarzReader::finalFormatAndDataTypesChooseTheContent_data()
{
    QTest::addColumn<QString>("finalFormat");
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<bool>("direct");
    QTest::addColumn<bool>("acceleration");
    QTest::addColumn<int>("trackPoints");
    QTest::addColumn<int>("waypoints");
    QTest::addColumn<QString>("failure");
    QstarzRecord t, b;
    b.reason = 'B';
    const QByteArray both = t.bytes() + b.bytes() + t.bytes();
    const QStringList tw {"t", "w"};
    // An empty final format is treated like an unknown one: everything is kept, and the GPX is not
    // the final file.
    QTest::newRow("unknown final format keeps everything") << QString() << tw << both << false << true << 2 << 1 << "";
    QTest::newRow("GPX is written as the user's file") << "gpx" << tw << both << true << true << 2 << 1 << "";
    // Only plain "gpx" without options counts as writing the user's file directly; any options
    // mean a second stage run by GPSBabel.
    QTest::newRow("GPX with options goes through GPSBabel")
        << "gpx,gpxver=1.1" << tw << both << false << true << 2 << 1 << "";
    // For KML and NMEA the acceleration extension is left out of the intermediate GPX, while the
    // points themselves stay.
    QTest::newRow("KML cannot carry the acceleration") << "kml,units=m" << tw << both << false << false << 2 << 1 << "";
    QTest::newRow("NMEA cannot either") << "nmea" << tw << both << false << false << 2 << 1 << "";
    QTest::newRow("tracks only") << "gpx" << QStringList {"t"} << both << true << true << 2 << 0 << "";
    QTest::newRow("waypoints only") << "gpx" << QStringList {"w"} << both << true << true << 0 << 1 << "";
    // A GPX must hold a point, as GPSBabel's output must, also an intermediate one: GPSBabel could
    // only write a file without data from it. Where the data types left the log's points out, the
    // message says so.
    QstarzRecord skipped;
    skipped.reason = 'A';
    // A log with only skipped records has no points, which fails with the general message.
    QTest::newRow("user's GPX without a point")
        << "gpx" << tw << skipped.bytes() << true << true << 0 << 0 << "No GPS data was found in the input files.";
    QTest::newRow("user's GPX, the tracks left out")
        << "gpx" << QStringList {"w"} << t.bytes() << true << true << 0 << 0
        << "The input files hold only tracks; the chosen data types leave them out.";
    QTest::newRow("intermediate GPX, the waypoints left out")
        << "kml,units=m" << QStringList {"t"} << b.bytes() << false << false << 0 << 0
        << "The input files hold only waypoints; the chosen data types leave them out.";
    // The skipped record does not count, so the log holds only a track, which the chosen types
    // leave out.
    QTest::newRow("intermediate GPX, the tracks left out")
        << "nmea" << QStringList {"w"} << (t.bytes() + skipped.bytes()) << false << false << 0 << 0
        << "The input files hold only tracks; the chosen data types leave them out.";
}

// What the GPX holds follows the format of the user's file and the data types of the run.
void TestQstarzReader::finalFormatAndDataTypesChooseTheContent()
{
    // The rows reach both sides of the GPX content: what the final format keeps, and which points
    // the data types keep.
    QFETCH(QString, finalFormat);
    QFETCH(QStringList, types);
    QFETCH(QByteArray, log);
    QFETCH(bool, direct);
    QFETCH(bool, acceleration);
    QFETCH(int, trackPoints);
    QFETCH(int, waypoints);
    QFETCH(QString, failure);
    const QString in = path("LOG.BIN");
    QVERIFY(writeBytes(in, log));
    const QString out = path("out.gpx");
    GPSQstarzHelper helper;
    helper.setFinalOutputFormat(finalFormat);
    // writesFinalOutput reports the same decision that the run makes from setFinalOutputFormat.
    QCOMPARE(helper.writesFinalOutput(finalFormat), direct);
    Recorder recorder;
    helper.setDelegate(&recorder);
    QVERIFY(helper.processFormat("qstarz-bin", {in}, types, "gpx", out));
    QVERIFY(QTest::qWaitFor([&] { return recorder.ends > 0; }, 120000));
    if (!failure.isEmpty()) {
        QVERIFY(recorder.failure.has_value());
        QCOMPARE(recorder.failure->value_or("none"), failure);
        QVERIFY(!QFileInfo::exists(out));
        return;
    }
    QCOMPARE(recorder.output, std::optional<QString>(out));
    const Gpx gpx = parseGpx(out);
    QCOMPARE(gpx.trackPoints.size(), trackPoints);
    QCOMPARE(gpx.waypoints.size(), waypoints);
    QCOMPARE(gpx.rootChildren.contains("trk"), trackPoints > 0);
    for (const PointValues &point : gpx.trackPoints)
        QCOMPARE(point.contains("accel"), acceleration);
    QFile written(out);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // The raw text is searched too, so an empty extension element would be caught even if parseGpx
    // found no accel in it.
    QCOMPARE(written.readAll().contains("AccelerationExtension"), acceleration && trackPoints > 0);
}

void TestQstarzReader::progressIsCoalescedAndEndsAtOne()
{
    const QString in = path("big.BIN");
    // 50,000 records make enough steps to check that progress reports are coalesced.
    QVERIFY(writeBytes(in, generatedQstarzLog(50000)));
    Recorder recorder;
    convert({in}, recorder, path("big.gpx"));
    QVERIFY(recorder.output);
    QVERIFY(recorder.progress.size() >= 10);
    // At most about 1,001 reports by step, which suggests steps of a thousandth, plus up to 100
    // more by time; the values must rise strictly and end at exactly 1.0.
    QVERIFY(recorder.progress.size() <= 1001 + 100); // by step, plus a few by time
    QCOMPARE(recorder.progress.last(), 1.0);
    for (int i = 1; i < recorder.progress.size(); ++i)
        QVERIFY(recorder.progress[i] > recorder.progress[i - 1]);
}

void TestQstarzReader::cancelBeforeStartReportsNothing()
{
    const QString in = path("a.BIN");
    QVERIFY(writeBytes(in, QstarzRecord().bytes().repeated(10)));
    Recorder recorder;
    GPSQstarzHelper helper;
    helper.setDelegate(&recorder);
    // Suspending the queue keeps the operation from starting, so cancel surely comes first; then
    // the queue is resumed and drained.
    helper.operationQueue()->setSuspended(true);
    QVERIFY(helper.processFormat("qstarz-bin", {in}, std::nullopt, "gpx", path("a.gpx")));
    helper.cancel();
    helper.operationQueue()->setSuspended(false);
    helper.operationQueue()->waitUntilAllOperationsAreFinished();
    QTest::qWait(20);
    QVERIFY(recorder.progress.isEmpty());
    QCOMPARE(recorder.ends, 0);
    QVERIFY(!QFileInfo::exists(path("a.gpx")));
}

void TestQstarzReader::cancelDuringReadingLeavesNothing()
{
    const QString in = path("big.BIN");
    QVERIFY(writeBytes(in, generatedQstarzLog(300000)));
    const QString out = path("big.gpx");
    Recorder recorder;
    GPSQstarzHelper helper;
    helper.setDelegate(&recorder);
    QVERIFY(helper.processFormat("qstarz-bin", {in}, std::nullopt, "gpx", out));
    // Waits for the first progress report, so that the cancel lands while reading is under way.
    QVERIFY(QTest::qWaitFor([&] { return !recorder.progress.isEmpty(); }, 120000));
    helper.cancel();
    // Reports queued before cancel may already be counted; none may arrive after it, and 1.0 is
    // never reached.
    const int seen = recorder.progress.size();
    helper.operationQueue()->waitUntilAllOperationsAreFinished();
    QTest::qWait(20); // anything already queued would arrive now
    QCOMPARE(recorder.progress.size(), seen);
    QVERIFY(recorder.progress.last() < 1.0);
    QCOMPARE(recorder.ends, 0);
    // Hidden files are listed too, so a leftover temporary file beside the output would also fail
    // the test.
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden), QStringList({"big.BIN"}));
}

// Destroying the helper while it runs must end the run like a cancel: no further progress, no end
// report and no output file.
void TestQstarzReader::destroyingHelperDuringRunIsSafe()
{
    const QString in = path("big.BIN");
    QVERIFY(writeBytes(in, generatedQstarzLog(200000)));
    Recorder recorder;
    {
        GPSQstarzHelper helper;
        helper.setDelegate(&recorder);
        QVERIFY(helper.processFormat("qstarz-bin", {in}, std::nullopt, "gpx", path("big.gpx")));
        QVERIFY(QTest::qWaitFor([&] { return !recorder.progress.isEmpty(); }, 120000));
    }
    const int seen = recorder.progress.size();
    QTest::qWait(20);
    QCOMPARE(recorder.progress.size(), seen);
    QCOMPARE(recorder.ends, 0);
    QVERIFY(!QFileInfo::exists(path("big.gpx")));
}

// Rows cover cancel and destruction of the helper, each with and without a file already at the
// output path.
void TestQstarzReader::cancelWhileTheFileIsFinishedLeavesNothing_data()
{
    QTest::addColumn<bool>("destroy");
    QTest::addColumn<bool>("existing");
    QTest::newRow("cancel") << false << false;
    QTest::newRow("helper destroyed") << true << false;
    QTest::newRow("cancel, onto an existing file") << false << true;
    QTest::newRow("helper destroyed, onto an existing file") << true << true;
}

// The reader finishes the GPX on its own thread while the main thread cancels (or drops the
// helper); the report is then still queued and nobody takes the file. A file already at the path
// stays as it was: the finished GPX takes its place only on the main thread, after the cancel.
void TestQstarzReader::cancelWhileTheFileIsFinishedLeavesNothing()
{
    QFETCH(bool, destroy);
    QFETCH(bool, existing);
    const QString in = path("a.BIN");
    QVERIFY(writeBytes(in, QstarzRecord().bytes().repeated(10)));
    const QString out = path("a.gpx");
    const QByteArray original("the user's own track\n");
    if (existing)
        QVERIFY(writeBytes(out, original));
    Recorder recorder;
    auto helper = std::make_unique<GPSQstarzHelper>();
    helper->setDelegate(&recorder);
    QVERIFY(helper->processFormat("qstarz-bin", {in}, std::nullopt, "gpx", out));
    // Blocks until the worker is done without running the event loop, so its end report is still
    // waiting in the queue when the main thread cancels or destroys the helper.
    helper->operationQueue()->waitUntilAllOperationsAreFinished(); // no events meanwhile
    if (destroy)
        helper.reset();
    else
        helper->cancel();
    QTest::qWait(20);
    QCOMPARE(recorder.ends, 0);
    // Without an existing file only the input remains; with one, it stays byte for byte as the
    // user wrote it.
    QCOMPARE(QDir(m_tmp->path()).entryList(QDir::Files | QDir::Hidden),
        existing ? QStringList({"a.BIN", "a.gpx"}) : QStringList({"a.BIN"}));
    if (existing) {
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), original);
    }
}

namespace {

// Compares one point of ours with GPSBabel's: positions to the last written digit, times to the
// millisecond, elevation, dilutions, fix and satellites.
QString pointDifference(const PointValues &ours, const PointValues &theirs)
{
    // A missing key reads as 0, so a value missing on both sides counts as equal.
    auto number = [](const PointValues &p, const char *key) { return p.value(key).toDouble(); };
    // A tolerance of 1.5e-9 degrees allows for a difference in the last written decimal.
    for (const char *key : {"lat", "lon"}) {
        if (std::fabs(number(ours, key) - number(theirs, key)) > 1.5e-9)
            return QString("%1 %2 vs %3").arg(key, ours.value(key), theirs.value(key));
    }
    // Times and the remaining fields are compared as text, so formatting must match exactly.
    if (ours.value("time") != theirs.value("time"))
        return QString("time %1 vs %2").arg(ours.value("time"), theirs.value("time"));
    if (std::fabs(number(ours, "ele") - number(theirs, "ele")) > 0.0005)
        return QString("ele %1 vs %2").arg(ours.value("ele"), theirs.value("ele"));
    for (const char *key : {"hdop", "vdop", "fix", "sat"}) {
        if (ours.value(key) != theirs.value(key))
            return QString("%1 %2 vs %3").arg(key, ours.value(key), theirs.value(key));
    }
    return QString();
}

} // namespace

// The same generated log goes through our helper and through gpsbabel's own qstarz_bl-1000 reader;
// the point lists must match one by one.
void TestQstarzReader::sameDataAsGpsbabelsOwnReader()
{
    const QString in = path("cross.BIN");
    QVERIFY(writeBytes(in, generatedQstarzLog(3000, 7)));
    const QString ours = path("ours.gpx");
    Recorder recorder;
    convert({in}, recorder, ours);
    QVERIFY(recorder.output);

    const QString theirs = path("theirs.gpx");
    QProcess babel;
    babel.start("gpsbabel", {"-i", "qstarz_bl-1000", "-f", in, "-o", "gpx", "-F", theirs});
    QVERIFY(babel.waitForFinished(120000));
    QCOMPARE(babel.exitCode(), 0);

    const Gpx a = parseGpx(ours);
    const Gpx b = parseGpx(theirs);
    QCOMPARE(a.trackPoints.size(), b.trackPoints.size());
    QCOMPARE(a.waypoints.size(), b.waypoints.size());
    // Makes sure most of the 3,000 generated records became track points, so the comparison covers
    // real data.
    QVERIFY(a.trackPoints.size() > 2900);
    for (int i = 0; i < a.trackPoints.size(); ++i) {
        const QString difference = pointDifference(a.trackPoints[i], b.trackPoints[i]);
        if (!difference.isEmpty())
            QFAIL(qPrintable(QString("track point %1: %2").arg(i).arg(difference)));
    }
    for (int i = 0; i < a.waypoints.size(); ++i) {
        const QString difference = pointDifference(a.waypoints[i], b.waypoints[i]);
        if (!difference.isEmpty())
            QFAIL(qPrintable(QString("waypoint %1: %2").arg(i).arg(difference)));
    }
}

// gpsbabel must read our GPX without error and keep each point's values: numbers within 1e-3, and
// time, fix and satellite count as identical text.
void TestQstarzReader::gpsbabelReadsOurOutputBack()
{
    const QString in = path("back.BIN");
    QVERIFY(writeBytes(in, generatedQstarzLog(600, 3)));
    const QString ours = path("ours.gpx");
    Recorder recorder;
    convert({in}, recorder, ours);
    QVERIFY(recorder.output);
    const QString back = path("back.gpx");
    QProcess babel;
    babel.start("gpsbabel", {"-i", "gpx", "-f", ours, "-o", "gpx", "-F", back});
    QVERIFY(babel.waitForFinished(120000));
    QCOMPARE(babel.exitCode(), 0);
    const Gpx a = parseGpx(ours);
    const Gpx b = parseGpx(back);
    // The track is named after back.BIN, and gpsbabel keeps that name.
    QCOMPARE(b.trackNames, QStringList({"back"}));
    QCOMPARE(a.trackPoints.size(), b.trackPoints.size());
    QCOMPARE(a.waypoints.size(), b.waypoints.size());
    for (int i = 0; i < a.trackPoints.size(); ++i) {
        const PointValues &x = a.trackPoints[i];
        const PointValues &y = b.trackPoints[i];
        for (const char *key : {"lat", "lon", "ele", "course", "speed", "hdop", "vdop"})
            QVERIFY2(std::fabs(x.value(key).toDouble() - y.value(key).toDouble()) < 1e-3,
                qPrintable(QString("%1 %2: %3 vs %4").arg(i).arg(key, x.value(key), y.value(key))));
        for (const char *key : {"time", "fix", "sat"})
            QCOMPARE(y.value(key), x.value(key));
    }
}

// A logger recording at 10 Hz writes ten records within one second, told apart by their
// milliseconds; a record past 2038-01-19T03:14:07Z has a time above the signed 32-bit range. Both
// must come out as they were logged, from our GPX and from GPSBabel's GPX and KML made from it.
void TestQstarzReader::subsecondAndLateTimesSurviveBothStages()
{
    // Ten records 100 ms apart, each moved by a thousandth of a minute of latitude, then two
    // records with times at or above 2^31 seconds.
    QByteArray log;
    QstarzRecord r;
    QStringList expected;
    for (int i = 0; i < 10; ++i) {
        r.milliseconds = static_cast<uint16_t>(i * 100);
        r.latitude = 4730.0 + i * 0.001;
        log += r.bytes();
        // A zero millisecond part is written without a fraction; the others as .100 through .900.
        expected << (i == 0 ? QString("2023-11-14T22:13:20Z") : QString("2023-11-14T22:13:20.%1Z").arg(i * 100));
    }
    r.milliseconds = 0;
    // 0x80000001 = 2^31 + 1 seconds, one second past 2038-01-19T03:14:08Z.
    r.time = 0x80000001u;
    log += r.bytes();
    expected << "2038-01-19T03:14:09Z";
    r.milliseconds = 5;
    // 0xFFFFFFFF is the largest unsigned 32-bit time, with 5 ms written as .005.
    r.time = 0xFFFFFFFFu;
    log += r.bytes();
    expected << "2106-02-07T06:28:15.005Z";

    const QString in = path("burst.BIN");
    QVERIFY(writeBytes(in, log));
    const QString ours = path("burst.gpx");
    Recorder recorder;
    convert({in}, recorder, ours);
    QVERIFY(recorder.output);
    QStringList times;
    for (const PointValues &p : parseGpx(ours).trackPoints)
        times << p.value("time");
    QCOMPARE(times, expected);

    // The second stage, as an import or a conversion runs it.
    for (const QString format : {"gpx", "kml"}) {
        const QString out = path("final." + format);
        QProcess babel;
        babel.start("/usr/bin/gpsbabel", {"-t", "-i", "gpx", "-f", ours, "-o", format, "-F", out});
        QVERIFY(babel.waitForFinished(120000));
        QCOMPARE(babel.exitCode(), 0);
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // Captures point times from GPX time elements and from KML when elements.
        static const QRegularExpression pointTime(
            R"(<(?:time|when)>(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z)</(?:time|when)>)");
        QStringList seen;
        for (auto it = pointTime.globalMatch(text); it.hasNext();)
            seen << it.next().captured(1);
        for (const QString &time : expected)
            QVERIFY2(seen.contains(time), qPrintable(format + ": " + time + " missing in " + seen.join(' ')));
        // The KML may repeat a time, so duplicates are dropped before counting the ten distinct
        // burst times.
        QStringList burst = seen.filter("2023-11-14T22:13:20");
        burst.removeDuplicates();
        QCOMPARE(burst.size(), 10);
    }
}

// A damaged record may hold a float that is not a number (or one so large that it overflows on the
// way): its element is left out, the rest of the point stays, and nothing that is not a number
// reaches our GPX or what GPSBabel makes from it.
void TestQstarzReader::floatsThatAreNotNumbersAreLeftOut()
{
    // The middle record breaks every float field; the records around it are left as they are.
    QstarzRecord good;
    QstarzRecord damaged;
    // One second later than the default record, which gives 22:13:21 in the check below.
    damaged.time += 1;
    damaged.altitude = NAN;
    damaged.speed = INFINITY;
    damaged.course = -NAN;
    damaged.hdop = 1e36f; // times 1000 is past the float range
    damaged.vdop = -INFINITY;
    const QString in = path("damaged.BIN");
    QVERIFY(writeBytes(in, good.bytes() + damaged.bytes() + good.bytes()));
    const QString ours = path("damaged.gpx");
    Recorder recorder;
    convert({in}, recorder, ours);
    QCOMPARE(recorder.output, std::optional<QString>(ours));
    const Gpx gpx = parseGpx(ours);
    QCOMPARE(gpx.trackPoints.size(), 3);
    const PointValues &point = gpx.trackPoints.at(1);
    // Each broken field's element is missing, while time and satellite count stay in the point.
    for (const char *key : {"ele", "speed", "course", "hdop", "vdop"})
        QVERIFY2(!point.contains(key), key);
    QCOMPARE(point.value("time"), QString("2023-11-14T22:13:21Z"));
    QCOMPARE(point.value("sat"), QString("8"));
    // A good point's elevation is written with six decimals.
    QCOMPARE(gpx.trackPoints.at(0).value("ele"), QString("412.500000"));

    // Matches nan or inf, in any case and with an optional minus sign, as a whole word.
    static const QRegularExpression notANumber(
        QStringLiteral("\\b(-?nan|-?inf)\\b"), QRegularExpression::CaseInsensitiveOption);
    // Each format is converted by gpsbabel from our GPX, and its output must hold no such word
    // either.
    for (const QString format : {"gpx", "kml", "nmea"}) {
        const QString out = path("final." + format);
        QProcess babel;
        babel.start("/usr/bin/gpsbabel", {"-t", "-i", "gpx", "-f", ours, "-o", format, "-F", out});
        QVERIFY(babel.waitForFinished(120000));
        QCOMPARE(babel.exitCode(), 0);
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY2(!text.contains(notANumber), qPrintable(format + ": " + notANumber.match(text).captured()));
    }
    QFile ourFile(ours);
    QVERIFY(ourFile.open(QIODevice::ReadOnly));
    QVERIFY(!QString::fromUtf8(ourFile.readAll()).contains(notANumber));
}

// Logs have no size limit: they are streamed record by record. Hostile ones of 16 MiB, each read or
// refused as a whole; bench_readers' "qstarz-" cases time them at 256 MiB.
void TestQstarzReader::worstLogsAreReadInLinearTime_data()
{
    // Each row is one log, the number of files written with it, and whether a GPX must come out.
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<int>("files");
    QTest::addColumn<bool>("read");
    // The number of whole records in 16 MiB.
    const int records = (16 << 20) / GPSQstarzRecord::kSize;
    QstarzRecord point;
    QstarzRecord skipped;
    skipped.reason = 'A';
    QstarzRecord bad;
    bad.reason = 0xFF;
    QTest::newRow("track points only") << point.bytes().repeated(records) << 1 << true;
    QTest::newRow("skipped records only, so no point") << skipped.bytes().repeated(records) << 1 << false;
    QstarzRecord button;
    button.reason = GPSQstarzRecord::kReasonButton;
    QTest::newRow("waypoints only") << button.bytes().repeated(records) << 1 << true;
    QTest::newRow("a varied log") << generatedQstarzLog(records) << 1 << true;
    // A run fails as a whole, so a bad record at the very end leaves no output.
    QTest::newRow("bad record at the very end") << point.bytes().repeated(records - 1) + bad.bytes() << 1 << false;
    // One extra byte makes a partial record, and the whole run fails.
    QTest::newRow("partial record at the very end") << point.bytes().repeated(records) + "x" << 1 << false;
    QTest::newRow("NUL bytes") << QByteArray(16 << 20, '\0') << 1 << false;
    // The same one-record log is written to 4,000 files, which tests the cost per file rather than
    // per record.
    QTest::newRow("4,000 files of one record") << point.bytes() << 4000 << true;
}

void TestQstarzReader::worstLogsAreReadInLinearTime()
{
    QFETCH(QByteArray, log);
    QFETCH(int, files);
    QFETCH(bool, read);
    QStringList paths;
    for (int i = 0; i < files; ++i) {
        paths << path(QString("LOG%1.BIN").arg(i));
        QVERIFY(writeBytes(paths.last(), log));
    }
    const QString out = path("out.gpx");
    Recorder recorder;
    convert(paths, recorder, out);
    // A file exists exactly when the run reported success.
    QCOMPARE(recorder.output.has_value(), read);
    QCOMPARE(QFileInfo::exists(out), read);
}

QTEST_GUILESS_MAIN(TestQstarzReader)
#include "tst_qstarzreader.moc"
