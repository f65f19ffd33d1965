// The logger-tool helpers: the scripts they write, and runs of those scripts with stand-in tools
// (tests/fakes) that record their arguments.

#include "engine/GPSHelperDelegate.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSPortAccess.h"
#include "engine/GPSRunSettings.h"
#include "engine/helpers/GPSRoyaltekHelper.h"
#include "engine/helpers/GPSiGotUHelper.h"
#include "engine/helpers/GPSiTrackUHelper.h"
#include "platform/AppBundle.h"
#include "platform/FileStaging.h"
#include "platform/LeadingInteger.h"
#include "platform/SystemLog.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <QProcess>
#include <QStandardPaths>

#include "support/FillDisk.h"
#include "support/PrivateMountChild.h"
#include "utilities/QMRTemporary.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Records every delegate callback. results counts download outcomes of either kind, and clears
// counts outcomes of clearLogger of either kind. Waits stop at the first outcome, and the tests
// then check that exactly one arrived.
struct Recorder : GPSHelperDelegate
{
    QList<double> progress;
    // Set only by a successful download: the path of the log that was handed on.
    std::optional<QString> downloaded;
    bool failed = false;
    // Can stay empty even when failed is true; iGotUErrorText expects a failure that carries no
    // message.
    std::optional<QString> failure;
    int results = 0;

    void gpsHelperProgress(GPSHelper *, double value) override { progress.append(value); }
    void gpsHelperDidDownload(GPSHelper *, const QString &path) override
    {
        downloaded = path;
        ++results;
    }
    void gpsHelperDidFail(GPSHelper *, const std::optional<QString> &message) override
    {
        failed = true;
        failure = message;
        ++results;
    }
    int clears = 0; // ends of clearLogger(), either way
    std::optional<QString> clearFailure;
    void gpsHelperDidClearLogger(GPSHelper *) override { ++clears; }
    void gpsHelperDidFailToClearLogger(GPSHelper *, const std::optional<QString> &message) override
    {
        // A failed clear always leaves clearFailure set, even without a message, so tests can
        // treat an empty clearFailure as success.
        clearFailure = message.value_or(QStringLiteral("(no message)"));
        ++clears;
    }
};

// The names in the shared temporary folder, where the helpers keep a run's script and files.
QStringList temporaryEntries()
{
    // QDir sorts by name by default, so two listings of the same folder compare equal. Tests take
    // one before a run and one after it to show nothing was left behind.
    return QDir(qmr_sharedTemporaryFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// One tool run as the stand-ins record it: the tool's name, then its arguments.
using Record = QStringList;

QString fakes()
{
    return qEnvironmentVariable("TRELVANE_FAKES_DIR");
}

std::unique_ptr<GPSScriptHelper> makeHelper(const QString &name)
{
    // Returns null when no class is registered under the name, and also when the helper made is
    // not a GPSScriptHelper, because the dynamic_cast then gives null.
    const GPSHelperClass *c = GPSHelperManager::helperClassWithName(name);
    if (!c)
        return nullptr;
    std::unique_ptr<GPSHelper> helper = c->makeDownloadHelper();
    return std::unique_ptr<GPSScriptHelper>(dynamic_cast<GPSScriptHelper *>(helper.release()));
}

QVariantMap serial(const QString &port, bool erase = false)
{
    // Device type 1 selects a serial port given by name. Erasing is off unless asked for.
    return {{GPSRunSettingsDeviceKey, 1}, {GPSRunSettingsSerialDeviceNameKey, port}, {GPSRunSettingsEraseKey, erase}};
}

QVariantMap usb(const QString &port, bool erase = false)
{
    // Device type 0 selects USB; the port goes under the USB device-name key instead.
    return {{GPSRunSettingsDeviceKey, 0}, {GPSRunSettingsUsbDeviceNameKey, port}, {GPSRunSettingsEraseKey, erase}};
}

using Env = QMap<QString, QString>;

// The parent of a process, from /proc; 0 when it is gone.
pid_t parentOf(pid_t pid)
{
    // /proc/<pid>/stat holds "pid (comm) state ppid ..."; the command name may contain spaces or
    // ')'. So the text is cut after the last ')' plus its space. For "123 (sh) S 45 ..." the
    // remaining fields are "S", "45", ..., and field 1 gives 45. A missing process or field gives
    // 0.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return pid_t(fields.value(1).toInt());
}

// Whether a process has ended (a zombie that nobody reaped has ended too).
bool isGone(pid_t pid)
{
    // kill with signal 0 only checks whether the process exists; any failure is counted as gone.
    if (::kill(pid, 0) != 0)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // In the stat text the state field follows ") ", so ") Z " marks a zombie that has exited but
    // was not reaped.
    return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
}

// A download that the helper hands on as it is: whether it is sound is the GPSBabel stage's check,
// after which the run's owner may have the logger cleared.
const QString kHandedOn = QStringLiteral("(handed on)");

} // namespace

class LoggersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void quoting();
    void registeredClasses();
    void scripts_data();
    void scripts();
    void refusals_data();
    void refusals();
    void hostileNamesArriveIntact_data();
    void hostileNamesArriveIntact();
    void failedOrEmptyDownloadNeverErases_data();
    void failedOrEmptyDownloadNeverErases();
    void completeLogsAreCleared_data();
    void completeLogsAreCleared();
    void fullDiskNeverErases_data();
    void fullDiskNeverErases();
    void missingToolIsNamedBeforeAnythingRuns_data();
    void missingToolIsNamedBeforeAnythingRuns();
    void royaltekProgress();
    void iGotUErrorText();
    void shellMessageWithoutScriptPath();
    void signalledToolIsNamed_data();
    void signalledToolIsNamed();
    void cancelLeavesNoToolRunning();
    void killedApplicationLeavesNoToolRunning();
    void deniedPortNamesItsGroup_data();
    void deniedPortNamesItsGroup();
    void cleanupTestCase();

private:
    QList<Record> records() const;
    QList<Record> recordsOf(const QString &tool) const;
    bool run(GPSScriptHelper &helper, const QString &protocol, const QVariantMap &settings, Recorder &recorder,
        const Env &env = {});

    // Holds everything the suite makes: the bundles, TMPDIR, the fake devices, the working folder
    // and the tools log. cleanupTestCase searches all of it.
    QTemporaryDir m_root;
    // A bundle path that contains a quote and a command substitution, so any unquoted use in a
    // script would break the script or run a command.
    QString m_bundle;
    // Has Info.plist but no tools; missingToolIsNamedBeforeAnythingRuns points the app at it.
    QString m_bareBundle;
    QString m_log;
    // Serial ports are reached through "/dev/../<this folder>/<name>", so the fake ports are plain
    // files made here.
    QString m_devices;
};

