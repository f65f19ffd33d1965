// The GPSBabel download and conversion helpers: command lines and run ends against a stand-in that
// records what it was given, progress parsing as tables, and conversions with the real GPSBabel.

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/GPSConversionHelperManager.h"
#include "engine/GPSConverterOutput.h"
#include "engine/GPSHelperDelegate.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSOutputFinisher.h"
#include "engine/GPSRunSettings.h"
#include "engine/GPSStagedFileRecord.h"
#include "engine/GPSToolErrorText.h"
#include "engine/formats/GPSInputFileList.h"
#include "engine/formats/GPSQstarzHelper.h"
#include "engine/formats/TrackFileFormat.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "engine/helpers/GPSBabelHelper.h"
#include "platform/AppBundle.h"
#include "platform/FileStaging.h"
#include "platform/SystemLog.h"
#include "utilities/QMRTemporary.h"

#include "formats/ITrackURecords.h"
#include "formats/QstarzRecord.h"
#include "support/LockHolder.h"
#include "support/OtherUser.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Pieces = QStringList;
using Values = QList<double>;

// Collects what either helper kind reports, for downloads and conversions alike: both delegate
// interfaces lead into onProgress, onDone and onFail, so one recorder serves every run. calls
// counts each of those reports and ends only the final ones. With ends a test checks that exactly
// one end came, and with calls == 0 that a refused start reported nothing at all. Logger clearing
// is counted apart, in clears and its two fields, and never moves calls or ends.
struct Recorder : GPSHelperDelegate, GPSConversionHelperDelegate
{
    // Every progress value in the order it arrived; tests compare the whole list, so a repeated or
    // extra report shows.
    Values progress;
    // Progress, success and failure reports together; stays 0 when a run was refused before it
    // started.
    int calls = 0;
    // Successes and failures only; tests wait for it to reach 1 and then check that it stays 1, so
    // a second end shows.
    int ends = 0;
    // The path of the last success; stays absent when the run failed.
    std::optional<QString> donePath;
    bool failed = false;
    // The failure's text, which may itself be absent, as for a run that failed without any error
    // output.
    std::optional<QString> message;
    int clears = 0; // ends of clearLogger(), either way
    // Set only by a failed clearing, so together with clears it tells a clearing that ended well
    // from one that failed.
    bool clearFailed = false;
    std::optional<QString> clearMessage;

    void gpsHelperProgress(GPSHelper *, double value) override { onProgress(value); }
    void gpsHelperDidDownload(GPSHelper *, const QString &path) override { onDone(path); }
    void gpsHelperDidFail(GPSHelper *, const std::optional<QString> &text) override { onFail(text); }
    // Clearing ends count only in clears, so clearingRun can check that ends stays at the
    // download's single end.
    void gpsHelperDidClearLogger(GPSHelper *) override { ++clears; }
    void gpsHelperDidFailToClearLogger(GPSHelper *, const std::optional<QString> &text) override
    {
        // Counted like a success, so waiting for clears to reach 1 covers either outcome of the
        // clearing run.
        ++clears;
        clearFailed = true;
        clearMessage = text;
    }
    void gpsConversionHelperProgress(GPSConversionHelper *, double value) override { onProgress(value); }
    void gpsConversionHelperDidOutput(GPSConversionHelper *, const QString &path) override { onDone(path); }
    void gpsConversionHelperDidFail(GPSConversionHelper *, const std::optional<QString> &text) override
    {
        onFail(text);
    }

    // Counts a call but not an end, so progress never satisfies a wait for ends.
    void onProgress(double value)
    {
        ++calls;
        progress << value;
    }
    // A later end overwrites the path but raises ends to 2, which the tests then see.
    void onDone(const QString &path)
    {
        ++calls;
        ++ends;
        donePath = path;
    }
    // Also called directly by convertWithGPSBabel to record a refused start as a failure with its
    // text.
    void onFail(const std::optional<QString> &text)
    {
        ++calls;
        ++ends;
        failed = true;
        message = text;
    }
};

// Whether a GPSBabel run that started failed before GPSBabel ran (its output could not be made, or
// GPSBabel could not be started then): that failure, with the message, was its only report, and the
// recorder is cleared of it, so that what follows shows whatever else came.
template <typename Helper> bool takeStartFailure(const Helper &helper, Recorder &recorder, QString *message)
{
    // Waits up to two minutes for the helper to leave its starting phase. When it never does, or
    // when it left it without a failure (the run is going on or already ended well), the run
    // counts as started and nothing is taken from the recorder.
    if (!QTest::qWaitFor([&] { return !helper.isStarting(); }, 120000) || !recorder.failed)
        return false;
    // A failure that came after progress or after another report belongs to the run itself, not to
    // its start.
    if (recorder.calls != 1 || recorder.ends != 1)
        return false;
    // message may be null when the caller only wants to know whether the start failed.
    if (message)
        *message = recorder.message.value_or(QString());
    // Resetting lets callers check calls == 0 afterwards for anything reported beyond the start
    // failure.
    recorder = Recorder();
    return true;
}

// One run onto a chosen output path, through GPSBabel (a small GPX in) or the Qstarz reader (a
// generated log in); both helpers live as long as the run.
struct OutputRun
{
    // Declared before both helpers, so it is built first and destroyed last: the helpers keep a
    // pointer to it for their reports.
    Recorder recorder;
    GPSBabelConversionHelper babel;
    GPSQstarzHelper reader;

    // Started, or false with the refusal in message.
    bool start(bool qstarz, const QString &input, const QString &out, QString *message)
    {
        // The Qstarz road is judged by processFormat's result alone, without takeStartFailure.
        if (qstarz) {
            reader.setDelegate(&recorder);
            reader.setFinalOutputFormat(QStringLiteral("gpx"));
            return reader.processFormat(
                GPSQstarzHelper::kInputFormat, {input}, std::nullopt, QStringLiteral("gpx"), out, message);
        }
        // processFormat is asked first; only when it agreed does takeStartFailure run, turning a
        // start that failed at once into a refusal with its message, just as a direct refusal
        // would give.
        babel.setDelegate(&recorder);
        return babel.processFormat(QStringLiteral("gpx"), {input}, std::nullopt, QStringLiteral("gpx"), out, message)
            && !takeStartFailure(babel, recorder, message);
    }
};

// Signal 0 only checks that the process exists and may be signalled; pid must be positive, since
// kill with 0 or a negative number addresses a process group instead.
bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// A missing file or text that is not a number gives 0, which processAlive treats as no process;
// "4321\n" gives 4321 after trimming.
qint64 readPid(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

// Three waypoints and one track of three timed points with elevations, so gpxPoints of it gives
// (3, 3). Used as input by many runs, and fed through a FIFO in targetChangedDuringTheRun.
const QByteArray kSmallGpx = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">
<wpt lat="48.1" lon="11.5"><name>Home</name></wpt>
<wpt lat="48.2" lon="11.6"><name>Work</name></wpt>
<wpt lat="48.3" lon="11.7"><name>Lake</name></wpt>
<trk><name>T</name><trkseg>
<trkpt lat="48.100" lon="11.500"><ele>500</ele><time>2020-01-01T10:00:00Z</time></trkpt>
<trkpt lat="48.101" lon="11.501"><ele>501</ele><time>2020-01-01T10:00:10Z</time></trkpt>
<trkpt lat="48.102" lon="11.502"><ele>502</ele><time>2020-01-01T10:00:20Z</time></trkpt>
</trkseg></trk>
</gpx>
)";

// A "write:" step of the stand-in that leaves a sound file of the output format.
QString soundOutputStep(const QString &outFormat)
{
    // The newlines are written as backslash and n inside the step text because prepareFake joins
    // steps with real newlines, one step per line; a real newline here would split the step in
    // two. A prefix match lets "kml,units=s" and "kml,units=m" count as KML, while NMEA must match
    // exactly.
    if (outFormat.startsWith(QLatin1String("kml")))
        return QStringLiteral("write:<kml><Placemark><coordinates>11.5,48.1</coordinates></Placemark></kml>\\n");
    if (outFormat == QLatin1String("nmea"))
        return QStringLiteral("write:$GPWPL,4807.038,N,01131.000,E,HOME*46\\n");
    return QStringLiteral("write:<gpx>\\n<wpt lat=\"48.1\" lon=\"11.5\"/>\\n</gpx>\\n");
}

// Whether a -F argument is the converter's own descriptor of the pipe its output goes through.
bool writesIntoPipe(const QString &path)
{
    // Anchored at both ends: "/dev/fd/7" matches, while a named file in the output folder or
    // "/dev/fd/7x" does not.
    return QRegularExpression(QStringLiteral("^/dev/fd/[0-9]+$")).match(path).hasMatch();
}

// The hidden files a run may have left in a folder.
QStringList hiddenFiles(const QString &folder)
{
    // Hidden must be asked for to list dot files at all; the filter then keeps only names starting
    // with a dot, such as a staged file a run left behind.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).filter(QRegularExpression("^\\."));
}

// Runs the system's GPSBabel alone with the arguments; its error text, or absent when it failed.
std::optional<QString> runGPSBabel(const QStringList &arguments)
{
    // Always the system's GPSBabel at a fixed path, never the bundle's, so its results do not
    // depend on the helper under test.
    QProcess gpsbabel;
    gpsbabel.start(QStringLiteral("/usr/bin/gpsbabel"), arguments);
    // A timeout, a crash or a nonzero exit all give an absent result, so QVERIFY(runGPSBabel(...))
    // fails on any of them; a success returns the error stream, which may be empty.
    if (!gpsbabel.waitForFinished(120000) || gpsbabel.exitStatus() != QProcess::NormalExit || gpsbabel.exitCode() != 0)
        return std::nullopt;
    return QString::fromLocal8Bit(gpsbabel.readAllStandardError());
}

// The waypoints and track points of a GPX file.
std::pair<int, int> gpxPoints(const QString &path)
{
    QFile file(path);
    // Counts of -1 never equal an expected count, so an unreadable file fails the comparison
    // instead of passing as empty.
    if (!file.open(QIODevice::ReadOnly))
        return {-1, -1};
    const QByteArray text = file.readAll();
    // The trailing space matches only opening tags with attributes, as GPSBabel and this file's
    // inputs write them.
    return {int(text.count("<wpt ")), int(text.count("<trkpt "))};
}

// Whether every line is one whole NMEA sentence with its checksum.
bool wholeSentences(const QByteArray &text)
{
    // A text that ends with a newline splits into a last empty piece, which is skipped; an empty
    // line anywhere else fails because it does not start with '$'.
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        if (line.isEmpty() && i == lines.size() - 1)
            continue;
        // The star must sit three from the end, leaving exactly two checksum digits, as in "…*46".
        const qsizetype star = line.lastIndexOf('*');
        if (!line.startsWith('$') || star != line.size() - 3)
            return false;
        unsigned sum = 0;
        // The checksum is the XOR of every byte between '$' and '*'. A control character, a byte
        // beyond ASCII, or another '*' or '$' inside fails the sentence, which is what awkward
        // names written unchanged would bring.
        for (qsizetype c = 1; c < star; ++c) {
            const auto u = static_cast<unsigned char>(line.at(c));
            if (u < 0x20 || u > 0x7e || u == '*' || u == '$')
                return false;
            sum ^= u;
        }
        // The two digits are read as hexadecimal; digits that are not hexadecimal read as 0 and so
        // match only a sum of 0.
        if (line.mid(star + 1).toUInt(nullptr, 16) != sum)
            return false;
    }
    return true;
}

// Waypoints whose names GPSBabel's NMEA writer breaks or that -s would replace: a description with a
// line break, names -s replaces, a name beyond ASCII, a name with a line break and one with a star.
const QByteArray kAwkwardNames = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">
<wpt lat="48.1" lon="11.5"><name>ED_X</name><desc>first line
second line</desc></wpt>
<wpt lat="48.2" lon="11.6"><name>ACHNR1</name></wpt>
<wpt lat="48.3" lon="11.7"><name>Zürich Süd</name></wpt>
<wpt lat="48.4" lon="11.8"><name>ab
cd</name></wpt>
<wpt lat="48.5" lon="11.9"><name>a*b</name></wpt>
<trk><name>T</name><trkseg>
<trkpt lat="48.100" lon="11.500"><ele>500</ele><fix>3d</fix><time>2020-01-01T10:00:00Z</time></trkpt>
<trkpt lat="48.101" lon="11.501"><ele>501</ele><fix>3d</fix><time>2020-01-01T10:00:10Z</time></trkpt>
</trkseg></trk>
</gpx>
)";

// The track point and its segment are never closed, so GPSBabel's GPX reader stops with a read
// error.
const QByteArray kBrokenGpx = "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\"><trk><trkseg><trkpt lat=\"1\" "
                              "lon=\"2\"></trk>\n";

} // namespace

