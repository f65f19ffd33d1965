// The logger-tool helpers: the scripts they write, and runs of those scripts with stand-in tools
// (tests/fakes) that record their arguments.

#include "engine/GPSHelperDelegate.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/helpers/GPSRoyaltekHelper.h"
#include "engine/helpers/GPSiGotUHelper.h"
#include "engine/helpers/GPSiTrackUHelper.h"
#include "platform/AppBundle.h"
#include "platform/SystemLog.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

struct Recorder : GPSHelperDelegate
{
    QList<double> progress;
    std::optional<QString> downloaded;
    bool failed = false;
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
};

// One tool run as the stand-ins record it: the tool's name, then its arguments.
using Record = QStringList;

QString fakes()
{
    return qEnvironmentVariable("TRELVANE_FAKES_DIR");
}

std::unique_ptr<GPSScriptHelper> makeHelper(const QString &name)
{
    const GPSHelperClass *c = GPSHelperManager::helperClassWithName(name);
    if (!c)
        return nullptr;
    std::unique_ptr<GPSHelper> helper = c->makeDownloadHelper();
    return std::unique_ptr<GPSScriptHelper>(dynamic_cast<GPSScriptHelper *>(helper.release()));
}

QVariantMap serial(const QString &port, bool erase = false)
{
    return {
        {QStringLiteral("device"), 1}, {QStringLiteral("serialDeviceName"), port}, {QStringLiteral("erase"), erase}};
}

QVariantMap usb(const QString &port, bool erase = false)
{
    return {{QStringLiteral("device"), 0}, {QStringLiteral("usbDeviceName"), port}, {QStringLiteral("erase"), erase}};
}

using Env = QMap<QString, QString>;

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
    void missingToolFailsWithTheShellsMessage_data();
    void missingToolFailsWithTheShellsMessage();
    void royaltekProgress();
    void iGotUErrorText();
    void cancelLeavesNoToolRunning();
    void cleanupTestCase();

private:
    QList<Record> records() const;
    QList<Record> recordsOf(const QString &tool) const;
    bool run(GPSScriptHelper &helper, const QString &protocol, const QVariantMap &settings, Recorder &recorder,
        const Env &env = {});

    QTemporaryDir m_root;
    QString m_bundle;
    QString m_bareBundle;
    QString m_log;
    QString m_devices;
};