void LoggersTest::initTestCase()
{
    QVERIFY(m_root.isValid());
    // The system log is mirrored into the test root rather than written elsewhere.
    SystemLog::setMirrorFilePath(m_root.filePath(QStringLiteral("system.log")));
    QDir root(m_root.path());
    QVERIFY(root.mkpath(QStringLiteral("tmp")));
    // With TMPDIR here, QDir::tempPath and so the helpers' scripts and logs land inside the test
    // root. scripts() checks paths against it.
    qputenv("TMPDIR", root.filePath(QStringLiteral("tmp")).toUtf8());

    // A bundle whose path the shell would take apart if it were not quoted.
    m_bundle = root.filePath(QStringLiteral("it's a $(touch pwned) bundle"));
    const QString staged = qEnvironmentVariable("TRELVANE_BUNDLE");
    QDir bundle(m_bundle);
    QVERIFY(bundle.mkpath(QStringLiteral("share/resources")));
    QVERIFY(bundle.mkpath(QStringLiteral("libexec/igotu/bin")));
    QVERIFY(QFile::copy(staged + QStringLiteral("/Info.plist"), bundle.filePath(QStringLiteral("Info.plist"))));
    for (const char *file : {"iGotU.plist", "iTrackU.plist", "Royaltek.plist"})
        QVERIFY(QFile::copy(staged + QStringLiteral("/share/resources/") + QLatin1String(file),
            bundle.filePath(QStringLiteral("share/resources/") + QLatin1String(file))));
    for (const char *file : {"iTU4l.pl", "sr2x.pl", "rgm3800.py"})
        QVERIFY(QFile::copy(fakes() + QLatin1Char('/') + QLatin1String(file),
            bundle.filePath(QStringLiteral("share/resources/") + QLatin1String(file))));
    QVERIFY(QFile::copy(
        fakes() + QStringLiteral("/igotu2gpx"), bundle.filePath(QStringLiteral("libexec/igotu/bin/igotu2gpx"))));
    // GPSBabel reads some loggers itself: the real one.
    QVERIFY(bundle.mkpath(QStringLiteral("libexec/gpsbabel/bin")));
    QVERIFY(QFile::link(staged + QStringLiteral("/libexec/gpsbabel/bin/gpsbabel"),
        bundle.filePath(QStringLiteral("libexec/gpsbabel/bin/gpsbabel"))));

    // The same without any tool.
    m_bareBundle = root.filePath(QStringLiteral("bare"));
    // Enough of a bundle to be located, but without a single tool.
    QVERIFY(QDir().mkpath(m_bareBundle + QStringLiteral("/share/resources")));
    QVERIFY(QFile::copy(staged + QStringLiteral("/Info.plist"), m_bareBundle + QStringLiteral("/Info.plist")));

    // stty is called by name: the stand-in comes first on the search path.
    QVERIFY(root.mkpath(QStringLiteral("bin")));
    QVERIFY(QFile::copy(fakes() + QStringLiteral("/stty"), root.filePath(QStringLiteral("bin/stty"))));
    // Debian's interpreter, not a slower wrapper that may come first on the search path.
    if (QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
        QVERIFY(QFile::link(QStringLiteral("/usr/bin/python3"), root.filePath(QStringLiteral("bin/python3"))));
    // The folder goes first on PATH, so the scripts' bare "stty" and "python3" resolve here.
    qputenv("PATH", (root.filePath(QStringLiteral("bin")) + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());

    // Serial devices are "/dev/<name>": names that climb out of /dev reach files made here.
    m_devices = root.filePath(QStringLiteral("devices"));
    QVERIFY(root.mkpath(QStringLiteral("devices")));
    QVERIFY(root.mkpath(QStringLiteral("cwd")));
    // Relative paths, such as the "pwned" file that an unquoted substitution would create, land in
    // cwd. hostileNamesArriveIntact checks that folder, and cleanupTestCase covers it because it
    // lies inside m_root.
    QVERIFY(QDir::setCurrent(root.filePath(QStringLiteral("cwd"))));

    m_log = root.filePath(QStringLiteral("tools.log"));
    qputenv("FAKE_LOG", m_log.toUtf8());
    // Stand-ins that end themselves with SIGSEGV leave no core file.
    const rlimit noCore {0, 0};
    // A zero core limit is inherited by the scripts and tools started later.
    QVERIFY(::setrlimit(RLIMIT_CORE, &noCore) == 0);
    // The helpers find their tools under this bundle path.
    AppBundle::setBundlePath(m_bundle);
    registerGPSHelpers();
}

void LoggersTest::init()
{
    // Runs before each function and each data row, so records() only sees tools started by the
    // current one.
    QFile::remove(m_log);
}

void LoggersTest::cleanup()
{
    // missingToolIsNamedBeforeAnythingRuns switches to other bundles; this puts the quoted bundle
    // back for the next test.
    AppBundle::setBundlePath(m_bundle);
}

void LoggersTest::cleanupTestCase()
{
    // Nothing any script ran may have come from a quoted value.
    QDirIterator it(
        m_root.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        QVERIFY2(it.fileName() != QLatin1String("pwned"), qPrintable(it.filePath()));
    }
}

// One line per tool run, with fields split on the 0x1f unit separator so spaces and quotes in
// arguments survive. A missing log gives an empty list.
QList<Record> LoggersTest::records() const
{
    QFile file(m_log);
    QList<Record> list;
    if (!file.open(QIODevice::ReadOnly))
        return list;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            list.append(QString::fromUtf8(line).split(QChar(0x1f)));
    }
    return list;
}

// Keeps, in order, only the runs whose first field is the given tool name.
QList<Record> LoggersTest::recordsOf(const QString &tool) const
{
    QList<Record> list;
    for (const Record &r : records()) {
        if (r.constFirst() == tool)
            list.append(r);
    }
    return list;
}

// Sets env only while processProtocol starts the script, since the tools inherit it then.
// Unsetting it afterwards keeps it away from later runs, including clearLogger. Returns false when
// the run was refused or no outcome came within 120 s.
bool LoggersTest::run(
    GPSScriptHelper &helper, const QString &protocol, const QVariantMap &settings, Recorder &recorder, const Env &env)
{
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        qputenv(it.key().toUtf8(), it.value().toUtf8());
    helper.setDelegate(&recorder);
    QString message;
    const bool started = helper.processProtocol(protocol, std::nullopt, settings, &message);
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        qunsetenv(it.key().toUtf8());
    if (!started) {
        qWarning("not started: %s", qPrintable(message));
        return false;
    }
    // qWaitFor spins the event loop, so the helper's process signals can arrive while it waits.
    return QTest::qWaitFor([&] { return recorder.results > 0; }, 120000);
}

void LoggersTest::quoting()
{
    // shellQuote wraps a value in single quotes, and empty text becomes ''. Each embedded quote
    // becomes '\'' (close, escaped quote, reopen), so "x'; rm" ends up as one argument to the
    // shell.
    QCOMPARE(GPSScriptHelper::shellQuote(QString()), QStringLiteral("''"));
    QCOMPARE(GPSScriptHelper::shellQuote(QStringLiteral("a b")), QStringLiteral("'a b'"));
    QCOMPARE(
        GPSScriptHelper::shellQuote(QStringLiteral("x'; rm -rf ~; '")), QStringLiteral("'x'\\''; rm -rf ~; '\\'''"));
    // portPath leaves "usb:" as it is and puts "/dev/" in front of any other name.
    QCOMPARE(GPSRunSettings::portPath(QStringLiteral("usb:")), QStringLiteral("usb:"));
    QCOMPARE(GPSRunSettings::portPath(QStringLiteral("ttyUSB0")), QStringLiteral("/dev/ttyUSB0"));
    // LeadingInteger skips leading blanks, reads an optional sign and digits, and stops at the
    // first other character. "  42%\n" gives 42; a text that starts with a letter gives 0.
    QCOMPARE(LeadingInteger::intValue(QStringLiteral("  42%\n")), 42);
    QCOMPARE(LeadingInteger::intValue(QStringLiteral("-7")), -7);
    QCOMPARE(LeadingInteger::intValue(QStringLiteral("abc 42")), 0);
}

void LoggersTest::registeredClasses()
{
    struct Expected
    {
        const char *name;
        const GPSHelperClass *descriptor;
        const char *credit;
    };
    for (const Expected &e :
        {Expected {"iGotU", &GPSiGotUHelper::classDescriptor(), "Trelvane uses the open source tool igotu2gpx."},
            Expected {"iTrackU", &GPSiTrackUHelper::classDescriptor(),
                "Trelvane uses the open source tools iTU4l.pl and sr2x.pl."},
            Expected {
                "Royaltek", &GPSRoyaltekHelper::classDescriptor(), "Trelvane uses the open source tool rgm3800.py."}}) {
        // The registry must hand back the very descriptor object each helper class exposes,
        // compared by pointer.
        QCOMPARE(GPSHelperManager::helperClassWithName(QLatin1String(e.name)), e.descriptor);
        QCOMPARE(e.descriptor->creditString(), QLatin1String(e.credit));
        QVERIFY(!e.descriptor->supportedProtocols().isEmpty());
    }
    QCOMPARE(GPSiTrackUHelper::classDescriptor().supportedProtocols(),
        (QStringList {QStringLiteral("n"), QStringLiteral("p"), QStringLiteral("s")}));
    // The preferred iGotU settings pick the "usb:" port, the same value the import screen tests
    // expect.
    const auto settings = GPSiGotUHelper::classDescriptor().preferredSettingsForProtocol(QStringLiteral("igotu"));
    QVERIFY(settings);
    QCOMPARE(settings->value(QStringLiteral("usbDeviceName")).toString(), QStringLiteral("usb:"));
}

void LoggersTest::scripts_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("expected");
    // In each expected text, {IGOTU}, {ITU}, {SR2X} and {RGM} stand for quoted tool paths under
    // the bundle. {GPX}, {GPXBASE} and {SR} stand for the run's quoted temporary files, and {RUN
    // name} stands for the run_tool prefix; scripts() substitutes them all.
    QTest::addColumn<QString>("clear"); // the script that clears the logger, run after the output is in place

    // Output format, output path and data types are keys that only a conversion uses; the Royaltek
    // row that uses this map shows the download script leaves them out.
    QVariantMap ignored = serial(QStringLiteral("ttyUSB0"));
    ignored.insert(GPSRunSettingsOutFormatKey, QStringLiteral("kml,units=m"));
    ignored.insert(GPSRunSettingsOutPathKey, QStringLiteral("/somewhere/else.kml"));
    ignored.insert(GPSRunSettingsDataTypesKey, QStringList {QStringLiteral("w")});

    // {RUN <name>} starts every tool line: the tool dies with the shell, and a signal that ends it is
    // named. A download script never clears
    // the logger, whatever the settings say.
    QTest::newRow("iGotU usb:") << "iGotU"
                                << "" << usb(QStringLiteral("usb:"))
                                << "{RUN igotu2gpx}{IGOTU} dump --gpx > {GPX} || exit\n"
                                << "{RUN igotu2gpx}{IGOTU} clear\n";
    // With no port named, iGotU adds no -d argument; the erase flag does not change the download
    // script either.
    QTest::newRow("iGotU no port, erase")
        << "iGotU"
        << "" << usb(QString(), true) << "{RUN igotu2gpx}{IGOTU} dump --gpx > {GPX} || exit\n"
        << "{RUN igotu2gpx}{IGOTU} clear\n";
    QTest::newRow("iGotU no settings at all")
        << "iGotU"
        << "" << QVariantMap() << "{RUN igotu2gpx}{IGOTU} dump --gpx > {GPX} || exit\n"
        << "{RUN igotu2gpx}{IGOTU} clear\n";
    // iGotU receives the serial port name as it is, while iTrackU and Royaltek receive the /dev/
    // path from portPath.
    QTest::newRow("iGotU serial, erase") << "iGotU"
                                         << "" << serial(QStringLiteral("usbserial-A1"), true)
                                         << "{RUN igotu2gpx}{IGOTU} dump -d 'usbserial-A1' --gpx > {GPX} || exit\n"
                                         << "{RUN igotu2gpx}{IGOTU} clear -d 'usbserial-A1'\n";
    // Protocol "s" maps to the 'SiRFstarIII' input of sr2x.pl, "p" to 'PhotoTrackr' and "n" to
    // 'Nemerix'. A serial port gets stty line settings first, with the port as its input.
    QTest::newRow("iTrackU serial, erase")
        << "iTrackU"
        << "s" << serial(QStringLiteral("usbserial-A1"), true)
        << "{RUN stty}stty 115200 cs8 raw < '/dev/usbserial-A1' || exit\n"
           "{RUN iTU4l.pl}perl {ITU} -m -d '/dev/usbserial-A1' -o {SR} || exit\n"
           "{RUN sr2x.pl}perl {SR2X} -i 'SiRFstarIII' -o {GPXBASE} gpx {SR} || exit\n"
        << "{RUN stty}stty 115200 cs8 raw < '/dev/usbserial-A1' || exit\n"
           "{RUN iTU4l.pl}perl {ITU} -m -d '/dev/usbserial-A1' -e\n";
    // The "usb:" port gives iTU4l.pl -a instead of -d, and no stty line.
    QTest::newRow("iTrackU usb:") << "iTrackU"
                                  << "p" << usb(QStringLiteral("usb:"))
                                  << "{RUN iTU4l.pl}perl {ITU} -m -a -o {SR} || exit\n"
                                     "{RUN sr2x.pl}perl {SR2X} -i 'PhotoTrackr' -o {GPXBASE} gpx {SR} || exit\n"
                                  << "{RUN iTU4l.pl}perl {ITU} -m -a -e\n";
    QTest::newRow("iTrackU usb:, erase") << "iTrackU"
                                         << "n" << usb(QStringLiteral("usb:"), true)
                                         << "{RUN iTU4l.pl}perl {ITU} -m -a -o {SR} || exit\n"
                                            "{RUN sr2x.pl}perl {SR2X} -i 'Nemerix' -o {GPXBASE} gpx {SR} || exit\n"
                                         << "{RUN iTU4l.pl}perl {ITU} -m -a -e\n";
    // Device type 0 with a name other than "usb:" is still handled as a serial line at
    // /dev/<name>, with stty first.
    QTest::newRow("iTrackU serial over a USB adapter")
        << "iTrackU"
        << "s" << usb(QStringLiteral("ttyUSB1"))
        << "{RUN stty}stty 115200 cs8 raw < '/dev/ttyUSB1' || exit\n"
           "{RUN iTU4l.pl}perl {ITU} -m -d '/dev/ttyUSB1' -o {SR} || exit\n"
           "{RUN sr2x.pl}perl {SR2X} -i 'SiRFstarIII' -o {GPXBASE} gpx {SR} || exit\n"
        << "{RUN stty}stty 115200 cs8 raw < '/dev/ttyUSB1' || exit\n"
           "{RUN iTU4l.pl}perl {ITU} -m -d '/dev/ttyUSB1' -e\n";
    // "usb:" reaches rgm3800.py unchanged, because portPath keeps it as it is.
    QTest::newRow("Royaltek usb:, erase") << "Royaltek"
                                          << "" << usb(QStringLiteral("usb:"), true)
                                          << "{RUN rgm3800.py}python3 {RGM} -d 'usb:' trackx 0- > {GPX} || exit\n"
                                          << "{RUN rgm3800.py}python3 {RGM} -d 'usb:' erase all\n";
    QTest::newRow("Royaltek serial, run-only keys ignored")
        << "Royaltek"
        << "" << ignored << "{RUN rgm3800.py}python3 {RGM} -d '/dev/ttyUSB0' trackx 0- > {GPX} || exit\n"
        << "{RUN rgm3800.py}python3 {RGM} -d '/dev/ttyUSB0' erase all\n";
}

