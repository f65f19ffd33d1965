// The real GPSBabel writing onto a full file system (a small tmpfs mounted in the test's own mount
// namespace): GPSBabel exits 0 with a cut-off file, the run fails with the file system's reason, and
// a file already at the output path stays as it was. That holds also where the cut lands just after
// a line end, so that the file left looks whole: the fixture's NMEA output has a line end as its
// 65,536th byte, the tmpfs's whole room.

#include "formats/QstarzRecord.h"

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/formats/GPSQstarzHelper.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "platform/AppBundle.h"
#include "platform/SystemLog.h"
#include "support/PrivateMountNamespace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>
#include <unistd.h>

namespace {

struct Recorder : GPSConversionHelperDelegate
{
    int ends = 0;
    bool failed = false;
    std::optional<QString> message;
    void gpsConversionHelperProgress(GPSConversionHelper *, double) override { }
    void gpsConversionHelperDidOutput(GPSConversionHelper *, const QString &) override { ++ends; }
    void gpsConversionHelperDidFail(GPSConversionHelper *, const std::optional<QString> &text) override
    {
        ++ends;
        failed = true;
        message = text;
    }
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

} // namespace

class FullDiskTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_mount;
    QString m_input;
    bool m_mounted = false;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        SystemLog::setMirrorFilePath(m_dir.filePath(QStringLiteral("log.txt")));
        AppBundle::setBundlePath(qEnvironmentVariable("TRELVANE_BUNDLE"));
        const PrivateMountNamespace mounts = PrivateMountNamespace::enter();
        if (!mounts.skipReason.isEmpty())
            QSKIP(qPrintable(mounts.skipReason));
        QVERIFY2(mounts.failure.isEmpty(), qPrintable(mounts.failure));
        m_mount = m_dir.filePath(QStringLiteral("full"));
        QVERIFY(QDir().mkpath(m_mount));
        QVERIFY2(
            ::mount("tmpfs", QFile::encodeName(m_mount).constData(), "tmpfs", 0, "size=64k") == 0, strerror(errno));
        m_mounted = true;

        // Some 3000 points: several hundred kilobytes in any output format.
        m_input = m_dir.filePath(QStringLiteral("in.gpx"));
        QFile input(m_input);
        QVERIFY(input.open(QIODevice::WriteOnly));
        input.write("<?xml version=\"1.0\"?>\n<gpx version=\"1.0\"><trk><trkseg>\n");
        for (int i = 0; i < 3000; ++i)
            input.write(QStringLiteral("<trkpt lat=\"%1\" lon=\"%2\"><time>2020-01-01T10:00:00Z</time></trkpt>\n")
                            .arg(47 + i * 1e-4, 0, 'f', 6)
                            .arg(8 + i * 1e-4, 0, 'f', 6)
                            .toLatin1());
        input.write("</trkseg></trk></gpx>\n");
    }

    void cleanupTestCase()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_mount).constData(), MNT_DETACH);
    }

    void cleanup()
    {
        QDir mount(m_mount);
        for (const QString &name : mount.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
            mount.remove(name);
    }

    // The Qstarz reader's GPX, written as the user's file by our own writer, fails as GPSBabel's
    // output does, in the same words, and leaves an existing file as it was.
    void qstarzGpxOnFullDisk_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("new file") << false;
        QTest::newRow("onto an existing file") << true;
    }

    void qstarzGpxOnFullDisk()
    {
        QFETCH(bool, existing);
        const QString in = m_dir.filePath(QStringLiteral("log.BIN"));
        QVERIFY(writeBytes(in, generatedQstarzLog(3000)));
        const QString out = m_mount + QStringLiteral("/log.gpx");
        const QByteArray original = QByteArray("the user's own track\n").repeated(200);
        if (existing)
            QVERIFY(writeBytes(out, original));
        Recorder recorder;
        GPSQstarzHelper helper;
        helper.setDelegate(&recorder);
        helper.setFinalOutputFormat(QStringLiteral("gpx"));
        QVERIFY(helper.writesFinalOutput(QStringLiteral("gpx")));
        QVERIFY(helper.processFormat(GPSQstarzHelper::kInputFormat, {in}, std::nullopt, QStringLiteral("gpx"), out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 20000);
        QVERIFY(recorder.failed);
        QCOMPARE(recorder.message.value_or(QStringLiteral("(none)")),
            QStringLiteral("The output file could not be written completely. No space left on device."));
        QCOMPARE(QDir(m_mount).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
            existing ? QStringList {QFileInfo(out).fileName()} : QStringList());
        if (existing)
            QCOMPARE(readAll(out), original);
    }

    void fullDisk_data()
    {
        QTest::addColumn<QString>("outFormat");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("input"); // empty: the test's own input
        const QString lineEnd
            = qEnvironmentVariable("TRELVANE_FIXTURES_DIR") + QStringLiteral("/output/nmea-line-end-at-64k.gpx");
        QTest::newRow("GPX, new file") << "gpx" << false << "";
        QTest::newRow("GPX onto an existing file") << "gpx" << true << "";
        QTest::newRow("KML, new file") << "kml,units=m" << false << "";
        QTest::newRow("KML onto an existing file") << "kml,units=m" << true << "";
        QTest::newRow("NMEA, new file") << "nmea" << false << "";
        QTest::newRow("NMEA cut after a line end") << "nmea" << false << lineEnd;
        QTest::newRow("NMEA cut after a line end, onto an existing file") << "nmea" << true << lineEnd;
    }

    // The fixture is what its name says: converted where there is room, its NMEA output holds a
    // line end at byte 65,535 and goes on.
    void fixtureHasLineEndAtTheCut()
    {
        const QString fixture
            = qEnvironmentVariable("TRELVANE_FIXTURES_DIR") + QStringLiteral("/output/nmea-line-end-at-64k.gpx");
        const QString out = m_dir.filePath(QStringLiteral("roomy.nmea"));
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QVERIFY(helper.processFormat(QStringLiteral("gpx"), {fixture}, std::nullopt, QStringLiteral("nmea"), out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 20000);
        QVERIFY(!recorder.failed);
        const QByteArray written = readAll(out);
        QVERIFY(written.size() > 65536);
        QCOMPARE(written.at(65535), '\n');
    }

    void fullDisk()
    {
        QFETCH(QString, outFormat);
        QFETCH(bool, existing);
        QFETCH(QString, input);
        const QString out = m_mount + QStringLiteral("/track.") + outFormat.section(QLatin1Char(','), 0, 0);
        const QByteArray original = QByteArray("the user's own track\n").repeated(200);
        if (existing) {
            QFile file(out);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(original), qint64(original.size()));
        }

        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QVERIFY(helper.processFormat(
            QStringLiteral("gpx"), {input.isEmpty() ? m_input : input}, std::nullopt, outFormat, out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 20000);
        QVERIFY2(recorder.failed, qPrintable(QString::number(QFileInfo(out).size())));
        QVERIFY2(recorder.message.value_or(QString()).startsWith(
                     QStringLiteral("The output file could not be written completely. No space left on device.")),
            qPrintable(recorder.message.value_or(QStringLiteral("(none)"))));
        QCOMPARE(QDir(m_mount).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
            existing ? QStringList {QFileInfo(out).fileName()} : QStringList());
        if (existing)
            QCOMPARE(readAll(out), original);
    }
};

QTEST_GUILESS_MAIN(FullDiskTest)
#include "tst_fulldisk.moc"