void LoggersTest::initTestCase()
{
    QVERIFY(m_root.isValid());
    SystemLog::setMirrorFilePath(m_root.filePath(QStringLiteral("system.log")));
    QDir root(m_root.path());
    QVERIFY(root.mkpath(QStringLiteral("tmp")));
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

    // The same without any tool.
    m_bareBundle = root.filePath(QStringLiteral("bare"));
    QVERIFY(QDir().mkpath(m_bareBundle + QStringLiteral("/share/resources")));
    QVERIFY(QFile::copy(staged + QStringLiteral("/Info.plist"), m_bareBundle + QStringLiteral("/Info.plist")));

    // stty is called by name: the stand-in comes first on the search path.
    QVERIFY(root.mkpath(QStringLiteral("bin")));
    QVERIFY(QFile::copy(fakes() + QStringLiteral("/stty"), root.filePath(QStringLiteral("bin/stty"))));
    // Debian's interpreter, not a slower wrapper that may come first on the search path.
    if (QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
        QVERIFY(QFile::link(QStringLiteral("/usr/bin/python3"), root.filePath(QStringLiteral("bin/python3"))));
    qputenv("PATH", (root.filePath(QStringLiteral("bin")) + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());

    // Serial devices are "/dev/<name>": names that climb out of /dev reach files made here.
    m_devices = root.filePath(QStringLiteral("devices"));
    QVERIFY(root.mkpath(QStringLiteral("devices")));
    QVERIFY(root.mkpath(QStringLiteral("cwd")));
    QVERIFY(QDir::setCurrent(root.filePath(QStringLiteral("cwd"))));

    m_log = root.filePath(QStringLiteral("tools.log"));
    qputenv("FAKE_LOG", m_log.toUtf8());
    AppBundle::setBundlePath(m_bundle);
    registerGPSHelpers();
}

void LoggersTest::init()
{
    QFile::remove(m_log);
}

void LoggersTest::cleanup()
{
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

QList<Record> LoggersTest::recordsOf(const QString &tool) const
{
    QList<Record> list;
    for (const Record &r : records()) {
        if (r.constFirst() == tool)
            list.append(r);
    }
    return list;
}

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
    return QTest::qWaitFor([&] { return recorder.results > 0; }, 15000);
}

void LoggersTest::quoting()
{
    QCOMPARE(GPSScriptHelper::shellQuote(QString()), QStringLiteral("''"));
    QCOMPARE(GPSScriptHelper::shellQuote(QStringLiteral("a b")), QStringLiteral("'a b'"));
    QCOMPARE(
        GPSScriptHelper::shellQuote(QStringLiteral("x'; rm -rf ~; '")), QStringLiteral("'x'\\''; rm -rf ~; '\\'''"));
    QCOMPARE(GPSScriptHelper::deviceValue(QStringLiteral("usb:")), QStringLiteral("usb:"));
    QCOMPARE(GPSScriptHelper::deviceValue(QStringLiteral("ttyUSB0")), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(GPSScriptHelper::leadingInt(QStringLiteral("  42%\n")), 42);
    QCOMPARE(GPSScriptHelper::leadingInt(QStringLiteral("-7")), -7);
    QCOMPARE(GPSScriptHelper::leadingInt(QStringLiteral("abc 42")), 0);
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
        QCOMPARE(GPSHelperManager::helperClassWithName(QLatin1String(e.name)), e.descriptor);
        QCOMPARE(e.descriptor->creditString(), QLatin1String(e.credit));
        QVERIFY(!e.descriptor->supportedProtocols().isEmpty());
    }
    QCOMPARE(GPSiTrackUHelper::classDescriptor().supportedProtocols(),
        (QStringList {QStringLiteral("n"), QStringLiteral("p"), QStringLiteral("s")}));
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

    QVariantMap ignored = serial(QStringLiteral("ttyUSB0"));
    ignored.insert(QStringLiteral("outFormat"), QStringLiteral("kml,units=m"));
    ignored.insert(QStringLiteral("outPath"), QStringLiteral("/somewhere/else.kml"));
    ignored.insert(QStringLiteral("dataTypes"), QStringList {QStringLiteral("w")});

    QTest::newRow("iGotU usb:") << "iGotU"
                                << "" << usb(QStringLiteral("usb:")) << "{IGOTU} dump --gpx > {GPX} || exit\n";
    QTest::newRow("iGotU no port, erase") << "iGotU"
                                          << "" << usb(QString(), true)
                                          << "{IGOTU} dump --gpx > {GPX} || exit\n"
                                             "[ -s {GPX} ] && {IGOTU} clear\n";
    QTest::newRow("iGotU no settings at all") << "iGotU"
                                              << "" << QVariantMap() << "{IGOTU} dump --gpx > {GPX} || exit\n";
    QTest::newRow("iGotU serial, erase") << "iGotU"
                                         << "" << serial(QStringLiteral("usbserial-A1"), true)
                                         << "{IGOTU} dump -d 'usbserial-A1' --gpx > {GPX} || exit\n"
                                            "[ -s {GPX} ] && {IGOTU} clear -d 'usbserial-A1'\n";
    QTest::newRow("iTrackU serial, erase") << "iTrackU"
                                           << "s" << serial(QStringLiteral("usbserial-A1"), true)
                                           << "stty 115200 cs8 raw < '/dev/usbserial-A1' || exit\n"
                                              "perl {ITU} -m -d '/dev/usbserial-A1' -o {SR} || exit\n"
                                              "perl {SR2X} -i 'SiRFstarIII' -o {GPXBASE} gpx {SR} || exit\n"
                                              "[ -s {GPX} ] && stty 115200 cs8 raw < '/dev/usbserial-A1' || exit\n"
                                              "[ -s {GPX} ] && perl {ITU} -m -d '/dev/usbserial-A1' -e\n";
    QTest::newRow("iTrackU usb:") << "iTrackU"
                                  << "p" << usb(QStringLiteral("usb:"))
                                  << "perl {ITU} -m -a -o {SR} || exit\n"
                                     "perl {SR2X} -i 'PhotoTrackr' -o {GPXBASE} gpx {SR} || exit\n";
    QTest::newRow("iTrackU usb:, erase") << "iTrackU"
                                         << "n" << usb(QStringLiteral("usb:"), true)
                                         << "perl {ITU} -m -a -o {SR} || exit\n"
                                            "perl {SR2X} -i 'Nemerix' -o {GPXBASE} gpx {SR} || exit\n"
                                            "[ -s {GPX} ] && perl {ITU} -m -a -e\n";
    QTest::newRow("iTrackU serial over a USB adapter")
        << "iTrackU"
        << "s" << usb(QStringLiteral("ttyUSB1"))
        << "stty 115200 cs8 raw < '/dev/ttyUSB1' || exit\n"
           "perl {ITU} -m -d '/dev/ttyUSB1' -o {SR} || exit\n"
           "perl {SR2X} -i 'SiRFstarIII' -o {GPXBASE} gpx {SR} || exit\n";
    QTest::newRow("Royaltek usb:, erase") << "Royaltek"
                                          << "" << usb(QStringLiteral("usb:"), true)
                                          << "python3 {RGM} -d 'usb:' trackx 0- > {GPX} || exit\n"
                                             "[ -s {GPX} ] && python3 {RGM} -d 'usb:' erase all\n";
    QTest::newRow("Royaltek serial, run-only keys ignored")
        << "Royaltek"
        << "" << ignored << "python3 {RGM} -d '/dev/ttyUSB0' trackx 0- > {GPX} || exit\n";
}

void LoggersTest::scripts()
{
    QFETCH(QString, helper);
    QFETCH(QString, protocol);
    QFETCH(QVariantMap, settings);
    QFETCH(QString, expected);

    auto h = makeHelper(helper);
    QVERIFY(h);
    GPSScriptHelper::ScriptFiles files;
    QString message;
    const auto script = h->buildScript(protocol, settings, &files, &message);
    QVERIFY2(script, qPrintable(message));

    const QString tmp = QDir::tempPath();
    QVERIFY(files.gpxPath.startsWith(tmp) && files.gpxPath.endsWith(QLatin1String(".gpx")));
    QCOMPARE(files.rawDumpPath.isEmpty(), helper != QLatin1String("iTrackU"));
    if (!files.rawDumpPath.isEmpty())
        QVERIFY(files.rawDumpPath.startsWith(tmp) && files.rawDumpPath.endsWith(QLatin1String(".sr")));

    const auto q = &GPSScriptHelper::shellQuote;
    expected.replace(QStringLiteral("{IGOTU}"), q(m_bundle + QStringLiteral("/libexec/igotu/bin/igotu2gpx")))
        .replace(QStringLiteral("{ITU}"), q(m_bundle + QStringLiteral("/share/resources/iTU4l.pl")))
        .replace(QStringLiteral("{SR2X}"), q(m_bundle + QStringLiteral("/share/resources/sr2x.pl")))
        .replace(QStringLiteral("{RGM}"), q(m_bundle + QStringLiteral("/share/resources/rgm3800.py")))
        .replace(QStringLiteral("{GPXBASE}"), q(files.gpxPath.chopped(4)))
        .replace(QStringLiteral("{GPX}"), q(files.gpxPath))
        .replace(QStringLiteral("{SR}"), q(files.rawDumpPath));
    QCOMPARE(*script, QStringLiteral("#!/bin/bash\n") + expected);
}

void LoggersTest::refusals_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("message");

    const QVariantMap wifi {{QStringLiteral("device"), 2}};
    const QVariantMap three {{QStringLiteral("device"), 3}};
    QTest::newRow("iGotU Wi-Fi") << "iGotU"
                                 << "" << wifi << "Unsupported device type: 2";
    QTest::newRow("Royaltek -1") << "Royaltek"
                                 << "" << QVariantMap {{QStringLiteral("device"), -1}} << "Unsupported device type: -1";
    QTest::newRow("iTrackU Wi-Fi") << "iTrackU"
                                   << "s" << wifi << "Unsupported device type: 2";
    QTest::newRow("iTrackU protocol case differs") << "iTrackU"
                                                   << "P" << usb(QStringLiteral("usb:")) << "Unsupported protocol: P";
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
    QVERIFY(!h->processProtocol(protocol, std::nullopt, settings, &got));
    QCOMPARE(got, message);
    QVERIFY(!h->processProtocol(protocol, std::nullopt, settings)); // no out-parameter
    QVERIFY(!h->shellWrapper());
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

    const QString hostile = QStringLiteral("tty x'; touch pwned; '\"$(touch pwned)`touch pwned`");
    // "/dev/../<devices>/<hostile>" is a file of ours, for the line settings to read from.
    const QString port = QStringLiteral("..") + m_devices + QLatin1Char('/') + hostile;
    QFile device(m_devices + QLatin1Char('/') + hostile);
    QVERIFY(device.open(QIODevice::WriteOnly));
    device.close();

    auto h = makeHelper(helper);
    Recorder recorder;
    QVERIFY(run(*h, protocol, serial(port, true), recorder));
    QVERIFY2(recorder.downloaded, qPrintable(recorder.failure.value_or(QStringLiteral("(no message)"))));
    QVERIFY(QFileInfo(*recorder.downloaded).size() > 0);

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
    QTest::addColumn<QString>("errorText"); // empty: no message at all

    const QVariantMap usbErase = usb(QStringLiteral("usb:"), true);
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
                                       << QStringList {"iTU4l.pl", "sr2x.pl"} << "";
    QTest::newRow("Royaltek download fails")
        << "Royaltek"
        << "" << serialErase << Env {{"FAKE_RGM_STATUS", "1"}, {"FAKE_RGM_ERROR", "No response\n"}}
        << QStringList {"rgm3800.py"} << "No response\n";
    QTest::newRow("Royaltek empty log") << "Royaltek"
                                        << "" << usbErase << Env {{"FAKE_RGM_OUTPUT", ""}} << QStringList {"rgm3800.py"}
                                        << "";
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
    QVERIFY(run(*h, protocol, settings, recorder, env));
    QVERIFY(recorder.failed);
    QCOMPARE(recorder.results, 1);
    if (errorText.isEmpty())
        QVERIFY2(!recorder.failure, qPrintable(recorder.failure.value_or(QString())));
    else
        QVERIFY2(recorder.failure && recorder.failure->endsWith(errorText),
            qPrintable(recorder.failure.value_or(QString())));
    QStringList tools;
    for (const Record &r : records()) {
        tools.append(r.constFirst());
        QVERIFY2(!r.contains(QStringLiteral("-e")) && !r.contains(QStringLiteral("clear"))
                && !r.contains(QStringLiteral("erase")),
            "the logger was cleared");
    }
    QCOMPARE(tools, expectedTools);
}

void LoggersTest::missingToolFailsWithTheShellsMessage_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("protocol");
    QTest::addRow("iGotU") << "iGotU"
                           << "";
    QTest::addRow("iTrackU") << "iTrackU"
                             << "n";
    QTest::addRow("Royaltek") << "Royaltek"
                              << "";
}