// Each test function picks a converter through AppBundle::setBundlePath: the staged bundle runs
// the real GPSBabel, the fake bundle a scripted converter driven by FAKE_GPSBABEL_STEPS that
// writes its working folder and arguments to FAKE_GPSBABEL_RECORD, and the empty bundle has no
// converter at all. cleanup resets the bundle after each function. All files go below m_dir, which
// TMPDIR also points to, so the helpers' temporary folders end up there too.
class GPSBabelTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Taken from TRELVANE_BUNDLE; initTestCase stops the suite when its GPSBabel is not
    // executable.
    QString m_stagedBundle;
    // Shares share/ and Info.plist with the staged bundle through links; only its converter
    // differs.
    QString m_fakeBundle;
    // Built like the fake bundle but without libexec, so starting a converter from it fails.
    QString m_emptyBundle;
    // The serial port of the runs that start the stand-in: a pseudo-terminal of the test's own, which
    // its user may always open, never a device of the machine (a failed download looks at its port).
    int m_portMaster = -1;
    // The name below /dev/, such as "pts/3": the form a serial device name setting takes, to which
    // the helper adds "/dev/" (clearingRun expects "/dev/" + m_port).
    QString m_port;
    // Numbers record files and some output names, so that no run reuses an earlier run's file.
    int m_runs = 0;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Points the stand-in at a fresh record file and its steps; returns the record file.
    QString prepareFake(const QStringList &steps)
    {
        // Every call switches to the fake bundle, so a test that later needs the real GPSBabel has
        // to set the staged bundle again.
        AppBundle::setBundlePath(m_fakeBundle);
        // A new record file per call: one that never appears proves the converter was not started.
        const QString record = path(QStringLiteral("record-%1").arg(++m_runs));
        // Environment variables set here are inherited by the converter the helper starts next.
        qputenv("FAKE_GPSBABEL_RECORD", QFile::encodeName(record));
        qputenv("FAKE_GPSBABEL_STEPS", steps.join(QLatin1Char('\n')).toUtf8());
        return record;
    }

    // Starts the stand-in's standard run, reporting to recorder: a conversion of "in.gpx" to GPX
    // (convert), or a download from the test's serial port (download); into out.
    bool startRun(bool conversion, GPSBabelHelper *download, GPSBabelConversionHelper *convert, Recorder &recorder,
        const QString &out)
    {
        // The input name is only passed on as an argument; which converter runs comes from the
        // bundle chosen by prepareFake.
        if (conversion) {
            convert->setDelegate(&recorder);
            return convert->processFormat(
                QStringLiteral("gpx"), {QStringLiteral("in.gpx")}, std::nullopt, QStringLiteral("gpx"), out);
        }
        // Device kind 1 with the test's pseudo-terminal as serial port, and no data types, erase
        // setting or extra arguments.
        download->setDelegate(&recorder);
        return download->processProtocol(QStringLiteral("m241"), std::nullopt,
            {{GPSRunSettingsDeviceKey, 1}, {GPSRunSettingsSerialDeviceNameKey, m_port},
                {GPSRunSettingsOutPathKey, out}});
    }

    // The lines are the scripted converter's working folder first, then its arguments one per
    // line; the empty piece after the final newline is dropped, and a missing record gives an
    // empty list.
    static QStringList readRecord(const QString &record)
    {
        QFile file(record);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    // WriteOnly truncates, so an earlier file at the path is replaced; a failed open fails the
    // running test.
    void writeFile(const QString &file, const QByteArray &contents)
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(contents);
    }

    // The input of an OutputRun: a small GPX for GPSBabel, a Qstarz log for the reader.
    QString runInput(bool qstarz)
    {
        // Both inputs are written again on each call, so a test never depends on an earlier test's
        // file; the Qstarz log holds 50 generated records.
        const QString input = path(qstarz ? QStringLiteral("run-input.BIN") : QStringLiteral("small.gpx"));
        if (qstarz)
            writeBytes(input, generatedQstarzLog(50));
        else
            writeFile(input, kSmallGpx);
        return input;
    }

    // One conversion with the real GPSBabel, to its end (or to a start that failed): what the
    // delegate heard.
    Recorder convertWithGPSBabel(const QString &format, const QString &input,
        const std::optional<QStringList> &dataTypes, const QString &outFormat, const QString &out)
    {
        // Always the real GPSBabel, whatever bundle the test used before.
        AppBundle::setBundlePath(m_stagedBundle);
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QString message;
        // A refused start is recorded as a failure with "not started: " before the message, so
        // callers that check ends and failed see it in the same way as a failed run.
        if (!helper.processFormat(format, {input}, dataTypes, outFormat, out, &message)) {
            recorder.onFail(QStringLiteral("not started: ") + message);
            return recorder;
        }
        // An end that never came shows as no end.
        (void)QTest::qWaitFor([&] { return recorder.ends > 0; }, 120000);
        // The recorder is returned by value; the helper itself goes out of scope when this
        // function returns.
        return recorder;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Pointing TMPDIR into the test folder keeps the shared temporary folder, default download
        // outputs and any options file inside it.
        qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
        // The helpers' log lines are mirrored into a file of the test folder.
        SystemLog::setMirrorFilePath(path(QStringLiteral("log.txt")));
        m_stagedBundle = qEnvironmentVariable("TRELVANE_BUNDLE");
        QVERIFY(QFileInfo(m_stagedBundle + QStringLiteral("/libexec/gpsbabel/bin/gpsbabel")).isExecutable());

        // A bundle whose converter is the stand-in, and one without a converter.
        m_fakeBundle = path(QStringLiteral("FakeBundle"));
        m_emptyBundle = path(QStringLiteral("EmptyBundle"));
        // Both bundles link share/ and Info.plist to the staged bundle, so they differ from it
        // only in their converter.
        for (const QString &bundle : {m_fakeBundle, m_emptyBundle}) {
            QVERIFY(QDir().mkpath(bundle));
            QVERIFY(QFile::link(m_stagedBundle + QStringLiteral("/share"), bundle + QStringLiteral("/share")));
            QVERIFY(
                QFile::link(m_stagedBundle + QStringLiteral("/Info.plist"), bundle + QStringLiteral("/Info.plist")));
        }
        QVERIFY(QDir().mkpath(m_fakeBundle + QStringLiteral("/libexec/gpsbabel/bin")));
        // The scripted converter from TRELVANE_FAKES_DIR becomes the fake bundle's gpsbabel; the
        // empty bundle gets none.
        QVERIFY(QFile::link(qEnvironmentVariable("TRELVANE_FAKES_DIR") + QStringLiteral("/gpsbabel"),
            m_fakeBundle + QStringLiteral("/libexec/gpsbabel/bin/gpsbabel")));
        // out/ is shared by many tests; a test that checks an output's absence uses or removes its
        // own name there.
        QVERIFY(QDir().mkpath(path(QStringLiteral("out"))));
        // GPSBabel stamps its output with the time unless told otherwise.
        qputenv("GPSBABEL_FREEZE_TIME", "y");

        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and grantpt
        // and unlockpt are needed before its other side can be opened. The master stays open until
        // cleanupTestCase so the terminal exists through every test.
        m_portMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(m_portMaster >= 0);
        QVERIFY(::grantpt(m_portMaster) == 0 && ::unlockpt(m_portMaster) == 0);
        const char *port = ::ptsname(m_portMaster);
        QVERIFY(port);
        // "/dev/pts/4" becomes "pts/4"; the check below makes sure the name has that form.
        m_port = QString::fromLocal8Bit(port).mid(int(qstrlen("/dev/")));
        QVERIFY(m_port.startsWith(QLatin1String("pts/")));
    }

    void cleanupTestCase()
    {
        // Skipped when initTestCase failed before the terminal was opened.
        if (m_portMaster >= 0)
            ::close(m_portMaster);
    }

    // Runs after every test function, so the next one never inherits a bundle chosen here.
    void cleanup() { AppBundle::setBundlePath(QString()); }

    void classSide()
    {
        // The manager finds "gpsbabel" only after registration.
        registerGPSHelpers();
        const GPSHelperClass *registered = GPSHelperManager::helperClassWithName(QStringLiteral("gpsbabel"));
        QCOMPARE(registered, &GPSBabelHelper::classDescriptor());
        // The conversion helper is not registered for GPX input, so the manager hands out no class
        // for it.
        QCOMPARE(GPSConversionHelperManager::helperClassWithInputFormat(QStringLiteral("gpx")), nullptr);
        auto helper = registered->makeDownloadHelper();
        QVERIFY(qobject_cast<GPSBabelHelper *>(helper.get()));
        QVERIFY(helper->helperClass().isKindOf(GPSBabelHelper::classDescriptor()));
        // The two helper classes share no kind, so a check for the download class does not match
        // the conversion helper.
        QVERIFY(!GPSBabelConversionHelper::classDescriptor().isKindOf(GPSBabelHelper::classDescriptor()));
        // The credit names the bundle, so it follows whatever name AppBundle reports.
        QCOMPARE(registered->creditString(),
            QStringLiteral("%1 uses the open source tool GPSBabel.").arg(AppBundle::bundleName()));
    }

    // Every protocol of the data file is a device driver of the GPSBabel we ship, and a protocol
    // that starts with an erase setting has a driver that knows the erase option.
    void dataFileNamesRealDrivers()
    {
        QProcess help;
        // Runs the converter with -h; both streams are read below, since the help text may come on
        // either.
        help.start(GPSBabelHelper::converterPath(), {QStringLiteral("-h")});
        QVERIFY(help.waitForFinished(120000));
        const QString text = QString::fromUtf8(help.readAllStandardOutput() + help.readAllStandardError());
        QMap<QString, QStringList> drivers;
        QString current;
        for (const QString &line : text.split(QLatin1Char('\n'))) {
            // A driver line is a tab and the name, as "\tm241  …"; an option line is a tab and two
            // spaces before the option, as "\t  erase  …", and belongs to the driver read last. An
            // option line before any driver is dropped.
            static const QRegularExpression driver(QStringLiteral("^\\t(\\S+)\\s"));
            static const QRegularExpression option(QStringLiteral("^\\t  (\\S+)\\s"));
            if (const auto m = driver.match(line); m.hasMatch())
                current = m.captured(1);
            else if (const auto o = option.match(line); o.hasMatch() && !current.isEmpty())
                drivers[current] << o.captured(1);
        }
        const QStringList protocols = GPSBabelHelper::supportedProtocols();
        QVERIFY(protocols.contains(QStringLiteral("m241")));
        // Each supported protocol must name a driver of the help text and have preferred settings
        // and properties.
        for (const QString &protocol : protocols) {
            QVERIFY2(drivers.contains(protocol), qPrintable(protocol));
            const QVariantMap settings = GPSBabelHelper::preferredSettingsForProtocol(protocol).value();
            QVERIFY(GPSBabelHelper::propertiesForProtocol(protocol).has_value());
            // A protocol that serves both port kinds (garmin) leaves the kind to its presets.
            const QVariant device = settings.value(GPSRunSettingsDeviceKey, 0);
            QVERIFY2(device == QVariant(0) || device == QVariant(1), qPrintable(protocol));
            // An erase setting in the presets is allowed only for a driver whose help lists an
            // erase option.
            if (settings.contains(GPSRunSettingsEraseKey))
                QVERIFY2(drivers.value(protocol).contains(QStringLiteral("erase")), qPrintable(protocol));
        }
    }

    void downloadCommandLines_data()
    {
        // Each row's settings against the arguments the scripted converter records; with no output
        // path given, the output goes to a temporary file whose extension is tempExtension.
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QVariant>("addl"); // null: absent
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QStringList>("expected"); // @OUT@: the output path
        QTest::addColumn<QString>("tempExtension"); // empty: "outPath" is given

        const QString out = path(QStringLiteral("out/log.gpx"));
        // "-s" only where the output is KML.
        const QStringList head {"-p", "/dev/null", "-vs"};
        // The same with -s, used only where the output is KML.
        const QStringList headS {"-p", "/dev/null", "-vs", "-s"};
        // The download never erases: the logger is cleared by a run of its own once the output is in
        // place, and an erase option typed into the extra arguments goes there too.
        QTest::newRow("serial, erase and extra arguments")
            << "m241" << QVariant(QStringLiteral("opt=1"))
            << QVariantMap {{GPSRunSettingsDeviceKey, 1}, {GPSRunSettingsSerialDeviceNameKey, "ttyUSB0"},
                   {GPSRunSettingsEraseKey, true}, {GPSRunSettingsOutPathKey, out}}
            << head + QStringList {"-t", "-w", "-i", "m241,opt=1", "-f", "/dev/ttyUSB0", "-o", "gpx", "-F", "@OUT@"}
            << "";
        // erase, erase_only and their values are taken out of the typed arguments, leaving
        // "mtk,opt=1".
        QTest::newRow("erase typed into the extra arguments")
            << "mtk" << QVariant(QStringLiteral("erase,opt=1,erase_only=1"))
            << QVariantMap {{GPSRunSettingsDeviceKey, 1}, {GPSRunSettingsSerialDeviceNameKey, "ttyUSB0"},
                   {GPSRunSettingsOutPathKey, out}}
            << head + QStringList {"-t", "-w", "-i", "mtk,opt=1", "-f", "/dev/ttyUSB0", "-o", "gpx", "-F", "@OUT@"}
            << "";
        // Device kind 0 takes the USB name as it is ("usb:"); the serial name in the same settings
        // is ignored.
        QTest::newRow("USB logger") << "garmin" << QVariant()
                                    << QVariantMap {{GPSRunSettingsDeviceKey, 0},
                                           {GPSRunSettingsUsbDeviceNameKey, "usb:"}, {GPSRunSettingsOutPathKey, out},
                                           {GPSRunSettingsSerialDeviceNameKey, "ttyS0"}}
                                    << head
                + QStringList {"-t", "-w", "-i", "garmin", "-f", "usb:", "-o", "gpx", "-F", "@OUT@"}
                                    << "";
        // Without a device kind the USB name is used and gets "/dev/" in front; an empty extra
        // argument adds no comma, and the output format comes from the settings.
        QTest::newRow("USB serial adapter, empty extra arguments")
            << "mtk" << QVariant(QString())
            << QVariantMap {{GPSRunSettingsUsbDeviceNameKey, "ttyACM0"}, {GPSRunSettingsEraseKey, false},
                   {GPSRunSettingsOutPathKey, out}, {GPSRunSettingsOutFormatKey, "nmea"}}
            << head + QStringList {"-t", "-w", "-i", "mtk", "-f", "/dev/ttyACM0", "-o", "nmea", "-F", "@OUT@"} << "";
        // An empty list of data types counts as both kinds for a download.
        QTest::newRow("empty data types")
            << "wbt" << QVariant()
            << QVariantMap {{GPSRunSettingsDeviceKey, 1}, {GPSRunSettingsSerialDeviceNameKey, "ttyS0"},
                   {GPSRunSettingsDataTypesKey, QStringList()}, {GPSRunSettingsOutPathKey, out}}
            << head + QStringList {"-t", "-w", "-i", "wbt", "-f", "/dev/ttyS0", "-o", "gpx", "-F", "@OUT@"} << "";
        // Waypoints alone drop -t and add a filter after the input that removes tracks.
        QTest::newRow("waypoints only") << "wbt" << QVariant()
                                        << QVariantMap {{GPSRunSettingsDeviceKey, 1},
                                               {GPSRunSettingsSerialDeviceNameKey, "ttyS0"},
                                               {GPSRunSettingsDataTypesKey, QVariantList {"w"}},
                                               {GPSRunSettingsOutPathKey, out}}
                                        << head
                + QStringList {"-w", "-i", "wbt", "-f", "/dev/ttyS0", "-x", "nuketypes,tracks", "-o", "gpx", "-F",
                    "@OUT@"} << "";
        // Data types that are not a list are ignored, giving both kinds.
        QTest::newRow("data types not a list")
            << "wbt" << QVariant()
            << QVariantMap {{GPSRunSettingsDeviceKey, 1}, {GPSRunSettingsSerialDeviceNameKey, "ttyS0"},
                   {GPSRunSettingsDataTypesKey, "w"}, {GPSRunSettingsOutPathKey, out}}
            << head + QStringList {"-t", "-w", "-i", "wbt", "-f", "/dev/ttyS0", "-o", "gpx", "-F", "@OUT@"} << "";
        // No output path: the output goes to a temporary file ending in the format's name.
        QTest::newRow("default output") << "skytraq" << QVariant()
                                        << QVariantMap {{GPSRunSettingsUsbDeviceNameKey, "usb:"}}
                                        << head
                + QStringList {"-t", "-w", "-i", "skytraq", "-f", "usb:", "-o", "gpx", "-F", "@OUT@"}
                                        << "gpx";
        // The extension is the format name before its options, so "kml,units=s" gives "kml", and
        // KML brings -s.
        QTest::newRow("default output, KML")
            << "skytraq" << QVariant()
            << QVariantMap {{GPSRunSettingsUsbDeviceNameKey, "usb:"}, {GPSRunSettingsOutFormatKey, "kml,units=s"}}
            << headS + QStringList {"-t", "-w", "-i", "skytraq", "-f", "usb:", "-o", "kml,units=s", "-F", "@OUT@"}
            << "kml";
    }

    void downloadCommandLines()
    {
        QFETCH(QString, protocol);
        QFETCH(QVariant, addl);
        QFETCH(QVariantMap, settings);
        QFETCH(QStringList, expected);
        QFETCH(QString, tempExtension);

        // The output format decides which sound file the scripted converter writes, so the run
        // ends well in every row.
        const QString outFormat = settings.value(GPSRunSettingsOutFormatKey, QStringLiteral("gpx")).toString();
        const QString record = prepareFake({soundOutputStep(outFormat)});
        Recorder recorder;
        GPSBabelHelper helper;
        helper.setDelegate(&recorder);
        const std::optional<QString> addlArguments = addl.isNull() ? std::nullopt : std::optional(addl.toString());
        // The sentinel shows that a successful start leaves the message untouched.
        QString message = QStringLiteral("untouched");
        QVERIFY(helper.processProtocol(protocol, addlArguments, settings, &message));
        QCOMPARE(message, QStringLiteral("untouched"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY(!recorder.failed);

        const QStringList lines = readRecord(record);
        QVERIFY(lines.size() > 1);
        // GPSBabel writes into a pipe that the helper copies into a staged file in the output's folder;
        // the file then takes the output path.
        const QString staged = lines.last();
        QVERIFY2(writesIntoPipe(staged), qPrintable(staged));
        QVERIFY(recorder.donePath);
        const QString outPath = *recorder.donePath;
        // The staged file has taken the output's place, so no hidden file stays in the folder.
        QVERIFY(hiddenFiles(QFileInfo(outPath).path()).isEmpty());
        QVERIFY(QFileInfo(outPath).size() > 0);
        // The pipe's descriptor path differs from run to run, so the recorded one replaces @OUT@
        // before the comparison.
        expected.replace(expected.indexOf(QStringLiteral("@OUT@")), staged);
        QCOMPARE(lines.mid(1), expected);
        // The converter ran with the output's folder as its working folder.
        QCOMPARE(lines.first(), QFileInfo(outPath).path());
        if (tempExtension.isEmpty()) {
            QCOMPARE(outPath, settings.value(GPSRunSettingsOutPathKey).toString());
        } else {
            // A default output lives in the shared temporary folder, is named by the format and is
            // readable and writable by its owner only.
            QCOMPARE(QFileInfo(outPath).path(), qmr_sharedTemporaryFolder());
            QCOMPARE(QFileInfo(outPath).suffix(), tempExtension);
            struct stat st
            {
            };
            QVERIFY(::stat(QFile::encodeName(outPath).constData(), &st) == 0);
            QCOMPARE(st.st_mode & 0777, mode_t(0600));
        }
    }

    void eraseOptionsTaken_data()
    {
        QTest::addColumn<QString>("addl");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<bool>("asks");
        // Options arrive split on commas; kept is what must remain, in its order, and asks is
        // whether erasing was asked for.
        QTest::newRow("none") << "baud=9600,opt" << QStringList {"baud=9600", "opt"} << false;
        QTest::newRow("erase") << "opt=1,erase" << QStringList {"opt=1"} << true;
        // An erase option with a value is taken out and asks to erase.
        QTest::newRow("erase with a value") << "erase=1" << QStringList() << true;
        // erase=0 is taken out as well but asks for nothing.
        QTest::newRow("erase off") << "erase=0,opt" << QStringList {"opt"} << false;
        // Case and surrounding spaces are ignored, both for the option taken and for the one kept.
        QTest::newRow("erase_only, any case, spaced") << "opt, Erase_Only " << QStringList {"opt"} << true;
        // Only whole option names count: names that merely start with "erase" stay in the list.
        QTest::newRow("a name that starts so") << "erase_t,eraser=1" << QStringList {"erase_t", "eraser=1"} << false;
    }

    void eraseOptionsTaken()
    {
        QFETCH(QString, addl);
        QFETCH(QStringList, kept);
        QFETCH(bool, asks);
        QStringList options = addl.split(QLatin1Char(','));
        // takeEraseOptions edits the list in place and returns whether an erase option asked to
        // erase.
        QCOMPARE(GPSBabelHelper::takeEraseOptions(&options), asks);
        QCOMPARE(options, kept);
    }

    // How each driver of the installed GPSBabel clears without downloading; a list that could not
    // be had knows nothing, and erase alone is tried.
    void clearingOptionsPerDriver()
    {
        // The format list of the staged bundle's GPSBabel is asked; it must list something for the
        // checks below to mean anything.
        AppBundle::setBundlePath(m_stagedBundle);
        const GPSBabelFormatList &list = GPSBabelFormatList::installed();
        QVERIFY(!list.isEmpty());
        // Drivers offering erase_only get it alone; skytraq and miniHomer get erase with
        // no-output; wbt and mtk_locus get erase alone.
        const QList<std::pair<const char *, QStringList>> expected {{"m241", {"erase_only"}}, {"mtk", {"erase_only"}},
            {"dg-100", {"erase_only"}}, {"dg-200", {"erase_only"}}, {"skytraq", {"erase", "no-output"}},
            {"miniHomer", {"erase", "no-output"}}, {"wbt", {"erase"}}, {"mtk_locus", {"erase"}}};
        for (const auto &[protocol, options] : expected) {
            QString message;
            QCOMPARE(
                GPSBabelHelper::clearingOptions(QString::fromLatin1(protocol), list, &message), std::optional(options));
        }
        QString message;
        // A driver without any erase option gets no options and a message naming the driver.
        QCOMPARE(GPSBabelHelper::clearingOptions(QStringLiteral("garmin"), list, &message), std::nullopt);
        QCOMPARE(message,
            QStringLiteral(
                "The installed GPSBabel cannot clear this logger: its driver garmin takes no erase option."));
        // An empty list knows no driver, so erase alone is tried rather than refusing.
        QCOMPARE(GPSBabelHelper::clearingOptions(QStringLiteral("m241"), GPSBabelFormatList(), &message),
            std::optional(QStringList {QStringLiteral("erase")}));
    }

    // The run that clears: only after the download has ended well, once, on the same port and in the
    // same folder, with the other options, no output file and nothing kept of what it reads; its
    // failures are reported as such.
    void clearingRun_data()
    {
        // The steps are those of the clearing run alone; the download before it always writes a
        // sound GPX.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QVariant>("message"); // null: cleared
        QTest::newRow("cleared") << QStringList {"out:1\\n"} << QVariant();
        // Exit status 1 with text: the text becomes the clearing's failure message.
        QTest::newRow("failed") << QStringList {"err:no answer\\n", "exit:1"}
                                << QVariant(QStringLiteral("no answer\n"));
        // No exit step is given; the warning about an unknown option alone fails the clearing,
        // with a lead line before GPSBabel's own words.
        QTest::newRow("unknown option") << QStringList {"err:'erase' is an unknown option to wbt.\\n"}
                                        << QVariant(QStringLiteral(
                                               "The installed GPSBabel does not take an option of this run.\n'erase' "
                                               "is an unknown option to wbt.\n"));
    }

    void clearingRun()
    {
        QFETCH(QStringList, steps);
        QFETCH(QVariant, message);
        // Removing the old output makes the size checks below see this run's file only.
        const QString out = path(QStringLiteral("out/cleared.gpx"));
        QFile::remove(out);
        prepareFake({soundOutputStep(QStringLiteral("gpx"))});
        // The size of the last file synced: the output's, whole, before the download is reported,
        // and so before anyone may start the clearing run.
        qint64 syncedSize = -1;
        // Records the size of each file synced; the last one is compared with the final output,
        // proving the output was synced whole before the download was reported.
        FileStaging::setSyncObserver([&syncedSize](int fd) {
            struct stat st
            {
            };
            syncedSize = ::fstat(fd, &st) == 0 ? qint64(st.st_size) : -2;
        });
        // The guard removes the observer even when a check fails and the function returns early.
        const auto noObserver = qScopeGuard([] { FileStaging::setSyncObserver(nullptr); });
        Recorder recorder;
        GPSBabelHelper helper;
        helper.setDelegate(&recorder);
        // A helper that has run nothing has nothing to clear.
        QVERIFY(!helper.clearsLoggerLater());
        QVERIFY(helper.processProtocol(QStringLiteral("wbt"), QStringLiteral("opt=1"),
            {{GPSRunSettingsDeviceKey, 1}, {GPSRunSettingsSerialDeviceNameKey, m_port}, {GPSRunSettingsEraseKey, true},
                {GPSRunSettingsDataTypesKey, QStringList {"t"}}, {GPSRunSettingsOutPathKey, out}}));
        // The erase setting makes the helper promise a clearing run once the download has ended.
        QVERIFY(helper.clearsLoggerLater());
        QString refusal;
        // Asked too early the clearing is refused with "Invalid arguments", and no clearing run is
        // started.
        QVERIFY(!helper.clearLogger(&refusal)); // the download is still going
        QCOMPARE(refusal, QStringLiteral("Invalid arguments"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY(!recorder.failed);
        QCOMPARE(recorder.clears, 0);
        QVERIFY(QFileInfo(out).size() > 0);
        // The synced size equals the output's final size, so the whole file was synced.
        QCOMPARE(syncedSize, QFileInfo(out).size());

        // A new record and new steps serve the clearing run alone, so the record holds only its
        // command line.
        const QString record = prepareFake(steps);
        // The first call starts the clearing and takes back the promise, so the second call is
        // refused.
        QVERIFY(helper.clearLogger());
        QVERIFY(!helper.clearsLoggerLater());
        QVERIFY(!helper.clearLogger()); // once
        QTRY_COMPARE_WITH_TIMEOUT(recorder.clears, 1, 120000);
        QCOMPARE(recorder.ends, 1);
        // clearFailed must match whether the row expects a failure message.
        QCOMPARE(recorder.clearFailed, !message.isNull());
        if (!message.isNull())
            QCOMPARE(recorder.clearMessage, std::optional(message.toString()));
        // The clearing runs in the same folder on the same port: -t stays from the data types,
        // erase goes in before the other typed option, and a filter removes every kind of data,
        // with no -o or -F.
        QCOMPARE(readRecord(record),
            (QStringList {path(QStringLiteral("out")), "-p", "/dev/null", "-vs", "-t", "-i", "wbt,erase,opt=1", "-f",
                QStringLiteral("/dev/") + m_port, "-x", "nuketypes,waypoints,tracks,routes"}));
        // A clearing that ended cannot be asked again; the short wait shows that no second
        // clearing report comes and the output is still there.
        QVERIFY(!helper.clearLogger());
        QTest::qWait(50);
        QCOMPARE(recorder.clears, 1);
        QVERIFY(QFileInfo(out).size() > 0);
    }

    // A download that wrote no point says whether its data types left kinds out: the logger is not
    // read again to tell what it held.
    void downloadWithoutPointsOfTheChosenTypes()
    {
        for (const QStringList &letters : {QStringList {"w"}, QStringList {"t", "w"}}) {
            // An empty GPX: the run ends with status 0 but holds no point.
            prepareFake({"write:<?xml version=\"1.0\"?>\\n<gpx version=\"1.0\">\\n</gpx>\\n"});
            Recorder recorder;
            GPSBabelHelper helper;
            helper.setDelegate(&recorder);
            QVERIFY(helper.processProtocol(QStringLiteral("m241"), std::nullopt,
                {{GPSRunSettingsDeviceKey, 1}, {GPSRunSettingsSerialDeviceNameKey, m_port},
                    {GPSRunSettingsDataTypesKey, letters},
                    {GPSRunSettingsOutPathKey, path(QStringLiteral("out/empty-download.gpx"))}}));
            QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
            QVERIFY(recorder.failed);
            // One letter means the chosen data types left something out; both letters mean the
            // logger held nothing.
            QCOMPARE(recorder.message,
                std::optional<QString>(letters.size() == 1
                        ? QStringLiteral("No GPS data of the chosen data types was found in the downloaded log.")
                        : QStringLiteral("No GPS data was found in the input files.")));
        }
    }

    // A helper whose download failed, or that was not asked to clear, clears nothing.
    void clearingRefused()
    {
        for (const bool erase : {true, false}) {
            // With erase the download fails (exit 1); without it the download succeeds but was
            // never asked to clear.
            const QString record = prepareFake({erase ? "exit:1" : soundOutputStep(QStringLiteral("gpx"))});
            Recorder recorder;
            GPSBabelHelper helper;
            helper.setDelegate(&recorder);
            QVERIFY(helper.processProtocol(QStringLiteral("m241"), std::nullopt,
                {{GPSRunSettingsDeviceKey, 1}, {GPSRunSettingsSerialDeviceNameKey, m_port},
                    {GPSRunSettingsEraseKey, erase}, {GPSRunSettingsOutPathKey, path(QStringLiteral("out/r.gpx"))}}));
            QCOMPARE(helper.clearsLoggerLater(), erase);
            QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
            QCOMPARE(recorder.failed, erase);
            // The record is removed first, so a record file that reappears would show a clearing
            // run.
            QFile::remove(record);
            QVERIFY(!helper.clearLogger());
            QTest::qWait(50);
            QVERIFY(!QFileInfo::exists(record));
            QCOMPARE(recorder.clears, 0);
        }
    }

    void refusedPortKinds_data()
    {
        QTest::addColumn<QVariant>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("Wi-Fi") << QVariant(2) << "Unsupported device type: 2";
        QTest::newRow("unknown") << QVariant(7) << "Unsupported device type: 7";
        QTest::newRow("negative") << QVariant(-1) << "Unsupported device type: -1";
    }

    void refusedPortKinds()
    {
        QFETCH(QVariant, kind);
        QFETCH(QString, message);
        const QString record = prepareFake({});
        Recorder recorder;
        GPSBabelHelper helper;
        helper.setDelegate(&recorder);
        QString text;
        // The device kind is checked before anything starts, and the message names it.
        QVERIFY(!helper.processProtocol(QStringLiteral("m241"), std::nullopt,
            {{GPSRunSettingsDeviceKey, kind}, {GPSRunSettingsSerialDeviceNameKey, "ttyS0"},
                {GPSRunSettingsOutPathKey, path(QStringLiteral("out/x.gpx"))}},
            &text));
        QCOMPARE(text, message);
        // Refused in the same way without a message pointer.
        QVERIFY(!helper.processProtocol(QStringLiteral("m241"), std::nullopt, {{GPSRunSettingsDeviceKey, kind}}));
        QTest::qWait(100);
        // No record file and no callback: nothing was started.
        QVERIFY(!QFileInfo::exists(record));
        QCOMPARE(recorder.calls, 0);
    }

    void conversionCommandLines_data()
    {
        QTest::addColumn<QVariant>("dataTypes"); // null: absent
        QTest::addColumn<QStringList>("typeOptions");
        QTest::addColumn<QStringList>("filter"); // after the inputs
        // Without a list both kinds are read.
        QTest::newRow("no list") << QVariant() << QStringList {"-t", "-w"} << QStringList();
        // An empty list gives neither -t nor -w, unlike a download, where an empty list gives
        // both.
        QTest::newRow("empty list") << QVariant(QStringList()) << QStringList() << QStringList();
        // A single kind brings a filter after the inputs that removes the other kind.
        QTest::newRow("waypoints") << QVariant(QStringList {"w"}) << QStringList {"-w"}
                                   << QStringList {"-x", "nuketypes,tracks"};
        QTest::newRow("tracks") << QVariant(QStringList {"t"}) << QStringList {"-t"}
                                << QStringList {"-x", "nuketypes,waypoints"};
        // Both kinds keep the list's order and need no filter.
        QTest::newRow("order kept") << QVariant(QStringList {"w", "t"}) << QStringList {"-w", "-t"} << QStringList();
    }

    void conversionCommandLines()
    {
        QFETCH(QVariant, dataTypes);
        QFETCH(QStringList, typeOptions);
        QFETCH(QStringList, filter);
        // KML output, so -s is expected and the scripted converter writes a sound KML file.
        const QString record = prepareFake({soundOutputStep(QStringLiteral("kml"))});
        const QString out = path(QStringLiteral("out/x.kml"));
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        const auto types = dataTypes.isNull() ? std::nullopt : std::optional(dataTypes.toStringList());
        // Two relative input names, which the helper must make absolute.
        QVERIFY(helper.processFormat(QStringLiteral("unicsv"), {QStringLiteral("a.csv"), QStringLiteral("b.csv")},
            types, QStringLiteral("kml,units=m"), out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QCOMPARE(recorder.donePath, std::optional(out));
        // GPSBabel runs in the output's folder: relative inputs are given as absolute paths.
        QStringList expected = QStringList {"-p", "/dev/null", "-vs", "-s"} + typeOptions
            + QStringList {"-i", "unicsv", "-f", QFileInfo("a.csv").absoluteFilePath(), "-f",
                QFileInfo("b.csv").absoluteFilePath()}
            + filter + QStringList {"-o", "kml,units=m", "-F", "@OUT@"};
        // The last recorded argument is the pipe's descriptor path, which stands in expected for
        // @OUT@.
        const QStringList lines = readRecord(record);
        QVERIFY2(writesIntoPipe(lines.last()), qPrintable(lines.last()));
        expected.replace(expected.indexOf(QStringLiteral("@OUT@")), lines.last());
        // The converter ran in the output's folder.
        QCOMPARE(lines.value(0), path(QStringLiteral("out")));
        QCOMPARE(lines.mid(1), expected);
    }

    // A converter that prints no progress while it reads (GPSBabel reading GPX): the helper reports
    // how far it has read its inputs, the files before the open one counted whole, and the end.
    void conversionProgressFromTheReadPosition()
    {
        const QString first = path(QStringLiteral("first.gpx"));
        const QString second = path(QStringLiteral("second.gpx"));
        // 30000 and 10000 bytes: 40000 bytes of input in all.
        writeFile(first, QByteArray(30000, ' '));
        writeFile(second, QByteArray(10000, ' '));
        QStringList steps;
        // Three reads of 10000 bytes each, with pauses long enough for the helper to look at the
        // read position between them.
        for (int i = 0; i < 3; ++i)
            steps << QStringLiteral("read:10000") << QStringLiteral("pause:0.6");
        steps << soundOutputStep(QStringLiteral("kml"));
        prepareFake(steps);
        const QString out = path(QStringLiteral("out/read.kml"));
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QVERIFY(helper.processFormat(
            QStringLiteral("gpx"), {first, second}, std::nullopt, QStringLiteral("kml,units=m"), out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QCOMPARE(recorder.donePath, std::optional(out));
        // 10, 20 and 30 of 40 thousand bytes while the first file is open (a look before the first
        // read may see 0), within the reading share.
        const double share = GPSBabelConversionHelper::kReadShare;
        Values moved = recorder.progress;
        // Zeros are dropped, since a look before the first read may report 0.
        moved.removeAll(0.0);
        // 10000 of 40000 bytes is 0.25 of the share, then 0.5 and 0.75; the three reads cover the
        // first file only.
        QCOMPARE(moved, (Values {0.25 * share, 0.5 * share, 0.75 * share}));
        // Strictly rising, so no value is reported twice.
        for (int i = 1; i < recorder.progress.size(); ++i)
            QVERIFY(recorder.progress[i] > recorder.progress[i - 1]);
        // Reading never claims more than its share.
        QVERIFY(recorder.progress.last() <= share);
    }

    // A list far longer than the system lets a command line be reaches GPSBabel through an options
    // file: every file's point comes out, in the list's order, odd names included; a name that file
    // cannot hold is refused before the run.
    void longInputListConverts()
    {
        AppBundle::setBundlePath(m_stagedBundle);
        // A folder with a space and letters beyond ASCII in its name, as a further check on how
        // paths are passed.
        const QString folder = path(QStringLiteral("long list/é ü"));
        QVERIFY(QDir().mkpath(folder));
        // Forty thousand files go in one call, not one by one at the suite's end.
        const auto removeFolder = qScopeGuard([this] {
            std::error_code ignored;
            std::filesystem::remove_all(QFile::encodeName(path(QStringLiteral("long list"))).toStdString(), ignored);
        });
        // The first four files get these names; every other file is "point-N.gpx".
        const QStringList oddNames {QStringLiteral("-lead.gpx"), QStringLiteral("two  spaces .gpx"),
            QStringLiteral("tab\there.gpx"), QStringLiteral("back\\slash #'$(x).gpx")};
        constexpr int kFiles = 40000;
        QStringList files;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < kFiles; ++i) {
            const QString name = i < oddNames.size() ? oddNames.at(i) : QStringLiteral("point-%1.gpx").arg(i);
            const QString file = folder + QLatin1Char('/') + name;
            // Each file holds one track point whose longitude is N × 0.001 with three decimals, so
            // file 1234 holds lon "1.234".
            writeFile(file,
                "<gpx version=\"1.1\" creator=\"t\"><trk><trkseg><trkpt lat=\"10\" lon=\""
                    + QByteArray::number(i * 0.001, 'f', 3) + "\"/></trkseg></trk></gpx>\n");
            files << file;
        }
        qint64 length = 0;
        for (const QString &file : std::as_const(files))
            length += file.toUtf8().size() + 4;
        QVERIFY(length > 2 * 1024 * 1024);
        const QString out = path(QStringLiteral("out/long.gpx"));
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QString message;
        QVERIFY2(helper.processFormat(QStringLiteral("gpx"), files, std::nullopt, QStringLiteral("gpx"), out, &message),
            qPrintable(message));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QCOMPARE(recorder.donePath, std::optional(out));
        // The timing is only logged, never checked.
        qInfo("%d files, %lld bytes of paths, converted in %lld ms", kFiles, length, clock.elapsed());
        QFile result(out);
        QVERIFY(result.open(QIODevice::ReadOnly));
        const QByteArray text = result.readAll();
        int found = 0;
        // The N-th track point found must carry longitude N × 0.001, so the output keeps the
        // list's order; QCOMPARE on doubles allows for the rounding of the product.
        for (qsizetype at = text.indexOf("<trkpt"); at >= 0; at = text.indexOf("<trkpt", at + 1)) {
            const qsizetype lon = text.indexOf("lon=\"", at) + 5;
            QCOMPARE(text.mid(lon, text.indexOf('"', lon) - lon).toDouble(), found * 0.001);
            ++found;
        }
        // Every file's point came out.
        QCOMPARE(found, kFiles);
        // No options file is left behind.
        const QDir temporary(qmr_sharedTemporaryFolder());
        for (const QString &entry : temporary.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            QVERIFY2(
                !QFileInfo::exists(temporary.filePath(entry + QStringLiteral("/options.gpsbabel"))), qPrintable(entry));

        // A name with double quotes, which the options file cannot hold.
        const QString quoted = folder + QStringLiteral("/say \"hi\".gpx");
        writeFile(quoted, "<gpx version=\"1.1\" creator=\"t\"></gpx>\n");
        GPSBabelConversionHelper refused;
        Recorder refusal;
        refused.setDelegate(&refusal);
        // The refusal may come at once or as a start failure; either way its message must name the
        // file.
        QVERIFY(!refused.processFormat(QStringLiteral("gpx"), files + QStringList {quoted}, std::nullopt,
                    QStringLiteral("gpx"), out, &message)
            || takeStartFailure(refused, refusal, &message));
        QVERIFY2(message.contains(quoted), qPrintable(message));
    }

    void conversionRefusesMissingArguments_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("outFormat");
        QTest::addColumn<QString>("outPath");
        const QString out = path(QStringLiteral("out/y.gpx"));
        QTest::newRow("format") << "" << QStringList {"a.gpx"} << "gpx" << out;
        QTest::newRow("files") << "gpx" << QStringList() << "gpx" << out;
        QTest::newRow("output format") << "gpx" << QStringList {"a.gpx"} << "" << out;
        QTest::newRow("output path") << "gpx" << QStringList {"a.gpx"} << "gpx"
                                     << "";
    }

    void conversionRefusesMissingArguments()
    {
        QFETCH(QString, format);
        QFETCH(QStringList, files);
        QFETCH(QString, outFormat);
        QFETCH(QString, outPath);
        // The record file never appears, since the converter must not run.
        const QString record = prepareFake({});
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QString message;
        // Each row leaves one argument empty; all are refused the same way, before anything
        // starts.
        QVERIFY(!helper.processFormat(format, files, std::nullopt, outFormat, outPath, &message));
        QCOMPARE(message, QStringLiteral("Invalid arguments"));
        QTest::qWait(50);
        QVERIFY(!QFileInfo::exists(record));
        QCOMPARE(recorder.calls, 0);
    }

    void downloadProgress_data()
    {
        QTest::addColumn<QString>("piece");
        QTest::addColumn<double>("expected"); // -1: no progress
        // A progress item is a backspace, "Reading", a hex address and a percentage: 57 gives
        // 0.57.
        QTest::newRow("reading 57") << "\bReading 0x001000  57 %" << 0.57;
        QTest::newRow("reading 100 within more text") << "x\bReading 0x0fffff 100 % y" << 1.0;
        QTest::newRow("reading 5") << "\bReading 0x000010   5 %" << 0.05;
        // 0 percent is no progress.
        QTest::newRow("reading 0") << "\bReading 0x000000   0 %" << -1.0;
        // Without the backspace the text is no progress item.
        QTest::newRow("no backspace") << "Reading 0x001000  57 %" << -1.0;
        QTest::newRow("no percent sign") << "\bReading 0x001000  57" << -1.0;
        // The percent must follow "Reading", not come before it.
        QTest::newRow("percent before reading") << "50 %\bReading" << -1.0;
        // Of several items in one piece, the last counts: 20 gives 0.2.
        QTest::newRow("last of several") << "\bReading 0x001000  10 %\b\b\bReading 0x002000  20 %" << 0.2;
        QTest::newRow("plain error") << "mtk: Can't open port" << -1.0;
    }

    // The driver's progress on the error stream of a download.
    void downloadProgress()
    {
        QFETCH(QString, piece);
        QFETCH(double, expected);
        // An absent result is mapped to -1, the table's value for no progress.
        QCOMPARE(GPSBabelHelper::progressFromError(piece).value_or(-1.0), expected);
    }

    // The "-vs" records on the output of every GPSBabel run, download and conversion alike.
    void outputProgress_data()
    {
        QTest::addColumn<Pieces>("pieces");
        QTest::addColumn<Values>("expected");
        // The first number of a record is the percentage: "7/1/100" gives 0.07.
        QTest::newRow("one record") << Pieces {"7/1/100\r"} << Values {0.07};
        QTest::newRow("download record") << Pieces {"42/100/200\r"} << Values {0.42};
        QTest::newRow("white space before the number") << Pieces {"  7/1/100\r"} << Values {0.07};
        // A number alone is a record too, and 0 is reported as 0.0.
        QTest::newRow("number alone") << Pieces {"100\r", "0\r"} << Values {1.0, 0.0};
        // A number too large to hold is clamped to 1.
        QTest::newRow("huge number") << Pieces {"99999999999999999999999\r"} << Values {1.0};
        // Only the last whole record of a piece is reported: 2 gives 0.02.
        QTest::newRow("last of several") << Pieces {"0/1/3000\r1/30/3000\r2/60/3000\r"} << Values {0.02};
        // "99/29" waits in pending until "78/3000\r" completes it, giving 0.99.
        QTest::newRow("record split between pieces")
            << Pieces {"98/2950/3000\r99/29", "78/3000\r"} << Values {0.98, 0.99};
        // A piece holding only line ends reports nothing.
        QTest::newRow("closing piece without a number") << Pieces {"100/3/3\r", "\r\n"} << Values {1.0};
        QTest::newRow("last record and close in one piece") << Pieces {"100/1/1\r\r\n"} << Values {1.0};
        QTest::newRow("text") << Pieces {"abc\r", "abc"} << Values {};
        // Values beyond 0 to 100 percent are clamped: 250 gives 1.0 and -3 gives 0.0.
        QTest::newRow("out of range") << Pieces {"250/1/1\r", "-3/1/1\r"} << Values {1.0, 0.0};
        // A record is only reported once its carriage return has arrived.
        QTest::newRow("unfinished record only") << Pieces {"42/1/100"} << Values {};
    }

    void outputProgress()
    {
        QFETCH(Pieces, pieces);
        QFETCH(Values, expected);
        // pending carries an unfinished record from one piece to the next, as one stream's parser
        // would.
        QString pending;
        Values reported;
        for (const QString &piece : pieces) {
            if (const auto value = GPSBabelCommand::progressFromOutput(pending, piece))
                reported << *value;
        }
        QCOMPARE(reported, expected);
    }

    // Whole runs against the stand-in: progress and error text from pieces that arrive apart, and
    // the end judged by the exit status.
    void runEnds_data()
    {
        QTest::addColumn<bool>("conversion");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<Values>("progress");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QVariant>("message"); // null: absent

        // Output progress at 42 %, then error text "foo", a progress item at 57 %, and "bar", each
        // in its own read, then exit status 1.
        const QStringList mixed {"out:42/1/100\\r", "pause:0.05", "err:foo", "pause:0.05",
            "err:\\bReading 0x001000  57 %", "pause:0.05", "err:bar", "exit:1"};
        // The progress item is cut out of the error text, leaving "foobar".
        QTest::newRow("download: progress, error text, failure")
            << false << mixed << Values {0.42, 0.57} << true << QVariant(QStringLiteral("foobar"));
        // A 0 % item is no progress, so it stays in the error text.
        QTest::newRow("download: device at 0 percent is error text")
            << false << QStringList {"err:\\bReading 0x000000   0 %", "exit:2"} << Values {} << true
            << QVariant(QStringLiteral("\bReading 0x000000   0 %"));
        // One read may bring the last progress items and the reason GPSBabel stopped.
        QTest::newRow("download: progress and the reason in one read")
            << false
            << QStringList {"err:\\b\\b\\bReading 0x0fe000  98 %\\b\\b\\bReading 0x0ff000  99 %mtk_read(): Read error "
                            "(5)\\n",
                   "exit:1"}
            << Values {0.99} << true << QVariant(QStringLiteral("mtk_read(): Read error (5)\n"));
        // The item is cut out between the two texts, but the newlines around it stay.
        QTest::newRow("download: text on both sides of a progress item")
            << false << QStringList {"err:before\\n\\bReading 0x001000  57 %\\nafter\\n", "exit:1"} << Values {0.57}
            << true << QVariant(QStringLiteral("before\n\nafter\n"));
        // A failure without any error text reports no message.
        QTest::newRow("download: failure without text")
            << false << QStringList {"exit:1"} << Values {} << true << QVariant();
        // A signal that this process did not send is named before the tool's text.
        QTest::newRow("download: killed")
            << false << QStringList {"err:x", "signal:KILL"} << Values {} << true
            << QVariant(QStringLiteral("GPSBabel stopped unexpectedly: signal SIGKILL (Killed).\nx"));
        // The step that writes a sound GPX, shared by the rows that must succeed.
        const QString sound = soundOutputStep(QStringLiteral("gpx"));
        // A warning on the error stream does not fail a run whose output is sound.
        QTest::newRow("download: success with error text")
            << false << QStringList {"out:100\\r", "err:warning", sound} << Values {1.0} << false << QVariant();
        // Status 0 is not enough: the file must be complete and hold a point.
        QTest::newRow("download: nothing written")
            << false << QStringList {"out:100\\r"} << Values {1.0} << true
            << QVariant(QStringLiteral("The output file could not be written completely."));
        // An output that stops in the middle of an element is not complete; the tool's own text
        // follows the message.
        QTest::newRow("download: cut off, with the tool's text")
            << false << QStringList {"err:warn", "write:<gpx>\\n<wpt lat=\"1\" lon=\"2\"/>\\n<wp"} << Values {} << true
            << QVariant(QStringLiteral("The output file could not be written completely.\nwarn"));
        // A complete GPX without any point fails the conversion.
        QTest::newRow("conversion: no points")
            << true << QStringList {"write:<?xml version=\"1.0\"?>\\n<gpx version=\"1.0\">\\n</gpx>\\n"} << Values {}
            << true << QVariant(QStringLiteral("No GPS data was found in the input files."));
        // A conversion keeps a download's progress item as error text, joined with the next piece.
        QTest::newRow("conversion: every error piece collected")
            << true
            << QStringList {"out:50/1/2\\r", "pause:0.05", "err:\\bReading 0x001000  57 %", "pause:0.05", "err:bar",
                   "exit:1"}
            << Values {0.5} << true << QVariant(QStringLiteral("\bReading 0x001000  57 %bar"));
        // The closing "\r\n" reports nothing, so only 0.5 and 1.0 arrive.
        QTest::newRow("conversion: success")
            << true << QStringList {"out:50/1/2\\r", "pause:0.05", "out:100/2/2\\r", "pause:0.05", "out:\\r\\n", sound}
            << Values {0.5, 1.0} << false << QVariant();
        QTest::newRow("conversion: killed")
            << true << QStringList {"signal:TERM"} << Values {} << true
            << QVariant(QStringLiteral("GPSBabel stopped unexpectedly: signal SIGTERM (Terminated)."));
        QTest::newRow("conversion: crashed")
            << true << QStringList {"out:50/1/2\\r", "signal:SEGV"} << Values {0.5} << true
            << QVariant(QStringLiteral("GPSBabel stopped unexpectedly: signal SIGSEGV (Segmentation fault)."));
    }

    void runEnds()
    {
        QFETCH(bool, conversion);
        QFETCH(QStringList, steps);
        QFETCH(Values, progress);
        QFETCH(bool, failed);
        QFETCH(QVariant, message);

        prepareFake(steps);
        const QString out = path(QStringLiteral("out/run.gpx"));
        Recorder recorder;
        GPSBabelHelper download;
        GPSBabelConversionHelper convert;
        // The same stand-alone start serves both helper kinds; the row chooses which.
        QVERIFY(startRun(conversion, &download, &convert, recorder, out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QCOMPARE(recorder.progress, progress);
        QCOMPARE(recorder.failed, failed);
        if (failed)
            QCOMPARE(recorder.message, message.isNull() ? std::nullopt : std::optional(message.toString()));
        else
            QCOMPARE(recorder.donePath, std::optional(out));
        // A short wait after the end shows that no second end follows.
        QTest::qWait(50);
        QCOMPARE(recorder.ends, 1);
    }

    // A tool that floods its error stream: the message keeps its start and its end, where the
    // reason stands, and stays small.
    void floodedErrorText_data()
    {
        QTest::addColumn<bool>("conversion");
        QTest::newRow("download") << false;
        QTest::newRow("conversion") << true;
    }

    void floodedErrorText()
    {
        QFETCH(bool, conversion);
        // A first line, an error flood of 4 000 000 bytes, then the reason, and exit status 1.
        prepareFake({"err:first line\\n", "errflood:4000000", "err:\\nfatal: the reason\\n", "exit:1"});
        const QString out = path(QStringLiteral("out/flood.gpx"));
        Recorder recorder;
        GPSBabelHelper download;
        GPSBabelConversionHelper convert;
        QVERIFY(startRun(conversion, &download, &convert, recorder, out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY(recorder.failed);
        const QString message = recorder.message.value_or(QString());
        // At most the limit plus a few characters, however large the flood.
        QVERIFY2(message.size() <= GPSToolErrorText::kLimit + 8, qPrintable(QString::number(message.size())));
        QVERIFY(message.startsWith(QStringLiteral("first line\nxxx")));
        // The cut is marked by a line holding only "…" between the kept start and end.
        QVERIFY(message.contains(QStringLiteral("x\n…\nxxx")));
        QVERIFY(message.endsWith(QStringLiteral("xxx\nfatal: the reason\n")));
    }

    // The end of the run is the converter's end: a child it left running with the pipe open does
    // not hold the report back, and what the converter wrote is all there.
    void childHoldingThePipeDoesNotDelayTheEnd()
    {
        // A sound GPX, then a child process left behind with the pipe still open.
        const QString record = prepareFake({soundOutputStep(QStringLiteral("gpx")), "child:600"});
        const QString out = path(QStringLiteral("out/held.gpx"));
        Recorder recorder;
        GPSBabelConversionHelper helper;
        QVERIFY(startRun(true, nullptr, &helper, recorder, out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        // The end came while the child still holds the pipe.
        const qint64 child = readPid(record + QStringLiteral(".child"));
        QVERIFY(child > 0);
        // Whether the child lives is read before it is killed, so the child is killed whichever
        // way the check goes.
        const bool childAlive = ::kill(pid_t(child), 0) == 0;
        ::kill(pid_t(child), SIGKILL);
        QVERIFY(childAlive);
        QVERIFY2(!recorder.failed, qPrintable(recorder.message.value_or(QString())));
        QFile written(out);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // The output is complete although the child still held the pipe when the end came.
        QVERIFY(written.readAll().contains("<wpt"));
    }

    void cancelLeavesNothing_data()
    {
        QTest::addColumn<bool>("conversion");
        QTest::addColumn<bool>("drop"); // the helper goes without a cancel
        QTest::newRow("download") << false << false;
        QTest::newRow("conversion") << true << false;
        QTest::newRow("download dropped") << false << true;
        QTest::newRow("conversion dropped") << true << true;
    }

    // Cancelling, or dropping the helper, stops the whole tool tree and leaves no file behind.
    void cancelLeavesNothing()
    {
        QFETCH(bool, conversion);
        QFETCH(bool, drop);
        // 10 % progress, a child, then a later 20 % and error text that must never be reported,
        // and a long pause that a cancel must cut short.
        const QString record
            = prepareFake({"out:10/1/10\\r", "child:30", "pause:0.3", "out:20/2/10\\r", "err:late", "pause:30"});
        const QString out = path(QStringLiteral("out/cancel.gpx"));
        Recorder recorder;
        auto download = std::make_unique<GPSBabelHelper>();
        auto convert = std::make_unique<GPSBabelConversionHelper>();
        QVERIFY(startRun(conversion, download.get(), convert.get(), recorder, out));
        // Waits for the first report, the 10 % progress.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.calls, 1, 120000);
        const QString staged = readRecord(record).last();
        QVERIFY2(writesIntoPipe(staged), qPrintable(staged));
        // The fake writes each id into place by a rename, but read them only once they hold a number.
        QTRY_VERIFY(readPid(record + QStringLiteral(".child")) > 0);
        const qint64 pid = readPid(record + QStringLiteral(".pid"));
        const qint64 child = readPid(record + QStringLiteral(".child"));
        QVERIFY(processAlive(pid) && processAlive(child));

        // Moving the helper into a unique_ptr<QObject> and resetting it destroys the helper
        // without any cancel call.
        if (drop)
            (conversion ? std::unique_ptr<QObject>(std::move(convert)) : std::unique_ptr<QObject>(std::move(download)))
                .reset();
        else if (conversion)
            convert->cancel();
        else
            download->cancel();
        // Checked at once after the cancel or drop, before any event runs: the staged file is
        // already gone.
        QVERIFY(hiddenFiles(path(QStringLiteral("out"))).isEmpty());
        // Both the converter and its child end.
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid) && !processAlive(child), 120000);
        // The wait gives any late report time to arrive; none may.
        QTest::qWait(400);
        QCOMPARE(recorder.calls, 1);
        // Only the 10 % progress came; the later 20 % was never reported.
        QCOMPARE(recorder.progress, Values {0.1});
        QVERIFY(!QFileInfo::exists(out));
        QVERIFY(hiddenFiles(path(QStringLiteral("out"))).isEmpty());
    }

    // A text file that GPSBabel reads as NMEA without a sentence: it exits 0, and the run fails
    // without touching the file that is already at the output path.
    // The installed GPSBabel's own list: the formats Debian's 1.8 lacks, the drivers that take no
    // erase option, and names compared without regard to case.
    void formatListOfTheInstalledGPSBabel()
    {
        AppBundle::setBundlePath(m_stagedBundle);
        QElapsedTimer clock;
        clock.start();
        // The first ask runs the converter; its time is only logged.
        const GPSBabelFormatList &list = GPSBabelFormatList::installed();
        qInfo("format list asked in %lld ms", clock.elapsed());
        QVERIFY(!list.isEmpty());
        // Names are found in any case: "IBLUE757" as well as "iBlue747".
        for (const char *readable : {"gpx", "kml", "nmea", "unicsv", "iBlue747", "IBLUE757", "itracku-bin", "v900"})
            QVERIFY2(list.canRead(QString::fromLatin1(readable)), readable);
        for (const char *missing : {"alantrl", "gopal", "naviguide", "stmsdf"})
            QVERIFY2(!list.canRead(QString::fromLatin1(missing)), missing);
        for (const char *noErase : {"garmin", "navilink", "magellan"})
            QVERIFY2(!list.takesOption(QString::fromLatin1(noErase), QStringLiteral("erase")), noErase);
        for (const char *erases : {"m241", "mtk", "dg-100", "dg-200", "skytraq", "miniHomer", "wbt"})
            QVERIFY2(list.takesOption(QString::fromLatin1(erases), QStringLiteral("erase")), erases);
        // The NMEA writer writes tracks and waypoints only.
        QCOMPARE(list.writtenKinds(QStringLiteral("nmea")), GPSBabelFormatList::Tracks | GPSBabelFormatList::Waypoints);
        QVERIFY(!list.canRead(QStringLiteral("no-such-format")));
        // Asked once for the run.
        QCOMPARE(&GPSBabelFormatList::installed(), &list);
        QCOMPARE(GPSBabelFormatList::installedIfReady(), &list);

        int readable = 0;
        // qstarz-bin counts as readable without GPSBabel, since the app's own reader takes it.
        for (const TrackFileFormat &format : TrackFileFormat::trackFileFormats())
            readable += format.format() == QLatin1String("qstarz-bin") || list.canRead(format.format());
        qInfo("%d of the %lld track-file formats are readable here", readable,
            qlonglong(TrackFileFormat::trackFileFormats().size()));
        // All but four of the track-file formats are readable.
        QCOMPARE(readable, int(TrackFileFormat::trackFileFormats().size()) - 4);

        // A converter that lists nothing, or none at all: a list that refuses nothing.
        QVERIFY(GPSBabelFormatList::ask(m_emptyBundle + QStringLiteral("/libexec/gpsbabel/bin/gpsbabel")).isEmpty());
        qputenv("FAKE_GPSBABEL_RECORD", "");
        // A converter that exits with status 1 gives an empty list as well.
        qputenv("FAKE_GPSBABEL_STEPS", "exit:1");
        QVERIFY(GPSBabelFormatList::ask(m_fakeBundle + QStringLiteral("/libexec/gpsbabel/bin/gpsbabel")).isEmpty());
    }

    // The listing's shape: a name listed as a file format and as a device driver takes the options
    // of both; an option line belongs to the format before it.
    void formatListing()
    {
        // Tab-separated fields: kind, read and write flags for the three kinds, name, extension,
        // description and parent; an option line names its format and the option.
        const QByteArray listing = "file\trw----\tmagellan\tmgn\tMagellan SD files\tmagellan\n"
                                   "\tfile:///doc/fmt_magellan.html\n"
                                   "option\tmagellan\tdeficon\tDefault icon name\tstring\n"
                                   "\n"
                                   "serial\trwrwrw\tmagellan\t\tMagellan serial protocol\tmagellan\n"
                                   "option\tmagellan\tnoack\tSuppress use of handshaking\tboolean\n"
                                   "option\tgarmin\terase\tan option line of another format\tboolean\n"
                                   "file\t--r---\tEnergyMPro\tcpo\tEnergympro GPS training watch\tenergympro\n"
                                   "garbage line\n";
        const GPSBabelFormatList list = GPSBabelFormatList::fromListing(listing);
        // Names come lower-cased and sorted.
        QCOMPARE(list.readableFormats(), (QStringList {"energympro", "magellan"}));
        // magellan's file and serial entries together give 7, the serial entry reading all three
        // kinds; the name is found in upper case too.
        QCOMPARE(list.readKinds(QStringLiteral("MAGELLAN")), 7u);
        // EnergyMPro reads tracks and writes nothing.
        QCOMPARE(list.writtenKinds(QStringLiteral("energympro")), 0u);
        QCOMPARE(list.readKinds(QStringLiteral("energympro")), unsigned(GPSBabelFormatList::Tracks));
        QVERIFY(list.takesOption(QStringLiteral("magellan"), QStringLiteral("deficon")));
        QVERIFY(list.takesOption(QStringLiteral("magellan"), QStringLiteral("noack")));
        // An option line for a format without an entry makes no format and gives it no option.
        QVERIFY(!list.hasFormat(QStringLiteral("garmin")));
        QVERIFY(!list.takesOption(QStringLiteral("garmin"), QStringLiteral("erase")));
        // An empty listing gives an empty list.
        QVERIFY(GPSBabelFormatList::fromListing("").isEmpty());
    }

    // Names fold by ASCII case only: a name that Unicode case mapping does not bring back (U+0390
    // upper-cases to three characters) names no format, and a letter that lower-cases onto an ASCII
    // one (the Kelvin sign onto "k") does not find the ASCII name.
    void formatNamesFoldAsciiCaseOnly()
    {
        // The first line's name is not one that ASCII case folding covers, so it is left out of
        // the readable formats.
        const GPSBabelFormatList list = GPSBabelFormatList::fromListing("file\trw----\t\xce\x90\tx\tNot a name\tx\n"
                                                                        "file\trw----\tkml\tkml\tGoogle Earth\tkml\n");
        QCOMPARE(list.readableFormats(), QStringList {"kml"});
        // ASCII letters match in any case.
        QVERIFY(list.canRead(QStringLiteral("KmL")));
        QVERIFY(!list.canRead(QStringLiteral("\u212Aml")));
        const QString name = QStringLiteral("\u0390");
        QVERIFY(!list.hasFormat(name) && !list.hasFormat(name.toUpper()));
    }

    // GPSBabel says that it ignores an option its format does not take and goes on to exit with 0:
    // the run has failed (the clearing run: clearingRun).
    void unknownOptionFailsTheRun()
    {
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = path(QStringLiteral("small.gpx"));
        writeFile(input, kSmallGpx);
        const QString out = path(QStringLiteral("out/unknown-option.gpx"));
        Recorder recorder;
        GPSBabelConversionHelper convert;
        convert.setDelegate(&recorder);
        // The real GPSBabel, with an option its GPX reader does not take.
        QVERIFY(
            convert.processFormat(QStringLiteral("gpx,nosuch=1"), {input}, std::nullopt, QStringLiteral("gpx"), out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY(recorder.failed);
        QVERIFY2(recorder.message
                && recorder.message->startsWith(
                    QStringLiteral("The installed GPSBabel does not take an option of this run.\n"))
                && recorder.message->contains(QStringLiteral("'nosuch' is an unknown option to gpx.")),
            qPrintable(recorder.message.value_or(QString())));
        // No file is left at the output path.
        QVERIFY(!QFile::exists(out));

        // A download with an extra option its driver does not take, through the stand-in.
        prepareFake({"err:'power_off' is an unknown option to m241.\\n", soundOutputStep(QStringLiteral("gpx"))});
        Recorder downloaded;
        GPSBabelHelper download;
        download.setDelegate(&downloaded);
        QVERIFY(download.processProtocol(QStringLiteral("m241"), QStringLiteral("power_off"),
            {{GPSRunSettingsDeviceKey, 0}, {GPSRunSettingsUsbDeviceNameKey, "usb:"}, {GPSRunSettingsOutPathKey, out}}));
        QTRY_COMPARE_WITH_TIMEOUT(downloaded.ends, 1, 120000);
        QVERIFY(downloaded.failed);
        // The lead line, then GPSBabel's own warning unchanged.
        QCOMPARE(downloaded.message,
            std::optional<QString>(
                QStringLiteral("The installed GPSBabel does not take an option of this run.\n'power_off' "
                               "is an unknown option to m241.\n")));
        // Neither run left a file at the output path.
        QVERIFY(!QFile::exists(out));
    }

    // A file read in a format it is not in: GPSBabel turns records of another logger into points far
    // beyond the globe and, for tracks alone, exits with 0. The run fails in every output format;
    // sound records of the same format convert.
    void positionsBeyondTheGlobe_data()
    {
        QTest::addColumn<QString>("outFormat");
        QTest::addColumn<bool>("sound");
        for (const char *format : {"gpx", "nmea", "kml,units=m"}) {
            QTest::addRow("%s, beyond", format) << QString::fromLatin1(format) << false;
            QTest::addRow("%s, sound", format) << QString::fromLatin1(format) << true;
        }
    }
    void positionsBeyondTheGlobe()
    {
        QFETCH(QString, outFormat);
        QFETCH(bool, sound);
        AppBundle::setBundlePath(m_stagedBundle);
        QList<QPair<quint32, quint32>> records;
        // Forty records: sound rows use values of the first form, the other rows values near the
        // top of the unsigned 32-bit range.
        for (quint32 i = 0; i < 40; ++i)
            records.append(sound ? qMakePair(8'300000u + i * 10, 47'123456u + i * 10)
                                 : qMakePair(0xFFFF0000u + i * 1000, 0xFFFE0000u + i * 777));
        const QString input = path(QStringLiteral("logger-%1.bin").arg(++m_runs));
        writeFile(input, iTrackURecords(records));
        // Named by the run's number and the format before its options, so "kml,units=m" gives
        // "itracku-7.kml" on the seventh run.
        const QString out = path(QStringLiteral("out/itracku-%1.%2").arg(m_runs).arg(outFormat.section(',', 0, 0)));
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        // Tracks alone are asked for.
        QVERIFY(helper.processFormat(QStringLiteral("itracku-bin"), {input}, QStringList {"t"}, outFormat, out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        if (sound) {
            QVERIFY2(!recorder.failed, qPrintable(recorder.message.value_or(QString())));
            QVERIFY(QFile::exists(out));
            return;
        }
        QVERIFY(recorder.failed);
        // The message names the input format by its display name.
        QCOMPARE(recorder.message,
            std::optional<QString>(QStringLiteral("The input files hold no valid positions for the format %1.")
                                       .arg(GPSInputFileList::formatName(QStringLiteral("itracku-bin")))));
        QVERIFY(!QFile::exists(out));
    }

    // NMEA output keeps every waypoint and its name: no -s, and the sentences GPSBabel writes broken
    // for names with line breaks, characters beyond ASCII or a star are written right. Read back by
    // GPSBabel, the file gives every waypoint without a complaint.
    void realNmeaWaypointNames()
    {
        const QString input = path(QStringLiteral("awkward.gpx"));
        writeFile(input, kAwkwardNames);
        const QString out = path(QStringLiteral("out/awkward.nmea"));
        // Real GPSBabel with no data types given, into NMEA.
        const Recorder recorder
            = convertWithGPSBabel(QStringLiteral("gpx"), input, std::nullopt, QStringLiteral("nmea"), out);
        QCOMPARE(recorder.ends, 1);
        QVERIFY2(!recorder.failed, qPrintable(recorder.message.value_or(QString())));
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // Every line must be a whole sentence with a right checksum.
        QVERIFY2(wholeSentences(text), text.constData());
        // Each name appears, as the list gives it, between a comma and the checksum star.
        for (const char *name : {",ED_X*", ",ACHNR1*", ",Zurch *", ",ab cd*", ",a b*"})
            QVERIFY2(text.contains(name), name);

        const QString back = path(QStringLiteral("out/awkward-back.gpx"));
        // The written file read back by the system's GPSBabel with both kinds.
        const auto complaints
            = runGPSBabel({"-p", "/dev/null", "-t", "-w", "-i", "nmea", "-f", out, "-o", "gpx", "-F", back});
        QVERIFY(complaints);
        // Read back without a single complaint on its error stream.
        QCOMPARE(*complaints, QString());
        // Five waypoints and two track points, as in the input.
        QCOMPARE(gpxPoints(back), std::make_pair(5, 2));
    }

    // "Tracks only" and "Waypoints only" hold whatever format the input is in, also where GPSBabel's
    // reader ignores -t and -w; the output holds what GPSBabel alone writes with every kind.
    void realDataTypesForEveryFormat_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("GPX") << "gpx";
        QTest::newRow("KML") << "kml";
        QTest::newRow("NMEA") << "nmea";
        QTest::newRow("Garmin MapSource") << "gdb";
    }

    void realDataTypesForEveryFormat()
    {
        QFETCH(QString, format);
        AppBundle::setBundlePath(m_stagedBundle);
        // With fixes, which NMEA needs for its track points.
        const QString gpx = path(QStringLiteral("small-fixed.gpx"));
        // A fix and a satellite count go after each elevation, and only track points have one.
        writeFile(gpx, QByteArray(kSmallGpx).replace("</ele>", "</ele><fix>3d</fix><sat>8</sat>"));
        const QString input = path(QStringLiteral("both.") + format);
        // The system's GPSBabel writes the input in the row's format.
        QVERIFY(runGPSBabel({"-p", "/dev/null", "-t", "-w", "-i", "gpx", "-f", gpx, "-o", format, "-F", input}));
        const QString all = path(QStringLiteral("out/both-%1-all.gpx").arg(format));
        // What GPSBabel alone reads back with both kinds gives the counts each choice is compared
        // with.
        QVERIFY(runGPSBabel({"-p", "/dev/null", "-t", "-w", "-i", format, "-f", input, "-o", "gpx", "-F", all}));
        const auto [waypoints, trackPoints] = gpxPoints(all);
        QVERIFY(waypoints > 0 && trackPoints > 0);

        // Tracks alone, waypoints alone, and both.
        const QList<std::pair<QStringList, std::pair<int, int>>> choices {
            {{"t"}, {0, trackPoints}}, {{"w"}, {waypoints, 0}}, {{"t", "w"}, {waypoints, trackPoints}}};
        for (const auto &[letters, expected] : choices) {
            const QString out = path(QStringLiteral("out/both-%1-%2.gpx").arg(format, letters.join(QString())));
            const Recorder recorder = convertWithGPSBabel(format, input, letters, QStringLiteral("gpx"), out);
            QCOMPARE(recorder.ends, 1);
            QVERIFY2(!recorder.failed, qPrintable(recorder.message.value_or(QString())));
            // The output holds exactly the chosen kinds, counted as GPSBabel alone wrote them.
            QCOMPARE(gpxPoints(out), expected);
        }
    }

    // Where the chosen data types leave out all the input holds, the message says so, whatever the
    // input format.
    void realDataTypesLeaveAllOut_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("kind"); // of the points the input holds: "wpt" or "trkpt"
        QTest::addColumn<QString>("outFormat");
        // (GPSBabel's CSV reader takes its rows as the kind the data types name: it never leaves them out.)
        for (const char *format : {"gpx", "kml", "nmea", "gdb"}) {
            // Each format holding waypoints only or track points only, into NMEA and into KML.
            for (const char *kind : {"wpt", "trkpt"}) {
                QTest::addRow("%s holding %s, into NMEA", format, kind) << format << QByteArray(kind) << "nmea";
                QTest::addRow("%s holding %s, into KML", format, kind) << format << QByteArray(kind) << "kml,units=m";
            }
        }
    }

    void realDataTypesLeaveAllOut()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, kind);
        QFETCH(QString, outFormat);
        AppBundle::setBundlePath(m_stagedBundle);
        // The chosen data type below is always the kind the input does not hold.
        const bool tracks = kind == "trkpt";
        const QString gpx = path(QStringLiteral("only-%1.gpx").arg(QString::fromLatin1(kind)));
        writeFile(gpx,
            tracks ? "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\"><trk><trkseg>"
                     "<trkpt lat=\"48.1\" lon=\"11.5\"><time>2020-01-01T10:00:00Z</time><fix>3d</fix></trkpt>"
                     "<trkpt lat=\"48.2\" lon=\"11.6\"><time>2020-01-01T10:00:10Z</time><fix>3d</fix></trkpt>"
                     "</trkseg></trk></gpx>\n"
                   : "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\"><wpt lat=\"48.1\" lon=\"11.5\"><name>A</name>"
                     "</wpt><wpt lat=\"48.2\" lon=\"11.6\"><name>B</name></wpt></gpx>\n");
        QString input = gpx;
        // Other formats are written from the GPX by the system's GPSBabel with only the held kind.
        if (format != QLatin1String("gpx")) {
            input = path(QStringLiteral("only-%1.%2").arg(QString::fromLatin1(kind), format));
            // KML without a placemark for each track point, which its reader would take as waypoints.
            const QString writer = format == QLatin1String("kml") ? QStringLiteral("kml,points=0") : format;
            QVERIFY(runGPSBabel(
                {"-p", "/dev/null", tracks ? "-t" : "-w", "-i", "gpx", "-f", gpx, "-o", writer, "-F", input}));
        }
        const QString out = path(QStringLiteral("out/left-out.") + outFormat.section(QLatin1Char(','), 0, 0));
        // The opposite kind is chosen, so everything the input holds is left out.
        const Recorder recorder = convertWithGPSBabel(format, input, QStringList {tracks ? "w" : "t"}, outFormat, out);
        QCOMPARE(recorder.ends, 1);
        QVERIFY(recorder.failed);
        // GPSBabel's own words, if any, follow (its gdb reader names the file's version).
        const QString expected = QStringLiteral("The input files hold only %1; the chosen data types leave them out.")
                                     .arg(tracks ? "tracks" : "waypoints");
        // Either the message alone, or it with GPSBabel's words on the following lines.
        QVERIFY2(recorder.message && (*recorder.message == expected || recorder.message->startsWith(expected + "\n")),
            qPrintable(recorder.message.value_or(QString())));
        QVERIFY(!QFile::exists(out));
    }

    // What the input holds and the output format leaves out is named instead of "no data".
    void routesIntoNmea()
    {
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = path(QStringLiteral("route.gpx"));
        writeFile(input,
            "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"t\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
            "<rte><name>r</name><rtept lat=\"47.1\" lon=\"8.1\"><name>a</name></rtept><rtept lat=\"47.2\" "
            "lon=\"8.2\"><name>b</name></rtept></rte></gpx>\n");
        // The same route into NMEA, which fails, and into GPX, which converts.
        for (const QString &outFormat : {QStringLiteral("nmea"), QStringLiteral("gpx")}) {
            const QString out = path(QStringLiteral("out/route.") + outFormat);
            Recorder recorder;
            GPSBabelConversionHelper helper;
            helper.setDelegate(&recorder);
            QVERIFY(helper.processFormat(QStringLiteral("gpx"), {input}, std::nullopt, outFormat, out));
            QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
            if (outFormat == QLatin1String("gpx")) {
                QVERIFY2(!recorder.failed, qPrintable(recorder.message.value_or(QString())));
                continue;
            }
            QVERIFY(recorder.failed);
            QCOMPARE(recorder.message,
                std::optional<QString>(
                    QStringLiteral("NMEA output holds tracks and waypoints only; the input files hold only routes.")));
        }
    }

    // Data types and an output format that between them leave out all the input holds: every kind
    // held is named, each with what left it out; the log a logger helper downloaded is "the logger's
    // log". GPX output writes routes, so the same choice into GPX converts.
    void leftOutKindsAreAllNamed_data()
    {
        QTest::addColumn<QByteArray>("gpx");
        QTest::addColumn<QStringList>("letters");
        QTest::addColumn<QString>("outFormat");
        QTest::addColumn<bool>("loggerLog");
        QTest::addColumn<QString>("expected"); // empty: converted
        // Pieces of GPX that the rows combine into inputs holding different kinds.
        const QByteArray head = "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\" creator=\"t\">";
        const QByteArray waypoint = "<wpt lat=\"47.1\" lon=\"8.1\"><name>A</name></wpt>";
        const QByteArray route = "<rte><name>r</name><rtept lat=\"47.2\" lon=\"8.2\"><name>R1</name></rtept>"
                                 "<rtept lat=\"47.3\" lon=\"8.3\"><name>R2</name></rtept></rte>";
        const QByteArray track = "<trk><trkseg><trkpt lat=\"48.1\" lon=\"11.5\"><time>2020-01-01T10:00:00Z</time>"
                                 "</trkpt></trkseg></trk>";
        const QByteArray tail = "</gpx>\n";
        QTest::newRow("waypoints and routes, Tracks, into NMEA")
            << head + waypoint + route + tail << QStringList {"t"} << "nmea" << false
            << "The input files hold only waypoints and routes; the chosen data types leave out the waypoints, "
               "and NMEA output holds no routes.";
        QTest::newRow("tracks and routes, Waypoints, into NMEA")
            << head + route + track + tail << QStringList {"w"} << "nmea" << false
            << "The input files hold only tracks and routes; the chosen data types leave out the tracks, and "
               "NMEA output holds no routes.";
        QTest::newRow("waypoints and routes, Tracks, into GPX")
            << head + waypoint + route + tail << QStringList {"t"} << "gpx" << false << QString();
        // A downloaded log is called "the logger's log" in the message.
        QTest::newRow("logger's log of tracks, Waypoints, into KML")
            << head + track + tail << QStringList {"w"} << "kml,units=m" << true
            << "The logger's log holds only tracks; the chosen data types leave them out.";
        QTest::newRow("logger's log of routes, into NMEA")
            << head + route + tail << QStringList {"t", "w"} << "nmea" << true
            << "NMEA output holds tracks and waypoints only; the logger's log holds only routes.";
    }

    void leftOutKindsAreAllNamed()
    {
        QFETCH(QByteArray, gpx);
        QFETCH(QStringList, letters);
        QFETCH(QString, outFormat);
        QFETCH(bool, loggerLog);
        QFETCH(QString, expected);
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = path(QStringLiteral("kinds.gpx"));
        writeFile(input, gpx);
        const QString out = path(QStringLiteral("out/kinds.") + outFormat.section(QLatin1Char(','), 0, 0));
        // Removed first, so the check for its absence is about this run only.
        QFile::remove(out);
        Recorder recorder;
        GPSBabelConversionHelper helper;
        // The input source is set before the run, where it changes the message's words.
        if (loggerLog)
            helper.setInputSource(GPSBabelConversionHelper::InputSource::LoggerLog);
        helper.setDelegate(&recorder);
        QVERIFY(helper.processFormat(QStringLiteral("gpx"), {input}, letters, outFormat, out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        if (expected.isEmpty()) {
            QVERIFY2(!recorder.failed, qPrintable(recorder.message.value_or(QString())));
            // A success leaves out nothing.
            QVERIFY(!helper.leftOutAllData());
            return;
        }
        QVERIFY(recorder.failed);
        QCOMPARE(recorder.message, std::optional<QString>(expected));
        // A failed run says it left out all the data.
        QVERIFY(helper.leftOutAllData());
        QVERIFY(!QFile::exists(out));
    }

    void realConversionWithoutPoints_data()
    {
        QTest::addColumn<QString>("outFormat");
        QTest::newRow("GPX") << "gpx";
        QTest::newRow("KML") << "kml,units=m";
        QTest::newRow("NMEA") << "nmea";
    }

    void realConversionWithoutPoints()
    {
        QFETCH(QString, outFormat);
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = path(QStringLiteral("notes.txt"));
        // A plain text file, read as NMEA, holding no sentence.
        writeFile(input, "Shopping list\nmilk, bread\n");
        QDir().mkpath(path(QStringLiteral("existing")));
        const QString out = path(QStringLiteral("existing/keep.") + outFormat.section(QLatin1Char(','), 0, 0));
        // A file already at the output path, which the failed run must leave as it is.
        writeFile(out, "the user's own file\n");

        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QVERIFY(helper.processFormat(QStringLiteral("nmea"), {input}, std::nullopt, outFormat, out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY(recorder.failed);
        QCOMPARE(recorder.message, std::optional(QStringLiteral("No GPS data was found in the input files.")));
        QFile kept(out);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The earlier file is untouched, and no hidden file stays beside it.
        QCOMPARE(kept.readAll(), QByteArray("the user's own file\n"));
        QVERIFY(hiddenFiles(path(QStringLiteral("existing"))).isEmpty());
    }

    // Cancelling a long real conversion onto an existing file leaves that file as it was.
    void realCancelOntoExistingFile()
    {
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = path(QStringLiteral("long.gpx"));
        {
            QFile file(input);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("<?xml version=\"1.0\"?>\n<gpx version=\"1.0\"><trk><trkseg>\n");
            // 60000 points one millionth of a degree apart: point 1 lies at 47.000001, 8.000001.
            for (int i = 0; i < 60000; ++i)
                file.write(QStringLiteral("<trkpt lat=\"%1\" lon=\"%2\"><ele>1</ele><time>2020-01-01T10:00:00Z</time>"
                                          "</trkpt>\n")
                               .arg(47 + i * 1e-6, 0, 'f', 6)
                               .arg(8 + i * 1e-6, 0, 'f', 6)
                               .toLatin1());
            file.write("</trkseg></trk></gpx>\n");
        }
        QDir().mkpath(path(QStringLiteral("cancelled")));
        const QString out = path(QStringLiteral("cancelled/track.kml"));
        const QByteArray original = "<kml>the user's track</kml>\n";
        writeFile(out, original);

        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QVERIFY(helper.processFormat(QStringLiteral("gpx"), {input}, std::nullopt, QStringLiteral("kml,units=m"), out));
        // GPSBabel reports no progress while it reads GPX; it needs seconds for this file.
        QTest::qWait(400);
        // No end yet: the conversion is still going.
        QCOMPARE(recorder.ends, 0);
        helper.cancel();
        QTest::qWait(500);
        // A cancel reports nothing, neither success nor failure.
        QCOMPARE(recorder.ends, 0);
        QFile kept(out);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), original);
        QVERIFY(hiddenFiles(path(QStringLiteral("cancelled"))).isEmpty());
    }

    // What the staged output promises, with the real GPSBabel: a replaced file keeps its permission
    // bits, a new one gets the usual ones, and a folder that takes no file refuses the start.
    void realConversionOutputFile_data()
    {
        QTest::addColumn<QString>("target"); // relative to the test folder
        QTest::addColumn<int>("existingMode"); // -1: no file there
        QTest::addColumn<int>("expectedMode"); // -1: the start is refused
        // umask(0) returns the old mask while clearing it, and the next call puts it back: mask
        // 022 gives fresh 0644, and 0666 & ~0644 sets 022 again.
        const int fresh = 0666 & ~int(::umask(0));
        ::umask(mode_t(0666 & ~fresh));
        // A new file gets the usual bits of the process.
        QTest::newRow("new file") << "modes/new.gpx" << -1 << fresh;
        QTest::newRow("replaces a private file") << "modes/private.gpx" << 0600 << 0600;
        QTest::newRow("replaces a shared file") << "modes/shared.kml" << 0644 << 0644;
        QTest::newRow("replaces a group file") << "modes/group.nmea" << 0640 << 0640;
        QTest::newRow("folder missing") << "modes/none/x.gpx" << -1 << -1;
        // small.gpx is a file, so no folder can be below it.
        QTest::newRow("folder is a file") << "small.gpx/x.gpx" << -1 << -1;
    }

    void realConversionOutputFile()
    {
        QFETCH(QString, target);
        QFETCH(int, existingMode);
        QFETCH(int, expectedMode);
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = path(QStringLiteral("small.gpx"));
        writeFile(input, kSmallGpx);
        QVERIFY(QDir().mkpath(path(QStringLiteral("modes"))));
        const QString out = path(target);
        // chmod after writing gives the exact mode, whatever the umask.
        if (existingMode >= 0) {
            writeFile(out, "old\n");
            QVERIFY(::chmod(QFile::encodeName(out).constData(), mode_t(existingMode)) == 0);
        }
        // KML output needs its units option; other formats are named by the suffix.
        const QString outFormat
            = QFileInfo(out).suffix() == QLatin1String("kml") ? QStringLiteral("kml,units=m") : QFileInfo(out).suffix();
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QString message;
        // A refusal may come at once or as a start failure; both count as not started.
        const bool started
            = helper.processFormat(QStringLiteral("gpx"), {input}, std::nullopt, outFormat, out, &message)
            && !takeStartFailure(helper, recorder, &message);
        // Refused rows: the message starts with the lead, and no report follows.
        if (expectedMode < 0) {
            QVERIFY(!started);
            QVERIFY2(message.startsWith(QStringLiteral("The output file could not be created. ")), qPrintable(message));
            QTest::qWait(50);
            QCOMPARE(recorder.calls, 0);
            return;
        }
        QVERIFY2(started, qPrintable(message));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY2(!recorder.failed, qPrintable(recorder.message.value_or(QString())));
        struct stat st
        {
        };
        QVERIFY(::stat(QFile::encodeName(out).constData(), &st) == 0);
        // All mode bits are compared, special bits included.
        QCOMPARE(int(st.st_mode & 07777), expectedMode);
        QVERIFY(QFileInfo(out).size() > 10);
        QVERIFY(hiddenFiles(path(QStringLiteral("modes"))).isEmpty());
    }

    // A file the user may write in a folder the user may not: the file could be written in place, but
    // not replaced in one step; the refusal says so, naming the folder and the file.
    void unwritableFolderIsNamed()
    {
        // The check needs a folder the process cannot write, which root does not have.
        if (::geteuid() == 0)
            QSKIP("root may write any folder");
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = path(QStringLiteral("small.gpx"));
        writeFile(input, kSmallGpx);
        const QString folder = path(QStringLiteral("locked"));
        QVERIFY(QDir().mkpath(folder));
        const QString out = folder + QStringLiteral("/track.gpx");
        writeFile(out, "old\n");
        // The folder can be read and entered but not written.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
        // Write access is given back so the test folder can be removed at the end.
        const auto unlock = qScopeGuard([&] { ::chmod(QFile::encodeName(folder).constData(), 0755); });
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QString message;
        // The refusal may come at once or as a start failure.
        QVERIFY(
            !helper.processFormat(QStringLiteral("gpx"), {input}, std::nullopt, QStringLiteral("gpx"), out, &message)
            || takeStartFailure(helper, recorder, &message));
        QCOMPARE(message,
            QStringLiteral("The output file could not be created. The folder “%1” cannot be written, so the file "
                           "“track.gpx” in it cannot be replaced safely.")
                .arg(folder));
        QFile kept(out);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The file at the output path is untouched.
        QCOMPARE(kept.readAll(), QByteArray("old\n"));
    }

    // Only a regular file (or nothing) is replaced: anything else at the output path, typed or at the
    // end of a chain of links, is refused before the tool starts, in words naming the file and what it
    // is, and stays as it was. The Qstarz reader's own GPX alike.
    void outputOntoSpecialFiles_data()
    {
        QTest::addColumn<QString>("kind"); // what is made at the target
        QTest::addColumn<bool>("throughLink");
        QTest::addColumn<bool>("qstarz");
        const QStringList kinds {"FIFO", "socket", "folder", "character device", "system /dev/null"};
        for (const QString &kind : kinds) {
            for (const bool link : {false, true}) {
                // The system /dev/null is only reached through a link; there is no row that makes
                // it in the folder.
                if (kind.startsWith(QLatin1String("system")) && !link)
                    continue;
                QTest::addRow("%s%s", qPrintable(kind), link ? " through a link" : "") << kind << link << false;
            }
        }
        // The Qstarz reader's own GPX output is refused in the same way.
        QTest::newRow("Qstarz GPX onto a FIFO") << "FIFO" << false << true;
        QTest::newRow("Qstarz GPX onto /dev/null through a link") << "system /dev/null" << true << true;
    }

    void outputOntoSpecialFiles()
    {
        QFETCH(QString, kind);
        QFETCH(bool, throughLink);
        QFETCH(bool, qstarz);
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = path(QStringLiteral("small.gpx"));
        writeFile(input, kSmallGpx);
        // Each row works in a folder of its own, named by its data tag.
        const QString folder = path(QStringLiteral("special/") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(folder));
        QString target = folder + QStringLiteral("/node.gpx");
        const QByteArray name = QFile::encodeName(target);
        // The words the message uses for what is at the target.
        QString what = QStringLiteral("a ") + kind;
        if (kind == QLatin1String("FIFO")) {
            QVERIFY(::mkfifo(name.constData(), 0600) == 0);
        } else if (kind == QLatin1String("socket")) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The zeroed address keeps the path terminated after the copy, which the size check
            // leaves room for.
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            QVERIFY(size_t(name.size()) < sizeof address.sun_path);
            std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
            // Binding makes the socket file, which stays after the socket is closed.
            QVERIFY(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
            ::close(fd);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(target));
        } else if (kind == QLatin1String("character device")) {
            // Making a device node needs privileges the test may lack; the row is skipped then.
            if (::mknod(name.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                QSKIP("making a device node needs root");
        } else {
            // The system /dev/null is the target, and the message calls it a character device.
            target = QStringLiteral("/dev/null");
            what = QStringLiteral("a character device");
        }
        QString chosen = target;
        // Through a link, the chosen path is a link in the row's folder pointing to the target.
        if (throughLink) {
            chosen = folder + QStringLiteral("/chosen.gpx");
            QVERIFY(QFile::link(target, chosen));
        }
        struct stat before
        {
        };
        // lstat looks at the target itself; the comparison after the run shows it stayed the same
        // node.
        QVERIFY(::lstat(QFile::encodeName(target).constData(), &before) == 0);

        Recorder recorder;
        GPSBabelConversionHelper babel;
        GPSQstarzHelper reader;
        QString message;
        bool started = false;
        if (qstarz) {
            reader.setDelegate(&recorder);
            reader.setFinalOutputFormat(QStringLiteral("gpx"));
            started = reader.processFormat(
                GPSQstarzHelper::kInputFormat, {input}, std::nullopt, QStringLiteral("gpx"), chosen, &message);
        } else {
            babel.setDelegate(&recorder);
            started = babel.processFormat(
                          QStringLiteral("gpx"), {input}, std::nullopt, QStringLiteral("gpx"), chosen, &message)
                && !takeStartFailure(babel, recorder, &message);
        }
        QVERIFY(!started);
        // Through a link, the message names both the chosen path and where it leads.
        const QString expected = throughLink
            ? QStringLiteral("The output file could not be created. “%1” leads to “%2”, %3, not a regular file.")
                  .arg(chosen, target, what)
            : QStringLiteral("The output file could not be created. “%1” is %2, not a regular file.").arg(chosen, what);
        QCOMPARE(message, expected);
        QTest::qWait(50);
        QCOMPARE(recorder.calls, 0);
        struct stat after
        {
        };
        QVERIFY(::lstat(QFile::encodeName(target).constData(), &after) == 0);
        // Same type, same inode and same device numbers: nothing was replaced at the target.
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_rdev, before.st_rdev);
        QVERIFY(hiddenFiles(folder).isEmpty());
    }

    // As root, another user's link in a sticky folder that others may write (as /tmp is), pointing to
    // a file of root's: the kernel would not follow it, and the run does not either. It is refused
    // before the tool or the reader starts, naming the link, and the file it points to stays as it
    // was, on both roads.
    void linkInSharedFolderIsRefused_data()
    {
        QTest::addColumn<bool>("qstarz");
        QTest::newRow("GPSBabel") << false;
        QTest::newRow("Qstarz reader") << true;
    }

    void linkInSharedFolderIsRefused()
    {
        QFETCH(bool, qstarz);
        // The test needs root and another user; the skip reason tells why it cannot run here.
        if (!otherUserSkipReason().isEmpty())
            QSKIP(qPrintable(otherUserSkipReason()));
        AppBundle::setBundlePath(m_stagedBundle);
        // The row decides between a GPX for GPSBabel and a log for the Qstarz reader.
        const QString input = runInput(qstarz);
        const QString base = path(QStringLiteral("shared-link/") + QString::fromLatin1(QTest::currentDataTag()));
        const QString shared = base + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(shared));
        // The file the link points to; its content must stay as it was.
        const QString victim = base + QStringLiteral("/passwd");
        const QByteArray original("root:x:0:0:root:/root:/bin/bash\n");
        writeFile(victim, original);
        const QString link = shared + QStringLiteral("/track.gpx");
        QVERIFY(QFile::link(victim, link));
        // The link is given to another user.
        QVERIFY(giveToNobody(link));
        // Sticky and writable by everyone, as /tmp is.
        QVERIFY(::chmod(QFile::encodeName(shared).constData(), 01777) == 0);

        const QString expected = QStringLiteral("The output file could not be created. “%1” is a link in a folder "
                                                "others can write, owned by another user; it is not followed.")
                                     .arg(link);
        // The check alone gives the same refusal as the runs below.
        QCOMPARE(GPSConverterOutput::refusal(link), std::optional<QString>(expected));
        OutputRun run;
        QString message;
        // Refused on the row's road before anything starts.
        QVERIFY(!run.start(qstarz, input, link, &message));
        QCOMPARE(message, expected);
        QTest::qWait(50);
        QCOMPARE(run.recorder.calls, 0);
        QFile kept(victim);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), original);
        // The link itself stays a link.
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(hiddenFiles(base).isEmpty() && hiddenFiles(shared).isEmpty());
    }

    // A replaced output keeps its owner and group (as root: a file of nobody's stays nobody's), and
    // its permission bits without a set-user-ID bit, on both roads.
    void replacedOutputKeepsOwnerNotSetId_data()
    {
        QTest::addColumn<bool>("qstarz");
        QTest::newRow("GPSBabel") << false;
        QTest::newRow("Qstarz reader") << true;
    }

    void replacedOutputKeepsOwnerNotSetId()
    {
        QFETCH(bool, qstarz);
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = runInput(qstarz);
        const QString folder = path(QStringLiteral("owners/") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(folder));
        const QString out = folder + QStringLiteral("/track.gpx");
        writeFile(out, "old\n");
        // As root the file is nobody's; another user runs with a file of its own.
        if (otherUserSkipReason().isEmpty())
            QVERIFY(giveToNobody(out));
        // The set-user-ID bit with 0775.
        QVERIFY(::chmod(QFile::encodeName(out).constData(), 04775) == 0);
        struct stat before
        {
        };
        QVERIFY(::stat(QFile::encodeName(out).constData(), &before) == 0);

        OutputRun run;
        QString message;
        QVERIFY2(run.start(qstarz, input, out, &message), qPrintable(message));
        QTRY_COMPARE_WITH_TIMEOUT(run.recorder.ends, 1, 120000);
        QVERIFY2(!run.recorder.failed, qPrintable(run.recorder.message.value_or(QString())));
        struct stat after
        {
        };
        QVERIFY(::stat(QFile::encodeName(out).constData(), &after) == 0);
        // A new inode: the file was replaced, not rewritten in place.
        QVERIFY(after.st_ino != before.st_ino);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        // The permission bits stay, without the set-user-ID bit.
        QCOMPARE(int(after.st_mode & 07777), 0775);
        QVERIFY(QFileInfo(out).size() > 10);
    }

    // Every refusal of an output path names the file or folder it is about.
    void outputMessagesNameTheFile_data()
    {
        QTest::addColumn<QString>("out"); // relative to the row's folder
        QTest::addColumn<QString>("setup"); // what is made there first
        QTest::addColumn<QString>("expected"); // %1: the row's folder
        const QString lead = QStringLiteral("The output file could not be created. ");
        // The system's text for a loop of links, which the message quotes.
        const QString loop = QString::fromLocal8Bit(std::strerror(ELOOP));
        // The message names the folder that does not exist.
        QTest::newRow("missing folder") << "none/x.gpx"
                                        << "" << lead + QStringLiteral("The folder “%1/none” does not exist.");
        // With several missing folders the message names the output's own folder.
        QTest::newRow("missing folders") << "none/deeper/x.gpx"
                                         << "" << lead + QStringLiteral("The folder “%1/none/deeper” does not exist.");
        // A file where a folder should be is named.
        QTest::newRow("file on the way") << "file.txt/sub/x.gpx"
                                         << "file" << lead + QStringLiteral("“%1/file.txt” is not a folder.");
        // A new file in a folder that cannot be written.
        QTest::newRow("new file in a folder that cannot be written")
            << "locked/x.gpx"
            << "locked" << lead + QStringLiteral("The folder “%1/locked” cannot be written.");
        // loop-a and loop-b point to each other.
        QTest::newRow("loop of links") << "loop-a"
                                       << "loop" << lead + QStringLiteral("“%1/loop-a”: ") + loop + ".";
        // The loop is in a folder of the path, and the message names the whole path.
        QTest::newRow("loop of folder links") << "loop-a/x.gpx"
                                              << "loop" << lead + QStringLiteral("“%1/loop-a/x.gpx”: ") + loop + ".";
    }

    void outputMessagesNameTheFile()
    {
        QFETCH(QString, out);
        QFETCH(QString, setup);
        QFETCH(QString, expected);
        // The check needs a folder the process cannot write, which root does not have.
        if (setup == QLatin1String("locked") && ::geteuid() == 0)
            QSKIP("root may write any folder");
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = runInput(false);
        const QString base = path(QStringLiteral("named/") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(base));
        if (setup == QLatin1String("file"))
            writeFile(base + QStringLiteral("/file.txt"), "a file\n");
        if (setup == QLatin1String("loop"))
            QVERIFY(QFile::link(base + QStringLiteral("/loop-b"), base + QStringLiteral("/loop-a"))
                && QFile::link(base + QStringLiteral("/loop-a"), base + QStringLiteral("/loop-b")));
        // The guard runs for every row; where the row made no locked folder, the call only fails.
        const auto unlock
            = qScopeGuard([&] { ::chmod(QFile::encodeName(base + QStringLiteral("/locked")).constData(), 0755); });
        if (setup == QLatin1String("locked")) {
            QVERIFY(QDir().mkpath(base + QStringLiteral("/locked")));
            QVERIFY(::chmod(QFile::encodeName(base + QStringLiteral("/locked")).constData(), 0555) == 0);
        }
        OutputRun run;
        QString message;
        // Refused before anything starts, with the row's message.
        QVERIFY(!run.start(false, input, base + QLatin1Char('/') + out, &message));
        QCOMPARE(message, expected.arg(base));
        QTest::qWait(50);
        QCOMPARE(run.recorder.calls, 0);
    }

    // A target that another program turned into something else while the run wrote its file (a link,
    // a FIFO) is left as it is; the run says so, and not that the output was incomplete. (The Qstarz
    // reader makes its file only at its end, on a thread of its own: no moment of a test comes
    // between that and the commit.)
    // A run cancelled while its output is being made, where the file system makes no unnamed files
    // (the process made not dumpable): the hidden file, made all the same, goes, and so does its
    // entry in the list of staged files; no report comes and the file at the output path stays. The
    // cancel comes while the file is being made (the list held locked by another process), or once it
    // is made and its report is on its way.
    void cancelWhileOutputIsMade_data()
    {
        QTest::addColumn<bool>("made");
        QTest::newRow("being made") << false;
        QTest::newRow("made, report on its way") << true;
    }

    void cancelWhileOutputIsMade()
    {
        QFETCH(bool, made);
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = runInput(false);
        const QString folder = path(QStringLiteral("cancel-making/") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(folder));
        const QString out = folder + QStringLiteral("/track.gpx");
        writeFile(out, "old\n");
        // Each row keeps its own list of staged files, so rows do not see each other's entries.
        const QString list = path(QStringLiteral("staged-list-") + QString::fromLatin1(QTest::currentDataTag()));
        const QString listBefore = GPSStagedFileRecord::listPath();
        GPSStagedFileRecord::setListPath(list);
        // The process is made not dumpable for the test's duration.
        QCOMPARE(::prctl(PR_SET_DUMPABLE, 0), 0);
        // The guard gives back the dumpable flag and the earlier list path, also when a check
        // fails.
        const auto restore = qScopeGuard([&] {
            ::prctl(PR_SET_DUMPABLE, 1);
            GPSStagedFileRecord::setListPath(listBefore);
        });
        LockHolder holder;
        // In the "being made" row the list is held locked, so the making of the output waits for
        // it.
        if (!made)
            QVERIFY(holder.hold(list));

        OutputRun run;
        QString message;
        QVERIFY2(
            run.babel.processFormat(QStringLiteral("gpx"), {input}, std::nullopt, QStringLiteral("gpx"), out, &message),
            qPrintable(message));
        // The output is being made, so the helper is still starting.
        QVERIFY(run.babel.isStarting());
        if (made) {
            // The worker is done; its report waits in the event queue, which is not run here.
            const QDeadlineTimer deadline(120000);
            // Waits for the worker to end, with short sleeps and no event processing, so its
            // report stays queued.
            while (GPSOutputFinisher::runningCount() > 0 && !deadline.hasExpired())
                QThread::msleep(1);
            QCOMPARE(GPSOutputFinisher::runningCount(), 0);
            // The worker left one hidden file in the folder.
            QCOMPARE(hiddenFiles(folder).size(), 1);
        }
        run.babel.cancel();
        // The cancel ends the starting phase at once.
        QVERIFY(!run.babel.isStarting());
        // Releasing the lock lets a making that waited go on and end.
        holder.release();
        // Waits for every worker to end before checking what is left.
        QTRY_COMPARE_WITH_TIMEOUT(GPSOutputFinisher::runningCount(), 0, 120000);
        QTest::qWait(50);
        QCOMPARE(run.recorder.calls, 0);
        QVERIFY(hiddenFiles(folder).isEmpty());
        QFile kept(out);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("old\n"));
        QFile entries(list);
        QVERIFY(entries.open(QIODevice::ReadOnly));
        // The staged file's entry is gone from the list as well.
        QCOMPARE(entries.readAll(), QByteArray());
    }

    void targetChangedDuringTheRun_data()
    {
        QTest::addColumn<QString>("becomes");
        QTest::addColumn<bool>("chosenIsLink");
        QTest::newRow("a link") << "link" << false;
        QTest::newRow("a FIFO") << "FIFO" << false;
        QTest::newRow("a link, through the chosen link") << "link" << true;
    }

    void targetChangedDuringTheRun()
    {
        QFETCH(QString, becomes);
        QFETCH(bool, chosenIsLink);
        AppBundle::setBundlePath(m_stagedBundle);
        const QString base = path(QStringLiteral("changed/") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(base));
        // GPSBabel reads its input from a FIFO: the run is held until the target has changed.
        const QString input = base + QStringLiteral("/input.gpx");
        // A FIFO as input makes GPSBabel wait until it is written to.
        QVERIFY(::mkfifo(QFile::encodeName(input).constData(), 0600) == 0);
        const QString target = base + QStringLiteral("/track.gpx");
        writeFile(target, "old\n");
        const QString other = base + QStringLiteral("/other.gpx");
        writeFile(other, "another file\n");
        QString chosen = target;
        if (chosenIsLink) {
            chosen = base + QStringLiteral("/chosen.gpx");
            QVERIFY(QFile::link(target, chosen));
        }
        OutputRun run;
        QString message;
        QVERIFY2(run.start(false, input, chosen, &message), qPrintable(message));
        // GPSBabel runs once it has the FIFO open: it then waits for the input written below.
        int feed = -1;
        // A FIFO opened for writing without blocking fails until a reader has it open, so the loop
        // ends once GPSBabel opened it.
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (feed < 0)
                    feed = ::open(QFile::encodeName(input).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return feed >= 0;
            },
            120000));
        // The guard closes the write end if a check fails before it is closed below.
        const auto closeFeed = qScopeGuard([&] {
            if (feed >= 0)
                ::close(feed);
        });
        // The target is replaced by a link or a FIFO while GPSBabel waits.
        QVERIFY(QFile::remove(target));
        if (becomes == QLatin1String("link"))
            QVERIFY(QFile::link(other, target));
        else
            QVERIFY(::mkfifo(QFile::encodeName(target).constData(), 0600) == 0);
        const QByteArray gpx(kSmallGpx);
        // Clearing O_NONBLOCK makes the write below block until the whole GPX is written.
        QVERIFY(::fcntl(feed, F_SETFL, 0) == 0);
        QCOMPARE(::write(feed, gpx.constData(), size_t(gpx.size())), ssize_t(gpx.size()));
        ::close(std::exchange(feed, -1));
        QTRY_COMPARE_WITH_TIMEOUT(run.recorder.ends, 1, 120000);
        QVERIFY(run.recorder.failed);
        // Through the chosen link, the message names both the link and where it leads.
        const QString expected = chosenIsLink
            ? QStringLiteral("“%1” leads to “%2”, which was changed during the run and was left as it is.")
                  .arg(chosen, target)
            : QStringLiteral("“%1” was changed during the run and was left as it is.").arg(target);
        QCOMPARE(run.recorder.message.value_or(QStringLiteral("(none)")), expected);
        struct stat st
        {
        };
        QVERIFY(::lstat(QFile::encodeName(target).constData(), &st) == 0);
        // The target is still the link or FIFO made during the run.
        QVERIFY(becomes == QLatin1String("link") ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode));
        QFile kept(other);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The file the new link points to is untouched.
        QCOMPARE(kept.readAll(), QByteArray("another file\n"));
        QVERIFY(hiddenFiles(base).isEmpty());
    }

    // An output path that is a symbolic link is written through: the link's final target gets the
    // converted file (made when the link dangles), and every link stays a link to it.
    void realConversionThroughLinks_data()
    {
        QTest::addColumn<QStringList>("links"); // "name>target", made in this order below links/
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("targetExists");
        QTest::newRow("link into another folder")
            << QStringList {"there/track.gpx>../elsewhere/real.gpx"} << "there/track.gpx"
            << "elsewhere/real.gpx" << true;
        QTest::newRow("chain of two links")
            << QStringList {"there/second.gpx>../elsewhere/real.gpx", "there/first.gpx>second.gpx"} << "there/first.gpx"
            << "elsewhere/real.gpx" << true;
        QTest::newRow("dangling link") << QStringList {"there/new.gpx>../elsewhere/made.gpx"} << "there/new.gpx"
                                       << "elsewhere/made.gpx" << false;
    }

    void realConversionThroughLinks()
    {
        QFETCH(QStringList, links);
        QFETCH(QString, chosen);
        QFETCH(QString, target);
        QFETCH(bool, targetExists);
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = path(QStringLiteral("small.gpx"));
        writeFile(input, kSmallGpx);
        const QString base = path(QStringLiteral("links/") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(base + QStringLiteral("/there")));
        QVERIFY(QDir().mkpath(base + QStringLiteral("/elsewhere")));
        const QString targetPath = base + QLatin1Char('/') + target;
        // An existing target is written first and given 0640.
        if (targetExists) {
            writeFile(targetPath, "old\n");
            QVERIFY(::chmod(QFile::encodeName(targetPath).constData(), 0640) == 0);
        }
        QMap<QString, QString> made;
        for (const QString &link : links) {
            const QString name = base + QLatin1Char('/') + link.section(QLatin1Char('>'), 0, 0);
            const QString to = link.section(QLatin1Char('>'), 1);
            // symlink keeps the relative target as written in the row.
            QVERIFY(::symlink(QFile::encodeName(to).constData(), QFile::encodeName(name).constData()) == 0);
            made.insert(name, to);
        }
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QString message;
        QVERIFY2(helper.processFormat(QStringLiteral("gpx"), {input}, std::nullopt, QStringLiteral("gpx"),
                     base + QLatin1Char('/') + chosen, &message),
            qPrintable(message));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY2(!recorder.failed, qPrintable(recorder.message.value_or(QString())));
        // Each link still points to the same place, compared as absolute paths.
        for (auto it = made.cbegin(); it != made.cend(); ++it)
            QCOMPARE(QFile::symLinkTarget(it.key()),
                QFileInfo(QFileInfo(it.key()).path() + QLatin1Char('/') + it.value()).absoluteFilePath());
        const QFileInfo written(targetPath);
        // The target is a regular file, not a link.
        QVERIFY(written.isFile() && !written.isSymLink());
        QVERIFY(written.size() > 10);
        // Group read is kept and other read stays off, as in the earlier 0640.
        if (targetExists)
            QCOMPARE(int(written.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)),
                int(QFileDevice::ReadGroup));
        QVERIFY(hiddenFiles(base + QStringLiteral("/there")).isEmpty());
        QVERIFY(hiddenFiles(base + QStringLiteral("/elsewhere")).isEmpty());
    }

    // With the real GPSBabel: the helper's file is the one GPSBabel writes for the same command.
    void realConversions_data()
    {
        QTest::addColumn<QString>("outFormat");
        QTest::addColumn<QString>("marker");
        QTest::newRow("GPX") << "gpx"
                             << "<trkpt";
        QTest::newRow("NMEA") << "nmea"
                              << "$GPRMC";
        QTest::newRow("KML metric") << "kml,units=m"
                                    << " meters ";
        QTest::newRow("KML statute") << "kml,units=s"
                                     << " ft ";
    }

    void realConversions()
    {
        QFETCH(QString, outFormat);
        QFETCH(QString, marker);
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = path(QStringLiteral("small.gpx"));
        writeFile(input, kSmallGpx);
        const QString extension = outFormat.section(QLatin1Char(','), 0, 0);
        // m_runs++ gives each run its own output name.
        const QString out = path(QStringLiteral("out/real-%1.%2").arg(QString::number(m_runs++), extension));

        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QString message;
        QVERIFY2(helper.processFormat(QStringLiteral("gpx"), {input}, std::nullopt, outFormat, out, &message),
            qPrintable(message));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY2(!recorder.failed, qPrintable(recorder.message.value_or(QString())));
        QCOMPARE(recorder.donePath, std::optional(out));
        // The real GPSBabel reports progress, and every value lies between 0 and 1.
        QVERIFY(!recorder.progress.isEmpty());
        for (double value : std::as_const(recorder.progress))
            QVERIFY2(value >= 0.0 && value <= 1.0, qPrintable(QString::number(value)));

        // The system's GPSBabel writes the same conversion next to it.
        const QString direct = out + QStringLiteral(".direct");
        QProcess gpsbabel;
        QStringList direct_ {
            "-p", "/dev/null", "-s", "-t", "-w", "-i", "gpx", "-f", input, "-o", outFormat, "-F", direct};
        // -s only for KML, as the helper passes it.
        if (!outFormat.startsWith(QLatin1String("kml")))
            direct_.removeOne(QStringLiteral("-s"));
        gpsbabel.start(QStringLiteral("/usr/bin/gpsbabel"), direct_);
        QVERIFY(gpsbabel.waitForFinished(120000));
        QCOMPARE(gpsbabel.exitCode(), 0);
        QFile mine(out), theirs(direct);
        QVERIFY(mine.open(QIODevice::ReadOnly) && theirs.open(QIODevice::ReadOnly));
        const QByteArray written = mine.readAll();
        // Byte for byte the same, since GPSBABEL_FREEZE_TIME keeps both outputs' times alike.
        QCOMPARE(written, theirs.readAll());
        QVERIFY(written.contains(marker.toUtf8()));
    }

    void realConversionOfBrokenFile()
    {
        AppBundle::setBundlePath(m_stagedBundle);
        const QString input = path(QStringLiteral("broken.gpx"));
        writeFile(input, kBrokenGpx);
        const QString out = path(QStringLiteral("out/broken.gpx"));
        Recorder recorder;
        GPSBabelConversionHelper helper;
        helper.setDelegate(&recorder);
        QVERIFY(helper.processFormat(QStringLiteral("gpx"), {input}, std::nullopt, QStringLiteral("gpx"), out));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.ends, 1, 120000);
        QVERIFY(recorder.failed);

        QProcess gpsbabel;
        // The same command line as the helper's, writing to the same path.
        gpsbabel.start(QStringLiteral("/usr/bin/gpsbabel"),
            {"-p", "/dev/null", "-vs", "-s", "-t", "-w", "-i", "gpx", "-f", input, "-o", "gpx", "-F", out});
        QVERIFY(gpsbabel.waitForFinished(120000));
        QVERIFY(gpsbabel.exitCode() != 0);
        const QString expected = QString::fromLatin1(gpsbabel.readAllStandardError());
        QVERIFY(expected.contains(QStringLiteral("GPX Read error")));
        // The failure's message is GPSBabel's error text unchanged.
        QCOMPARE(recorder.message, std::optional(expected));
    }

    void missingConverter()
    {
        AppBundle::setBundlePath(m_emptyBundle);
        // A message of the form "Caught <name>: <text>".
        static const QRegularExpression caught(QStringLiteral("^Caught \\S+: .+$"));
        Recorder recorder;
        GPSBabelConversionHelper convert;
        convert.setDelegate(&recorder);
        QString message;
        // The refusal may come at once or as a start failure.
        QVERIFY(!convert.processFormat(QStringLiteral("gpx"), {path(QStringLiteral("small.gpx"))}, std::nullopt,
                    QStringLiteral("gpx"), path(QStringLiteral("out/none.gpx")), &message)
            || takeStartFailure(convert, recorder, &message));
        QVERIFY2(caught.match(message).hasMatch(), qPrintable(message));

        GPSBabelHelper download;
        download.setDelegate(&recorder);
        message.clear();
        // A USB download from the same empty bundle fails in the same way.
        QVERIFY(!download.processProtocol(QStringLiteral("garmin"), std::nullopt,
                    {{GPSRunSettingsUsbDeviceNameKey, "usb:"},
                        {GPSRunSettingsOutPathKey, path(QStringLiteral("out/none.gpx"))}},
                    &message)
            || takeStartFailure(download, recorder, &message));
        QVERIFY2(caught.match(message).hasMatch(), qPrintable(message));
        QTest::qWait(50);
        // No report beyond the start failures, which takeStartFailure took out of the recorder.
        QCOMPARE(recorder.calls, 0);
    }
};

// A test main without a GUI application.
QTEST_GUILESS_MAIN(GPSBabelTest)
#include "tst_gpsbabel.moc"
