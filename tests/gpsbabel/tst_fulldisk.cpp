// The real GPSBabel writing onto a full file system (a small tmpfs mounted in the test's own mount
// namespace): GPSBabel exits 0 with a cut-off file, the run fails with the file system's reason,
// naming the file, and a file already at the output path stays as it was. That holds also where the cut lands just
// after a line end, so that the file left looks whole: the fixture's NMEA output has a line end as its 65,536th byte,
// the tmpfs's whole room.
//
// And a file system that takes every write and fails only on the way to the device: an ext4 image on
// a loop device whose backing file system is full. Only the sync before the rename finds that out;
// the run fails then, and the user's file stays as it was.

#include "formats/QstarzRecord.h"

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/formats/GPSQstarzHelper.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "platform/AppBundle.h"
#include "platform/SystemLog.h"
#include "support/FillDisk.h"
#include "support/PrivateMountNamespace.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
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

// Runs a system tool; its output, or absent (with the reason in failure) when it failed.
std::optional<QString> runTool(const QString &name, const QStringList &arguments, QString *failure)
{
    const QString program = QStandardPaths::findExecutable(name,
        {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    if (program.isEmpty()) {
        *failure = name + QStringLiteral(" is not installed");
        return std::nullopt;
    }
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(120000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        *failure = name + QStringLiteral(": ") + QString::fromLocal8Bit(tool.readAllStandardError()).trimmed();
        return std::nullopt;
    }
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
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
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY(recorder.failed);
        QCOMPARE(recorder.message.value_or(QStringLiteral("(none)")),
            QStringLiteral("The output file could not be written completely. “%1”: No space left on device.").arg(out));
        QCOMPARE(QDir(m_mount).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
            existing ? QStringList {QFileInfo(out).fileName()} : QStringList());
        if (existing)
            QCOMPARE(readAll(out), original);
    }

    // A read-only file system: the refusal names the file, as GPSBabel's own message would.
    void readOnlyFileSystemIsNamed()
    {
        const QString folder = m_dir.filePath(QStringLiteral("read-only"));
        QVERIFY(QDir().mkpath(folder));
        const QByteArray at = QFile::encodeName(folder);
        QVERIFY2(::mount("tmpfs", at.constData(), "tmpfs", MS_RDONLY, "size=64k") == 0, strerror(errno));
        const auto unmount = qScopeGuard([&] { ::umount2(at.constData(), MNT_DETACH); });
        const QString out = folder + QStringLiteral("/track.kml");
        // The output is made on a worker: the run starts, and fails with the reason before GPSBabel runs.
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QVERIFY(helper.processFormat(QStringLiteral("gpx"), {m_input}, std::nullopt, QStringLiteral("kml"), out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY(recorder.failed);
        QCOMPARE(recorder.message.value_or(QString()),
            QStringLiteral("The output file could not be created. “%1”: Read-only file system.").arg(out));
    }

    // The user's 637-byte GPX on the ext4 image is converted onto; every write of the run succeeds
    // (the page cache takes it), and its sync fails: the run fails with the reason, nothing is left
    // in the folder but the user's file, and that still holds its bytes, also once read afresh from
    // the device.
    void syncFailureOnLoopDevice_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("GPSBabel's GPX") << "gpsbabel";
        QTest::newRow("GPSBabel's NMEA") << "gpsbabel-nmea";
        QTest::newRow("the Qstarz reader's GPX") << "qstarz";
    }

    void syncFailureOnLoopDevice()
    {
        QFETCH(QString, road);
        const QString backing = m_dir.filePath(QStringLiteral("backing"));
        const QString disk = m_dir.filePath(QStringLiteral("ext4"));
        QVERIFY(QDir().mkpath(backing) && QDir().mkpath(disk));
        QVERIFY2(
            ::mount("tmpfs", QFile::encodeName(backing).constData(), "tmpfs", 0, "size=24m") == 0, strerror(errno));
        QString loopDevice;
        bool diskMounted = false;
        const auto unmount = qScopeGuard([&] {
            QString ignored;
            if (diskMounted)
                ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH);
            if (!loopDevice.isEmpty())
                runTool(QStringLiteral("losetup"), {QStringLiteral("-d"), loopDevice}, &ignored);
            ::umount2(QFile::encodeName(backing).constData(), MNT_DETACH);
        });
        const QString image = backing + QStringLiteral("/disk.img");
        {
            QFile file(image);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(qint64(48) << 20));
        }
        QString failure;
        QVERIFY2(runTool(QStringLiteral("mkfs.ext4"),
                     {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-E"),
                         QStringLiteral("lazy_itable_init=0,lazy_journal_init=0"), image},
                     &failure),
            qPrintable(failure));
        const std::optional<QString> device
            = runTool(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"), image}, &failure);
        if (!device)
            QSKIP(qPrintable(QStringLiteral("no loop device: ") + failure));
        loopDevice = *device;
        QVERIFY2(::mount(QFile::encodeName(loopDevice).constData(), QFile::encodeName(disk).constData(), "ext4", 0,
                     "errors=continue")
                == 0,
            strerror(errno));
        diskMounted = true;

        const QString out
            = disk + QStringLiteral("/track.") + (road == QLatin1String("gpsbabel-nmea") ? "nmea" : "gpx");
        const QByteArray original = QByteArray(R"(<?xml version="1.0"?>
<gpx version="1.0" creator="the user"><trk><trkseg>
<trkpt lat="47.0" lon="8.0"><time>2020-01-01T10:00:00Z</time></trkpt>
</trkseg></trk></gpx>
)")
                                        .leftJustified(637, ' ');
        QVERIFY(writeBytes(out, original));
        const int folder = ::open(QFile::encodeName(disk).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(folder >= 0 && ::syncfs(folder) == 0);
        ::close(folder);
        // The backing file system full: what the image does not hold yet can never reach it.
        QVERIFY(fillDisk(backing + QStringLiteral("/filler")));

        Recorder recorder;
        GPSBabelConversionHelper babel;
        GPSQstarzHelper reader;
        if (road == QLatin1String("qstarz")) {
            const QString in = m_dir.filePath(QStringLiteral("loop.BIN"));
            QVERIFY(writeBytes(in, generatedQstarzLog(20000)));
            reader.setDelegate(&recorder);
            reader.setFinalOutputFormat(QStringLiteral("gpx"));
            QVERIFY(
                reader.processFormat(GPSQstarzHelper::kInputFormat, {in}, std::nullopt, QStringLiteral("gpx"), out));
        } else {
            // The test's input, many times over: several megabytes of output.
            const QString in = m_dir.filePath(QStringLiteral("loop.gpx"));
            QByteArray points;
            for (int i = 0; i < 40000; ++i)
                points += QStringLiteral("<trkpt lat=\"%1\" lon=\"%2\"><time>2020-01-01T10:00:00Z</time></trkpt>\n")
                              .arg(47 + i * 1e-5, 0, 'f', 6)
                              .arg(8 + i * 1e-5, 0, 'f', 6)
                              .toLatin1();
            QVERIFY(writeBytes(in,
                "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\"><trk><trkseg>\n" + points + "</trkseg></trk></gpx>\n"));
            babel.setDelegate(&recorder);
            QVERIFY(babel.processFormat(QStringLiteral("gpx"), {in}, std::nullopt,
                road == QLatin1String("gpsbabel-nmea") ? QStringLiteral("nmea") : QStringLiteral("gpx"), out));
        }
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY2(recorder.failed, "the run reported success");
        // The loop device passes on the backing file system's reason; or the journal gave up on the
        // failing writes and the kernel made the file system read-only.
        const QString message = recorder.message.value_or(QStringLiteral("(none)"));
        const QString incomplete = QStringLiteral("The output file could not be written completely. “%1”: ").arg(out);
        QVERIFY2(message.startsWith(incomplete + QStringLiteral("No space left on device."))
                || message.startsWith(incomplete + QStringLiteral("Input/output error."))
                || message.startsWith(incomplete + QStringLiteral("Read-only file system.")),
            qPrintable(message));
        QStringList entries = QDir(disk).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        // A read-only file system keeps the hidden staged file: nothing can remove it there.
        if (message.contains(QStringLiteral("Read-only file system.")))
            entries.removeIf([](const QString &name) { return name.startsWith(QLatin1Char('.')); });
        QCOMPARE(entries, QStringList {QFileInfo(out).fileName()});
        QCOMPARE(readAll(out), original);
        // Read from the device, not from memory.
        const int cached = ::open(QFile::encodeName(out).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(cached >= 0);
        ::posix_fadvise(cached, 0, 0, POSIX_FADV_DONTNEED);
        ::close(cached);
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
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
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
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY2(recorder.failed, qPrintable(QString::number(QFileInfo(out).size())));
        QVERIFY2(recorder.message.value_or(QString()).startsWith(
                     QStringLiteral("The output file could not be written completely. “%1”: No space left on device.")
                         .arg(out)),
            qPrintable(recorder.message.value_or(QStringLiteral("(none)"))));
        QCOMPARE(QDir(m_mount).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
            existing ? QStringList {QFileInfo(out).fileName()} : QStringList());
        if (existing)
            QCOMPARE(readAll(out), original);
    }
};

QTEST_GUILESS_MAIN(FullDiskTest)
#include "tst_fulldisk.moc"