// Builds the download and clear scripts without running them, then compares them with the expected
// texts after placeholder substitution. The temporary files are checked to lie under
// QDir::tempPath with the right suffixes.
void LoggersTest::scripts()
{
    QFETCH(QString, helper);
    QFETCH(QString, protocol);
    QFETCH(QVariantMap, settings);
    QFETCH(QString, expected);
    QFETCH(QString, clear);

    auto h = makeHelper(helper);
    QVERIFY(h);
    GPSScriptHelper::ScriptFiles files;
    QString message;
    const auto script = h->buildScript(protocol, settings, &files, &message);
    QVERIFY2(script, qPrintable(message));
    const auto clearScript = h->buildClearScript(protocol, settings, &message);
    QVERIFY2(clearScript, qPrintable(message));

    const QString tmp = QDir::tempPath();
    QVERIFY(files.gpxPath.startsWith(tmp) && files.gpxPath.endsWith(QLatin1String(".gpx")));
    // Only iTrackU writes a raw .sr dump that sr2x.pl converts; the other helpers leave
    // rawDumpPath empty.
    QCOMPARE(files.rawDumpPath.isEmpty(), helper != QLatin1String("iTrackU"));
    if (!files.rawDumpPath.isEmpty())
        QVERIFY(files.rawDumpPath.startsWith(tmp) && files.rawDumpPath.endsWith(QLatin1String(".sr")));

    const auto q = &GPSScriptHelper::shellQuote;
    for (QString *text : {&expected, &clear})
        text->replace(QStringLiteral("{IGOTU}"), q(m_bundle + QStringLiteral("/libexec/igotu/bin/igotu2gpx")))
            .replace(QStringLiteral("{ITU}"), q(m_bundle + QStringLiteral("/share/resources/iTU4l.pl")))
            .replace(QStringLiteral("{SR2X}"), q(m_bundle + QStringLiteral("/share/resources/sr2x.pl")))
            .replace(QStringLiteral("{RGM}"), q(m_bundle + QStringLiteral("/share/resources/rgm3800.py")))
            .replace(QStringLiteral("{GPXBASE}"), q(files.gpxPath.chopped(4)))
            .replace(QStringLiteral("{GPX}"), q(files.gpxPath))
            .replace(QStringLiteral("{SR}"), q(files.rawDumpPath))
            .replace(QRegularExpression(QStringLiteral("\\{RUN ([^}]+)\\}")), QStringLiteral("run_tool '\\1' "));
    // Both scripts begin with the same fixed preamble from scriptStart.
    QCOMPARE(*script, GPSScriptHelper::scriptStart() + expected);
    QCOMPARE(*clearScript, GPSScriptHelper::scriptStart() + clear);
}