void LoggersTest::missingToolFailsWithTheShellsMessage()
{
    QFETCH(QString, helper);
    QFETCH(QString, protocol);
    AppBundle::setBundlePath(m_bareBundle);
    auto h = makeHelper(helper);
    Recorder recorder;
    QVERIFY(run(*h, protocol, usb(QStringLiteral("usb:"), true), recorder));
    QVERIFY(recorder.failed);
    QVERIFY(recorder.failure);
    QVERIFY2(recorder.failure->contains(m_bareBundle), qPrintable(*recorder.failure));
    QVERIFY(records().isEmpty());
}

void LoggersTest::royaltekProgress()
{
    GPSRoyaltekHelper h;
    Recorder recorder;
    QVERIFY(run(h, QString(), usb(QStringLiteral("usb:"), true), recorder, Env {{"FAKE_RGM_PROGRESS", "20 250 abc"}}));
    QVERIFY(recorder.downloaded);
    // Percentages as fractions, kept within 0..1; a piece that starts with no number reads as 0.
    QVERIFY(!recorder.progress.isEmpty());
    QCOMPARE(recorder.progress.constFirst(), 0.2);
    for (double p : recorder.progress)
        QVERIFY2(p == 0.2 || p == 1.0 || p == 0.0, qPrintable(QString::number(p)));

    // The rule on its own, piece by piece.
    GPSRoyaltekHelper direct;
    Recorder pieces;
    direct.setDelegate(&pieces);
    for (const char *piece : {"42 percent\n", "x9\n", "-5\n", "100\n"})
        direct.processAppendOutput(nullptr, QLatin1String(piece));
    QCOMPARE(pieces.progress, (QList<double> {0.42, 0.0, 0.0, 1.0}));
}