void LoggersTest::refusals_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("message");

    // Device type 2 and 3 are outside the two types the helpers accept, 0 and 1.
    const QVariantMap wifi {{GPSRunSettingsDeviceKey, 2}};
    const QVariantMap three {{GPSRunSettingsDeviceKey, 3}};
    QTest::newRow("iGotU Wi-Fi") << "iGotU"
                                 << "" << wifi << "Unsupported device type: 2";
    QTest::newRow("Royaltek -1") << "Royaltek"
                                 << "" << QVariantMap {{GPSRunSettingsDeviceKey, -1}} << "Unsupported device type: -1";
    QTest::newRow("iTrackU Wi-Fi") << "iTrackU"
                                   << "s" << wifi << "Unsupported device type: 2";
    QTest::newRow("iTrackU protocol case differs") << "iTrackU"
                                                   << "P" << usb(QStringLiteral("usb:")) << "Unsupported protocol: P";
    // With both a bad protocol and a bad device type, the device type is the one reported, so
    // settings are checked before the protocol.
    QTest::newRow("iTrackU device before protocol") << "iTrackU"
                                                    << "x" << three << "Unsupported device type: 3";
}

void LoggersTest::refusals()
{
    QFETCH(QString, helper);
    QFETCH(QString, protocol);
    QFETCH(QVariantMap, settings);
    QFETCH(QString, message);

    auto h = makeHelper(helper);
    Recorder recorder;
    h->setDelegate(&recorder);
    QString got;
    // A refused run returns false straight away and fills in the message.
    QVERIFY(!h->processProtocol(protocol, std::nullopt, settings, &got));
    QCOMPARE(got, message);
    // The message out-parameter is optional: the call without it is refused the same way.
    QVERIFY(!h->processProtocol(protocol, std::nullopt, settings)); // no out-parameter
    QVERIFY(!h->shellWrapper());
    // The 50 ms wait lets any stray callback arrive before the checks that none came and no tool
    // ran.
    QTest::qWait(50);
    QCOMPARE(recorder.results, 0);
    QVERIFY(records().isEmpty());
}

void LoggersTest::hostileNamesArriveIntact_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("protocol");
    QTest::addRow("iGotU") << "iGotU"
                           << "";
    QTest::addRow("iTrackU") << "iTrackU"
                             << "s";
    QTest::addRow("Royaltek") << "Royaltek"
                              << "";
}

void LoggersTest::hostileNamesArriveIntact()
{
    QFETCH(QString, helper);
    QFETCH(QString, protocol);

    // The name holds a quote, a double quote, $() and backticks, so any shell parsing of it would
    // create "pwned" in the working folder.
    const QString hostile = QStringLiteral("tty x'; touch pwned; '\"$(touch pwned)`touch pwned`");
    // "/dev/../<devices>/<hostile>" is a file of ours, for the line settings to read from.
    const QString port = QStringLiteral("..") + m_devices + QLatin1Char('/') + hostile;
    QFile device(m_devices + QLatin1Char('/') + hostile);
    QVERIFY(device.open(QIODevice::WriteOnly));
    device.close();

    auto h = makeHelper(helper);
    Recorder recorder;
    // An erasing serial download; the erase flag alone must not make the download script clear the
    // logger.
    QVERIFY(run(*h, protocol, serial(port, true), recorder));
    QVERIFY2(recorder.downloaded, qPrintable(recorder.failure.value_or(QStringLiteral("(no message)"))));
    QVERIFY(QFileInfo(*recorder.downloaded).size() > 0);
    // The download alone clears nothing; the owner asks for that once the output is in place.
    QCOMPARE(records().size(), helper == QLatin1String("iTrackU") ? 3 : 1);
    // After a good download the helper waits for clearLogger; once the clear has finished,
    // clearsLoggerLater is false again.
    QVERIFY(h->clearsLoggerLater());
    QString clearMessage;
    QVERIFY2(h->clearLogger(&clearMessage), qPrintable(clearMessage));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.clears, 1, 120000);
    QVERIFY2(!recorder.clearFailure, qPrintable(recorder.clearFailure.value_or(QString())));
    QVERIFY(!h->clearsLoggerLater());

    const QString devicePath = QStringLiteral("/dev/") + port;
    const QList<Record> all = records();
    if (helper == QLatin1String("iGotU")) {
        QCOMPARE(all.size(), 2);
        QCOMPARE(all[0],
            (Record {QStringLiteral("igotu2gpx"), QStringLiteral("dump"), QStringLiteral("-d"), port,
                QStringLiteral("--gpx")}));
        QCOMPARE(all[1], (Record {QStringLiteral("igotu2gpx"), QStringLiteral("clear"), QStringLiteral("-d"), port}));
    } else if (helper == QLatin1String("iTrackU")) {
        QCOMPARE(all.size(), 5);
        const Record stty {QStringLiteral("stty"), QStringLiteral("115200"), QStringLiteral("cs8"),
            QStringLiteral("raw"), QLatin1Char('<') + QFileInfo(device).canonicalFilePath()};
        QCOMPARE(all[0], stty);
        QCOMPARE(all[1].mid(0, 4),
            (Record {QStringLiteral("iTU4l.pl"), QStringLiteral("-m"), QStringLiteral("-d"), devicePath}));
        QCOMPARE(all[2].mid(0, 3),
            (Record {QStringLiteral("sr2x.pl"), QStringLiteral("-i"), QStringLiteral("SiRFstarIII")}));
        // Field 4 of the sr2x.pl record is the -o base name; adding ".gpx" must give the path that
        // was handed on.
        QCOMPARE(all[2].at(4) + QStringLiteral(".gpx"), *recorder.downloaded);
        QCOMPARE(all[3], stty);
        QCOMPARE(all[4],
            (Record {QStringLiteral("iTU4l.pl"), QStringLiteral("-m"), QStringLiteral("-d"), devicePath,
                QStringLiteral("-e")}));
    } else {
        QCOMPARE(all.size(), 2);
        QCOMPARE(all[0],
            (Record {QStringLiteral("rgm3800.py"), QStringLiteral("-d"), devicePath, QStringLiteral("trackx"),
                QStringLiteral("0-")}));
        QCOMPARE(all[1],
            (Record {QStringLiteral("rgm3800.py"), QStringLiteral("-d"), devicePath, QStringLiteral("erase"),
                QStringLiteral("all")}));
    }
    QVERIFY(!QFileInfo::exists(QStringLiteral("pwned")));
    // The run is over: the helper is idle again.
    QVERIFY(!h->shellWrapper());
    QVERIFY(h->outPath().isEmpty());
}