void LoggersTest::iGotUErrorText()
{
    GPSiGotUHelper h;
    Recorder recorder;
    h.setDelegate(&recorder);
    h.processAppendError(nullptr, QStringLiteral("Downloading tracks...\n"));
    h.processFinishedWithTerminationStatus(nullptr, 1);
    QVERIFY(recorder.failed);
    QVERIFY(!recorder.failure);

    Recorder second;
    h.setDelegate(&second);
    h.processAppendError(nullptr, QStringLiteral("Downloading tracks...\nUSB error"));
    h.processAppendError(nullptr, QStringLiteral(": timeout"));
    // Status 0 without any GPX file is a failure too.
    h.processFinishedWithTerminationStatus(nullptr, 0);
    QCOMPARE(second.failure, std::optional<QString>(QStringLiteral("Downloading tracks...\nUSB error: timeout")));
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

    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, 10000);
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(file.readAll().trimmed().toInt());
    QVERIFY(pid > 0);

    h->cancel();
    const auto gone = [pid] {
        if (::kill(pid, 0) != 0)
            return true;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
    };
    QTRY_VERIFY_WITH_TIMEOUT(gone(), 10000);
    QTest::qWait(300);
    QCOMPARE(recorder.results, 0);
    QVERIFY(recorder.progress.isEmpty());
    QCOMPARE(recordsOf(QStringLiteral("igotu2gpx")).size(), 1); // never cleared
}

QTEST_GUILESS_MAIN(LoggersTest)
#include "tst_loggers.moc"