void LoggersTest::failedOrEmptyDownloadNeverErases_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<Env>("env");
    QTest::addColumn<QStringList>("expectedTools");
    // kHandedOn marks rows where the tools succeed and the log is handed on unchecked, so no
    // failure is expected here.
    QTest::addColumn<QString>("errorText"); // empty: no message at all

    const QVariantMap usbErase = usb(QStringLiteral("usb:"), true);
    // A plain file that stands for a working serial port, named like those in
    // hostileNamesArriveIntact.
    const QString tty = QStringLiteral("..") + m_devices + QStringLiteral("/ttyPlain");
    QFile(m_devices + QStringLiteral("/ttyPlain")).open(QIODevice::WriteOnly);
    const QVariantMap serialErase = serial(tty, true);

    QTest::newRow("iGotU tool fails") << "iGotU"
                                      << "" << usbErase
                                      << Env {{"FAKE_IGOTU_STATUS", "3"}, {"FAKE_IGOTU_ERROR", "No device found\n"}}
                                      << QStringList {"igotu2gpx"} << "No device found\n";
    QTest::newRow("iGotU empty log") << "iGotU"
                                     << "" << usbErase << Env {{"FAKE_IGOTU_OUTPUT", ""}} << QStringList {"igotu2gpx"}
                                     << "";
    // Tools that end well after writing only part of the log, or a log without a point.
    const QString cutOff = QStringLiteral("<?xml version=\"1.0\"?>\n<gpx version=\"1.0\">\n<trk><trkseg>\n"
                                          "<trkpt lat=\"1\" lon=\"2\"></trkpt>\n<trkpt lat=\"1.5");
    const QString noPoint = QStringLiteral("<?xml version=\"1.0\"?>\n<gpx version=\"1.0\"><trk><name>trkpt</name>"
                                           "<trkseg></trkseg></trk></gpx>\n");
    QTest::newRow("iGotU cut off") << "iGotU"
                                   << "" << usbErase << Env {{"FAKE_IGOTU_OUTPUT", cutOff}} << QStringList {"igotu2gpx"}
                                   << kHandedOn;
    QTest::newRow("iGotU no point") << "iGotU"
                                    << "" << usbErase << Env {{"FAKE_IGOTU_OUTPUT", noPoint}}
                                    << QStringList {"igotu2gpx"} << kHandedOn;
    QTest::newRow("iTrackU stty fails") << "iTrackU"
                                        << "s" << serialErase << Env {{"FAKE_STTY_STATUS", "1"}} << QStringList {"stty"}
                                        << "";
    QTest::newRow("iTrackU download fails")
        << "iTrackU"
        << "s" << serialErase << Env {{"FAKE_ITU_STATUS", "1"}, {"FAKE_ITU_ERROR", "timeout\n"}}
        << QStringList {"stty", "iTU4l.pl"} << "timeout\n";
    QTest::newRow("iTrackU conversion fails")
        << "iTrackU"
        << "p" << usbErase << Env {{"FAKE_SR2X_STATUS", "4"}} << QStringList {"iTU4l.pl", "sr2x.pl"} << "";
    QTest::newRow("iTrackU empty log") << "iTrackU"
                                       << "p" << usbErase << Env {{"FAKE_SR2X_OUTPUT", ""}}
                                       << QStringList {"iTU4l.pl", "sr2x.pl"} << kHandedOn;
    QTest::newRow("iTrackU serial, cut off") << "iTrackU"
                                             << "s" << serialErase << Env {{"FAKE_SR2X_OUTPUT", cutOff}}
                                             << QStringList {"stty", "iTU4l.pl", "sr2x.pl"} << kHandedOn;
    QTest::newRow("Royaltek download fails")
        << "Royaltek"
        << "" << serialErase << Env {{"FAKE_RGM_STATUS", "1"}, {"FAKE_RGM_ERROR", "No response\n"}}
        << QStringList {"rgm3800.py"} << "No response\n";
    QTest::newRow("Royaltek empty log") << "Royaltek"
                                        << "" << usbErase << Env {{"FAKE_RGM_OUTPUT", ""}} << QStringList {"rgm3800.py"}
                                        << kHandedOn;
    QTest::newRow("Royaltek cut off") << "Royaltek"
                                      << "" << usbErase << Env {{"FAKE_RGM_OUTPUT", cutOff}}
                                      << QStringList {"rgm3800.py"} << kHandedOn;
}

void LoggersTest::failedOrEmptyDownloadNeverErases()
{
    QFETCH(QString, helper);
    QFETCH(QString, protocol);
    QFETCH(QVariantMap, settings);
    QFETCH(Env, env);
    QFETCH(QStringList, expectedTools);
    QFETCH(QString, errorText);

    auto h = makeHelper(helper);
    Recorder recorder;
    const QStringList before = temporaryEntries();
    QVERIFY(run(*h, protocol, settings, recorder, env));
    // Exactly one outcome: no second callback after the first.
    QCOMPARE(recorder.results, 1);
    if (errorText == kHandedOn) {
        QVERIFY2(recorder.downloaded, qPrintable(recorder.failure.value_or(QString())));
        QFile::remove(*recorder.downloaded);
    } else {
        QVERIFY(recorder.failed);
        // Nothing to clear after a failed download.
        QVERIFY(!h->clearLogger());
    }
    // A run leaves neither its script nor a partial log or raw dump behind.
    QCOMPARE(temporaryEntries(), before);
    if (errorText == kHandedOn) {
        // Handed on: checked by the stage after it.
    } else if (errorText.isEmpty())
        QVERIFY2(!recorder.failure, qPrintable(recorder.failure.value_or(QString())));
    else
        QVERIFY2(recorder.failure && recorder.failure->endsWith(errorText),
            qPrintable(recorder.failure.value_or(QString())));
    QStringList tools;
    for (const Record &r : records()) {
        tools.append(r.constFirst());
        // No record may carry "-e", "clear" or "erase", the clearing arguments of the three
        // helpers' tools.
        QVERIFY2(!r.contains(QStringLiteral("-e")) && !r.contains(QStringLiteral("clear"))
                && !r.contains(QStringLiteral("erase")),
            "the logger was cleared");
    }
    QCOMPARE(tools, expectedTools);
}

void LoggersTest::completeLogsAreCleared_data()
{
    QTest::addColumn<QString>("log");
    // Waypoints and route points count as content just like track points, and surrounding
    // whitespace does not matter.
    QTest::newRow("pretty, a waypoint only, trailing blank lines")
        << "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\" xmlns=\"http://www.topografix.com/GPX/1/0\">\n"
           "  <wpt\n    lat=\"1\" lon=\"2\">\n  </wpt>\n</gpx>\n\n\t\n";
    QTest::newRow("one line, a route point") << "<gpx><rte><rtept lat=\"1\" lon=\"2\"/></rte></gpx>";
}

void LoggersTest::completeLogsAreCleared()
{
    QFETCH(QString, log);
    auto h = makeHelper(QStringLiteral("iGotU"));
    Recorder recorder;
    const QStringList before = temporaryEntries();
    // Every file of a download and a clearing is temporary: none of them waits for the disk.
    std::atomic<int> syncs {0};
    FileStaging::setSyncObserver([&syncs](int) { ++syncs; });
    const auto noObserver = qScopeGuard([] { FileStaging::setSyncObserver({}); });
    QVERIFY(run(*h, QString(), usb(QStringLiteral("usb:"), true), recorder, Env {{"FAKE_IGOTU_OUTPUT", log}}));
    QVERIFY2(recorder.downloaded, qPrintable(recorder.failure.value_or(QStringLiteral("(no message)"))));
    // Only the log handed on is left; the script is gone.
    QStringList expected = QStringList(before) << QFileInfo(*recorder.downloaded).fileName();
    expected.sort();
    QCOMPARE(temporaryEntries(), expected);
    QFile::remove(*recorder.downloaded);
    QCOMPARE(recordsOf(QStringLiteral("igotu2gpx")).size(), 1);
    QVERIFY(h->clearLogger());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.clears, 1, 120000);
    QVERIFY(!recorder.clearFailure);
    QCOMPARE(recordsOf(QStringLiteral("igotu2gpx")).size(), 2);
    // The second igotu2gpx record is the clear, with "clear" as its first argument.
    QCOMPARE(recordsOf(QStringLiteral("igotu2gpx")).at(1).at(1), QStringLiteral("clear"));
    // The clearing leaves nothing behind either.
    QCOMPARE(temporaryEntries(), before);
    // None of these temporary files was synced to disk.
    QCOMPARE(syncs.load(), 0);
}

namespace {

// Child modes of this test, run as a separate process of the test binary.
constexpr const char *kChildMode = "TST_LOGGERS_CHILD";
// Gives the child process the bundle path, which the parent would otherwise set with AppBundle.
constexpr const char *kChildBundle = "TST_LOGGERS_BUNDLE";

// A complete GPX log, larger than the room left on the full disk.
QString bigLog()
{
    // Repeats one track point, about 70 characters, until the text reaches 100000 characters, far
    // more than the roughly 12 KiB left on the filled file system.
    QString log = QStringLiteral("<?xml version=\"1.0\"?>\n<gpx version=\"1.0\"><trk><trkseg>\n");
    while (log.size() < 100000)
        log += QStringLiteral("<trkpt lat=\"47.123456789\" lon=\"8.123456789\"><ele>400.0</ele></trkpt>\n");
    return log + QStringLiteral("</trkseg></trk></gpx>\n");
}

} // namespace

void LoggersTest::fullDiskNeverErases_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("protocol");
    // The name of the FAKE_*_OUTPUT variable through which the helper's last tool writes the log.
    QTest::addColumn<QString>("outputVariable");
    QTest::newRow("iGotU") << "iGotU"
                           << ""
                           << "FAKE_IGOTU_OUTPUT";
    QTest::newRow("iTrackU") << "iTrackU"
                             << "s"
                             << "FAKE_SR2X_OUTPUT";
    QTest::newRow("Royaltek") << "Royaltek"
                              << ""
                              << "FAKE_RGM_OUTPUT";
}

// The temporary folder lies on a small file system that is nearly full: the script still fits, the
// log does not. Run in a private mount namespace by a child of this test.
void LoggersTest::fullDiskNeverErases()
{
    QFETCH(QString, helper);
    QFETCH(QString, protocol);
    QFETCH(QString, outputVariable);
    // Private mount namespaces may be refused by the system; the test is then skipped with the
    // reason given.
    if (const auto refused = PrivateMountNamespace::refused())
        QSKIP(qPrintable(*refused));
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("unshare is not installed");

    // Each helper gets its own mount point, so rows do not share a filled file system.
    QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("small-") + helper)));
    const PrivateMountChild child = runInPrivateMounts({
        {QLatin1String(kChildMode), QStringLiteral("full-disk:") + helper + QLatin1Char(':') + protocol},
        {QLatin1String(kChildBundle), m_bundle},
        {QStringLiteral("TST_LOGGERS_MOUNT"), m_root.filePath(QStringLiteral("small-") + helper)},
        {outputVariable, bigLog()},
    });
    QVERIFY(child.finished);
    const QString &out = child.output;
    QVERIFY2(child.exitCode == 0, qPrintable(out + child.errors));
    // Whatever the download ends with, it clears nothing: the cut-off log it may hand on fails the
    // GPSBabel stage after it.
    QVERIFY2(out.contains(QLatin1String("result=")), qPrintable(out));
    QVERIFY2(!out.contains(QLatin1String("tool=cleared")), qPrintable(out));
}

void LoggersTest::missingToolIsNamedBeforeAnythingRuns_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("expectedAt");
    QTest::addRow("iGotU") << "iGotU"
                           << ""
                           << "igotu2gpx"
                           << "/libexec/igotu/bin/igotu2gpx";
    QTest::addRow("iTrackU") << "iTrackU"
                             << "n"
                             << "iTU4l.pl"
                             << "/share/resources/iTU4l.pl";
    QTest::addRow("Royaltek") << "Royaltek"
                              << ""
                              << "rgm3800.py"
                              << "/share/resources/rgm3800.py";
}

void LoggersTest::missingToolIsNamedBeforeAnythingRuns()
{
    QFETCH(QString, helper);
    QFETCH(QString, protocol);
    QFETCH(QString, tool);
    QFETCH(QString, expectedAt);
    // The bare bundle has no tools, so every helper must name its missing tool and the path it
    // expected.
    AppBundle::setBundlePath(m_bareBundle);
    auto h = makeHelper(helper);
    Recorder recorder;
    h->setDelegate(&recorder);
    QString message;
    // The run is refused before any process starts, so no callback comes and the tools log stays
    // empty.
    QVERIFY(!h->processProtocol(protocol, std::nullopt, usb(QStringLiteral("usb:"), true), &message));
    QCOMPARE(message,
        QStringLiteral("The logger tool %1 is missing: it is expected at %2.").arg(tool, m_bareBundle + expectedAt));
    QVERIFY(!h->shellWrapper());
    QTest::qWait(50);
    QCOMPARE(recorder.results, 0);
    QVERIFY(records().isEmpty());

    // A settings error still comes first.
    QVERIFY(!h->processProtocol(protocol, std::nullopt, {{GPSRunSettingsDeviceKey, 2}}, &message));
    QCOMPARE(message, QStringLiteral("Unsupported device type: 2"));

    // iTrackU needs both of its scripts.
    if (helper == QLatin1String("iTrackU")) {
        const QString half = m_root.filePath(QStringLiteral("half"));
        QVERIFY(QDir().mkpath(half + QStringLiteral("/share/resources")));
        QVERIFY(QFile::copy(m_bareBundle + QStringLiteral("/Info.plist"), half + QStringLiteral("/Info.plist")));
        // A bundle with iTU4l.pl but no sr2x.pl: the missing second script is the one named.
        QVERIFY(QFile::copy(fakes() + QStringLiteral("/iTU4l.pl"), half + QStringLiteral("/share/resources/iTU4l.pl")));
        AppBundle::setBundlePath(half);
        QVERIFY(!h->processProtocol(protocol, std::nullopt, usb(QStringLiteral("usb:")), &message));
        QCOMPARE(message,
            QStringLiteral("The logger tool sr2x.pl is missing: it is expected at %1/share/resources/sr2x.pl.")
                .arg(half));
    }
    // An igotu2gpx that cannot be run.
    if (helper == QLatin1String("iGotU")) {
        const QString stuck = m_root.filePath(QStringLiteral("stuck"));
        QVERIFY(QDir().mkpath(stuck + QStringLiteral("/libexec/igotu/bin")));
        QVERIFY(QFile::copy(m_bareBundle + QStringLiteral("/Info.plist"), stuck + QStringLiteral("/Info.plist")));
        // QFile creates the file without execute permission, so igotu2gpx exists but cannot run.
        QFile plain(stuck + QStringLiteral("/libexec/igotu/bin/igotu2gpx"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        AppBundle::setBundlePath(stuck);
        QVERIFY(!h->processProtocol(protocol, std::nullopt, usb(QStringLiteral("usb:")), &message));
        QCOMPARE(message,
            QStringLiteral("The logger tool igotu2gpx at %1/libexec/igotu/bin/igotu2gpx cannot be run: it is not "
                           "executable.")
                .arg(stuck));
    }
}

void LoggersTest::royaltekProgress()
{
    GPSRoyaltekHelper h;
    Recorder recorder;
    QVERIFY(run(h, QString(), usb(QStringLiteral("usb:"), true), recorder, Env {{"FAKE_RGM_PROGRESS", "20 250 abc"}}));
    QVERIFY(recorder.downloaded);
    // The tool reports its progress while it clears the logger.
    qputenv("FAKE_RGM_PROGRESS", "20 250 abc");
    QVERIFY(h.clearLogger());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.clears, 1, 120000);
    qunsetenv("FAKE_RGM_PROGRESS");
    // Percentages as fractions, kept within 0..1; a piece that starts with no number reads as 0.
    QVERIFY(!recorder.progress.isEmpty());
    // 20 reads as 0.2, 250 is capped at 1.0, and "abc" starts with no number and reads as 0.
    QCOMPARE(recorder.progress.constFirst(), 0.2);
    for (double p : recorder.progress)
        QVERIFY2(p == 0.2 || p == 1.0 || p == 0.0, qPrintable(QString::number(p)));

    // The rule on its own, piece by piece.
    GPSRoyaltekHelper direct;
    Recorder pieces;
    direct.setDelegate(&pieces);
    // "42 percent" gives 0.42, "x9" gives 0, "-5" is raised to 0, and "100" gives 1.0, so progress
    // stays within 0..1.
    for (const char *piece : {"42 percent\n", "x9\n", "-5\n", "100\n"})
        direct.processAppendOutput(nullptr, QLatin1String(piece));
    QCOMPARE(pieces.progress, (QList<double> {0.42, 0.0, 0.0, 1.0}));
}

void LoggersTest::iGotUErrorText()
{
    GPSiGotUHelper h;
    Recorder recorder;
    h.setDelegate(&recorder);
    // The helper's output calls are driven straight away, with no process, to test how it turns
    // error text into a message.
    h.processAppendError(nullptr, QStringLiteral("Downloading tracks...\n"));
    h.processFinishedWithTerminationStatus(nullptr, 1);
    QVERIFY(recorder.failed);
    // Error text made only of "Downloading tracks...\n" gives a failure with no message.
    QVERIFY(!recorder.failure);

    Recorder second;
    h.setDelegate(&second);
    // Error text arriving in pieces is joined in order; once it holds more than that line, the
    // whole text is the message.
    h.processAppendError(nullptr, QStringLiteral("Downloading tracks...\nUSB error"));
    h.processAppendError(nullptr, QStringLiteral(": timeout"));
    // Status 0 without any GPX file is a failure too.
    h.processFinishedWithTerminationStatus(nullptr, 0);
    QCOMPARE(second.failure, std::optional<QString>(QStringLiteral("Downloading tracks...\nUSB error: timeout")));
}

// The shell's own message about a port it cannot open reads as the tool's reason, without the path
// and line of the temporary script.
void LoggersTest::shellMessageWithoutScriptPath()
{
    auto h = makeHelper(QStringLiteral("iTrackU"));
    Recorder recorder;
    // No file exists at this path, so the shell's redirection into stty fails before stty starts.
    const QString port = QStringLiteral("..") + m_devices + QStringLiteral("/ttyNotThere");
    QVERIFY(run(*h, QStringLiteral("s"), serial(port, false), recorder, Env {}));
    QCOMPARE(recorder.results, 1);
    QVERIFY(recorder.failed);
    // The message is only the shell's own text, the /dev path and its reason, without the script's
    // path and line in front.
    QCOMPARE(recorder.failure, std::optional(QStringLiteral("/dev/%1: No such file or directory\n").arg(port)));
}

// A tool that a signal ends, while it downloads or clears the logger, is named with the signal, as a
// killed GPSBabel is: never the shell's job line with the script's temporary paths. What the tool
// wrote follows; no later line of the script runs, and the run leaves no file behind.
void LoggersTest::signalledToolIsNamed_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("signal"); // FAKE_SIGNAL of the stand-ins: "<tool>:<signal>"
    QTest::addColumn<bool>("clearing"); // while the logger is cleared after a good download
    QTest::addColumn<QStringList>("tools"); // the tools that ran, in order, in that script
    QTest::addColumn<QString>("expected");

    const QString segv = QStringLiteral("signal SIGSEGV (Segmentation fault).");
    // A plain file as a working serial port, so the serial rows get past stty unless stty itself
    // is signalled.
    const QString tty = QStringLiteral("..") + m_devices + QStringLiteral("/ttySignalled");
    QFile(m_devices + QStringLiteral("/ttySignalled")).open(QIODevice::WriteOnly);
    QTest::newRow("Royaltek download") << "Royaltek"
                                       << "" << serial(tty, true) << "rgm3800.py:SEGV" << false
                                       << QStringList {"rgm3800.py"} << "rgm3800.py stopped unexpectedly: " + segv;
    QTest::newRow("Royaltek clearing") << "Royaltek"
                                       << "" << serial(tty, true) << "rgm3800.py:SEGV" << true
                                       << QStringList {"rgm3800.py"} << "rgm3800.py stopped unexpectedly: " + segv;
    QTest::newRow("iGotU download") << "iGotU"
                                    << "" << usb(QStringLiteral("usb:"), true) << "igotu2gpx:KILL" << false
                                    << QStringList {"igotu2gpx"}
                                    << "igotu2gpx stopped unexpectedly: signal SIGKILL (Killed).";
    QTest::newRow("iGotU clearing") << "iGotU"
                                    << "" << usb(QStringLiteral("usb:"), true) << "igotu2gpx:SEGV" << true
                                    << QStringList {"igotu2gpx"} << "igotu2gpx stopped unexpectedly: " + segv;
    // The tool named is the one the signal ended, wherever it stands in the script.
    QTest::newRow("iTrackU line settings") << "iTrackU"
                                           << "s" << serial(tty, true) << "stty:TERM" << false << QStringList {"stty"}
                                           << "stty stopped unexpectedly: signal SIGTERM (Terminated).";
    QTest::newRow("iTrackU conversion") << "iTrackU"
                                        << "p" << usb(QStringLiteral("usb:"), true) << "sr2x.pl:SEGV" << false
                                        << QStringList {"iTU4l.pl", "sr2x.pl"}
                                        << "sr2x.pl stopped unexpectedly: " + segv;
    QTest::newRow("iTrackU clearing") << "iTrackU"
                                      << "s" << serial(tty, true) << "iTU4l.pl:ABRT" << true
                                      << QStringList {"stty", "iTU4l.pl"}
                                      << "iTU4l.pl stopped unexpectedly: signal SIGABRT (Aborted).";
}

void LoggersTest::signalledToolIsNamed()
{
    QFETCH(QString, helper);
    QFETCH(QString, protocol);
    QFETCH(QVariantMap, settings);
    QFETCH(QString, signal);
    QFETCH(bool, clearing);
    QFETCH(QStringList, tools);
    QFETCH(QString, expected);

    auto h = makeHelper(helper);
    Recorder recorder;
    const QStringList before = temporaryEntries();
    std::optional<QString> failure;
    if (clearing) {
        QVERIFY(run(*h, protocol, settings, recorder, Env {}));
        // The clearing rows start from a good download; its file and the tools log are removed so
        // only the clear's tools are counted.
        QVERIFY2(recorder.downloaded, qPrintable(recorder.failure.value_or(QString())));
        QFile::remove(*recorder.downloaded);
        QFile::remove(m_log);
        // FAKE_SIGNAL is set only while clearLogger starts the clear script, which inherits it.
        qputenv("FAKE_SIGNAL", signal.toUtf8());
        const bool started = h->clearLogger();
        qunsetenv("FAKE_SIGNAL");
        QVERIFY(started);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.clears, 1, 120000);
        failure = recorder.clearFailure;
    } else {
        QVERIFY(run(*h, protocol, settings, recorder, Env {{"FAKE_SIGNAL", signal}}));
        QVERIFY(recorder.failed);
        failure = recorder.failure;
        // After a failed download there is nothing to clear, so clearLogger refuses.
        QVERIFY(!h->clearLogger());
    }
    // The message is exactly the expected line, or that line followed by a newline and what the
    // tool wrote.
    QVERIFY2(failure && (*failure == expected || failure->startsWith(expected + QLatin1Char('\n'))),
        qPrintable(failure.value_or(QStringLiteral("(no message)"))));
    // The message never mentions the temporary folder where the script lives.
    QVERIFY2(!failure->contains(qmr_sharedTemporaryFolder()), qPrintable(*failure));
    QStringList ran;
    for (const Record &r : records())
        ran.append(r.constFirst());
    // The tools after the signalled one never ran.
    QCOMPARE(ran, tools);
    QCOMPARE(temporaryEntries(), before);
}

void LoggersTest::cancelLeavesNoToolRunning()
{
    const QString pidFile = m_root.filePath(QStringLiteral("igotu.pid"));
    auto h = makeHelper(QStringLiteral("iGotU"));
    Recorder recorder;
    h->setDelegate(&recorder);
    qputenv("FAKE_SLEEP", "30");
    qputenv("FAKE_PIDFILE", pidFile.toUtf8());
    QVERIFY(h->processProtocol(QString(), std::nullopt, usb(QStringLiteral("usb:"), true)));
    qunsetenv("FAKE_SLEEP");
    qunsetenv("FAKE_PIDFILE");

    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, 120000);
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(file.readAll().trimmed().toInt());
    QVERIFY(pid > 0);

    // The tool must be gone after cancel, without waiting out its sleep.
    h->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(isGone(pid), 120000);
    // The extra 300 ms gives a late callback time to arrive; a cancelled run reports no outcome
    // and no progress.
    QTest::qWait(300);
    QCOMPARE(recorder.results, 0);
    QVERIFY(recorder.progress.isEmpty());
    QCOMPARE(recordsOf(QStringLiteral("igotu2gpx")).size(), 1); // never cleared
}

// A killed application leaves no tool running: a driver process (this binary in a child mode) runs
// a Royaltek download over a stand-in that sleeps, and is killed with SIGKILL. The tool's shell, once
// gone, takes the tool with it.
void LoggersTest::killedApplicationLeavesNoToolRunning()
{
    const QString pidFile = m_root.filePath(QStringLiteral("rgm.pid"));
    QFile::remove(pidFile);
    QProcess driver;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kChildMode), QStringLiteral("driver"));
    env.insert(QLatin1String(kChildBundle), m_bundle);
    env.insert(QStringLiteral("FAKE_SLEEP"), QStringLiteral("60"));
    env.insert(QStringLiteral("FAKE_PIDFILE"), pidFile);
    driver.setProcessEnvironment(env);
    driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The driver is this binary in "driver" mode: runChild starts a Royaltek download and sits in
    // its event loop.
    driver.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(driver.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, 120000);
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t tool = pid_t(file.readAll().trimmed().toInt());
    QVERIFY(tool > 0);
    // The tool's parent is the script's shell, and the shell's parent must be the driver; this
    // confirms the process tree the kill relies on.
    const pid_t shell = parentOf(tool);
    QCOMPARE(parentOf(shell), pid_t(driver.processId()));

    driver.kill();
    // SIGKILL leaves the driver no chance to clean up, so only the kernel can end the shell, and
    // the shell in turn the tool.
    QVERIFY(driver.waitForFinished(120000));
    // The kernel ends the shell with the application, and the shell's tool with the shell.
    QTRY_VERIFY_WITH_TIMEOUT(isGone(shell), 120000);
    QTRY_VERIFY_WITH_TIMEOUT(isGone(tool), 120000);
}

void LoggersTest::deniedPortNamesItsGroup_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("protocol");
    // Text expected after the explanation: the shell's redirection error for iTrackU and the
    // tool's own words for the others.
    QTest::addColumn<QString>("toolText"); // what the shell or the tool says after the explanation
    QTest::newRow("iTrackU") << "iTrackU"
                             << "s"
                             << ": Permission denied\n";
    QTest::newRow("Royaltek") << "Royaltek"
                              << ""
                              << "could not open port ";
    QTest::newRow("GPSBabel") << "gpsbabel"
                              << "m241"
                              << "Can't initialise port ";
}

// A user outside the group that owns a serial port (dialout on Debian) may not open it: a failed
// download says so, names the group and how to join it, and keeps the tool's own text after it. The
// user is this test's root without its capabilities, run by a child; the port belongs to nobody and
// to the group, which root is not a member of.
void LoggersTest::deniedPortNamesItsGroup()
{
    QFETCH(QString, helper);
    QFETCH(QString, protocol);
    QFETCH(QString, toolText);
    // Only root can give the file to another owner; the child later drops root's capabilities so
    // ordinary permission checks apply to it.
    if (::geteuid() != 0)
        QSKIP("a port that root may not open needs root without its capabilities");
    const group *dialout = ::getgrnam("dialout");
    if (!dialout)
        QSKIP("no group dialout");
    const QString port = QStringLiteral("..") + m_devices + QStringLiteral("/ttyLocked");
    const QString device = QStringLiteral("/dev/") + port;
    QFile file(device);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // uid 65534 owns the file with group dialout, mode 0660, so only the owner and group members
    // may open it.
    QVERIFY(::chown(QFile::encodeName(device).constData(), 65534, dialout->gr_gid) == 0);
    QVERIFY(::chmod(QFile::encodeName(device).constData(), 0660) == 0);
    // Whoever may open it hears nothing of groups, nor of ports that are not there.
    QVERIFY(!GPSPortAccess::deniedMessage(device));
    QVERIFY(!GPSPortAccess::deniedMessage(m_devices + QStringLiteral("/ttyNotThere")));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kChildMode), QStringLiteral("denied:") + helper + QLatin1Char(':') + protocol);
    env.insert(QLatin1String(kChildBundle), m_bundle);
    env.insert(QStringLiteral("TST_LOGGERS_PORT"), port);
    child.setProcessEnvironment(env);
    // setpriv clears the capability bounding and inheritable sets before running this binary, so
    // the child runs as root without the capability to bypass file permissions.
    child.start(QStringLiteral("setpriv"),
        {QStringLiteral("--bounding-set=-all"), QStringLiteral("--inh-caps=-all"), QStringLiteral("--"),
            QCoreApplication::applicationFilePath()});
    QVERIFY(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    QVERIFY2(child.exitCode() == 0, qPrintable(out + QString::fromUtf8(child.readAllStandardError())));
    QVERIFY2(out.startsWith(QLatin1String("result=failed\nmessage=")), qPrintable(out));
    // Everything after the first "message=" is the failure message; the child prints it with no
    // trailing newline.
    const QString message = out.section(QStringLiteral("message="), 1);
    const QString explanation = QStringLiteral("You may not open the serial port %1: only members of the group "
                                               "\u201cdialout\u201d may. Add yourself to it (sudo adduser root "
                                               "dialout), then log out and back in: a group joined during a "
                                               "session counts from the next login on.\n")
                                    .arg(device);
    // The explanation names the port, the group and the command to join it, followed by the tool's
    // own text.
    QVERIFY2(message.startsWith(explanation), qPrintable(message));
    QVERIFY2(message.mid(explanation.size()).contains(toolText), qPrintable(message));
}

namespace {

// The child modes: "full-disk:<helper>:<protocol>" mounts a small file system for the temporary
// folder (inside the private mount namespace it was started in), fills it, runs an erasing download
// and prints what happened; "driver" starts a Royaltek download and waits to be killed.
int runChild(const QString &mode, int argc, char **argv)
{
    // The child needs an event loop of its own to run a helper's process and receive its
    // callbacks.
    QCoreApplication app(argc, argv);
    AppBundle::setBundlePath(qEnvironmentVariable(kChildBundle));
    registerGPSHelpers();
    // "full-disk:iTrackU:s" splits into the mode, the helper and the protocol; value() gives empty
    // text for a missing part. The exit codes 2 to 8 each tell which step failed, and the parent
    // only checks for 0.
    const QStringList parts = mode.split(QLatin1Char(':'));
    std::unique_ptr<GPSScriptHelper> helper;
    Recorder recorder;
    if (parts.value(0) == QLatin1String("driver")) {
        helper = makeHelper(QStringLiteral("Royaltek"));
        helper->setDelegate(&recorder);
        if (!helper->processProtocol(QString(), std::nullopt, usb(QStringLiteral("usb:"), true)))
            return 3;
        // The driver never ends by itself; the parent kills it with SIGKILL.
        return app.exec();
    }
    if (parts.value(0) == QLatin1String("denied")) {
        // An erasing serial download from TST_LOGGERS_PORT; prints its result and message last.
        const GPSHelperClass *c = GPSHelperManager::helperClassWithName(parts.value(1));
        // The helper is used as GPSHelper, without makeHelper's cast to GPSScriptHelper, so a
        // helper class that is not a script helper can be tested too.
        std::unique_ptr<GPSHelper> download = c ? c->makeDownloadHelper() : nullptr;
        if (!download)
            return 2;
        download->setDelegate(&recorder);
        QVariantMap settings = serial(qEnvironmentVariable("TST_LOGGERS_PORT"), true);
        // An explicit output path in the temporary folder for any helper that needs one.
        settings.insert(GPSRunSettingsOutPathKey, QDir::tempPath() + QStringLiteral("/denied.gpx"));
        QString message;
        if (!download->processProtocol(parts.value(2), std::nullopt, settings, &message)) {
            std::printf("not started: %s\n", qPrintable(message));
            return 7;
        }
        if (!QTest::qWaitFor([&] { return recorder.results > 0; }, 120000))
            return 8;
        std::printf("result=%s\n", recorder.failed ? "failed" : "downloaded");
        // No trailing newline, so the parent's section after "message=" is exactly the message.
        std::printf("message=%s", qPrintable(recorder.failure.value_or(QString())));
        return 0;
    }
    if (parts.value(0) != QLatin1String("full-disk"))
        return 2;
    const QByteArray mount = qgetenv("TST_LOGGERS_MOUNT");
    // A 256 KiB tmpfs over the mount point, visible only inside the private mount namespace this
    // child was started in.
    if (::mount("tmpfs", mount.constData(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
        std::printf("mount failed: %s\n", std::strerror(errno));
        return 4;
    }
    qputenv("TMPDIR", mount);
    // The tools log lives in the parent folder, outside the small file system, so writing it uses
    // none of the scarce room.
    qputenv("FAKE_LOG", mount + "/../full-disk-tools.log");
    QFile::remove(QString::fromUtf8(mount + "/../full-disk-tools.log"));
    // Leave about 12 KiB: room for the script and a raw dump, not for the log.
    if (!fillDisk(qmr_sharedTemporaryFolder() + QStringLiteral("/filler"), 12 * 1024))
        return 6;

    helper = makeHelper(parts.value(1));
    helper->setDelegate(&recorder);
    QString message;
    if (!helper->processProtocol(parts.value(2), std::nullopt, usb(QStringLiteral("usb:"), true), &message)) {
        std::printf("not started: %s\n", qPrintable(message));
        return 7;
    }
    if (!QTest::qWaitFor([&] { return recorder.results > 0; }, 120000))
        return 8;
    std::printf("result=%s\n", recorder.failed ? "failed" : "downloaded");
    std::printf("message=%s\n", qPrintable(recorder.failure.value_or(QString())));
    QFile log(QString::fromUtf8(mount + "/../full-disk-tools.log"));
    if (log.open(QIODevice::ReadOnly)) {
        const QByteArray all = log.readAll();
        // Matches the three helpers' clearing arguments; "\x1f-e" matches -e only as a whole field
        // after a separator.
        if (all.contains("clear") || all.contains("erase") || all.contains("\x1f-e"))
            std::printf("tool=cleared\n");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // When the child-mode variable is set, the same binary acts as driver or child and never
    // enters the test runner.
    const QString child = qEnvironmentVariable(kChildMode);
    if (!child.isEmpty())
        return runChild(child, argc, argv);
    QCoreApplication app(argc, argv);
    LoggersTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_loggers.moc"
