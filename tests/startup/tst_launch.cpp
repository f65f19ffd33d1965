// The real application started offscreen with damaged files in its folders: it must reach its main
// window, keep running, and quit in order; the damaged files are refused and kept.

#include "platform/PropertyList.h"
#include "support/LockHolder.h"
#include "support/PrivateMountChild.h"
#include "support/SharedBinaryPlist.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray storeHead()
{
    return "<?xml version=\"1.0\"?><objectstore format=\"1\" modelVersion=\"7.0\">"
           "<object entity=\"GPSPreset\" id=\"1\"><string key=\"name\">A</string>";
}

// The folders of a home of its own, under an offscreen display.
QProcessEnvironment appEnvironment(const QTemporaryDir &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Whether the process waits in the kernel for a file lock (a "->" line of /proc/locks).
bool waitsForALock(qint64 pid)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    const QByteArray id = QByteArray::number(pid);
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 5 && fields.at(1) == "->" && fields.at(5) == id)
            return true;
    }
    return false;
}

constexpr const char *kChildMode = "TST_LAUNCH_CHILD";

// In a private mount namespace: the account's home folder is a fresh tmpfs and the root file system is
// read-only, so nothing the application makes lands on the real disk. Starts the application without
// HOME (nor any XDG folder variable) and prints what it found, one "key=value" line each.
int runWithoutHome()
{
    const struct passwd *account = ::getpwuid(::getuid());
    if (!account || !account->pw_dir || std::strcmp(account->pw_dir, "/") == 0) {
        std::printf("skip=the account has no home folder of its own\n");
        return 0;
    }
    const QString home = QFile::decodeName(account->pw_dir);
    if (::mount("tmpfs", account->pw_dir, "tmpfs", 0, "size=32m,mode=0700") != 0
        || ::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        std::printf("skip=cannot mount here: %s\n", std::strerror(errno));
        return 0;
    }
    const QString runtime = home + QStringLiteral("/run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", kChildMode})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.setWorkingDirectory(QStringLiteral("/"));
    app.start(qEnvironmentVariable("TRELVANE_BUNDLE") + QStringLiteral("/bin/trelvane"), {});
    if (!app.waitForStarted(120000)) {
        std::printf("started=no\n");
        return 0;
    }
    const QString settings = home + QStringLiteral("/.config/Trelvane/Trelvane.plist");
    QDeadlineTimer deadline(120000);
    while (!PropertyList::readDictionary(settings).value_or(QVariantMap()).contains(QStringLiteral("daysUsed"))
        && app.state() == QProcess::Running && !deadline.hasExpired())
        QTest::qWait(50);
    std::printf("window=%s\n", app.state() == QProcess::Running && !deadline.hasExpired() ? "yes" : "no");
    ::kill(pid_t(app.processId()), SIGTERM);
    app.waitForFinished(120000);
    std::printf("exit=%d\n", app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1);
    const QString data = home + QStringLiteral("/.local/share/Trelvane");
    std::printf("store=%s\n", QFileInfo(data + QStringLiteral("/GPSPreset-7.0.storedata")).isFile() ? "yes" : "no");
    std::printf("log=%s\n",
        qPrintable(
            QString::fromUtf8(readAll(data + QStringLiteral("/Trelvane.log"))).section(QLatin1Char('\n'), 0, 0)));
    return 0;
}

} // namespace

class LaunchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A crash before the main window exists (here: no display for the GUI) still leaves a report,
    // and the reports of earlier runs that crashed as early are kept to the newest ten.
    void crashDuringStartLeavesReport()
    {
        QTemporaryDir home;
        const QDir reports(home.filePath(QStringLiteral("data/Trelvane/CrashReports")));
        QVERIFY(QDir().mkpath(reports.path()));
        QStringList earlier;
        for (int i = 10; i < 22; ++i) {
            earlier.append(QStringLiteral("20200101-0000%1-7.crash").arg(i));
            QFile file(reports.filePath(earlier.last()));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("Signal: 6 (SIGABRT)\nearlier\n");
        }
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-display"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        app.setStandardErrorFile(QProcess::nullDevice());
        app.start(qEnvironmentVariable("TRELVANE_BUNDLE") + QStringLiteral("/bin/trelvane"), {});
        QVERIFY(app.waitForFinished(120000));
        QCOMPARE(app.exitStatus(), QProcess::CrashExit);
        QStringList files = reports.entryList({QStringLiteral("*.crash")}, QDir::Files, QDir::Name);
        QCOMPARE(files.mid(0, 10), earlier.mid(2));
        QCOMPARE(files.size(), 11);
        const QByteArray report = readAll(reports.filePath(files.last()));
        QVERIFY(report.contains("Signal: 6 (SIGABRT)"));
        QVERIFY(!report.contains("earlier"));
    }

    // Each signal that ends a session or a terminal quits in order: the application says so and
    // exits with 0. One that was ignored when it started (nohup) stays ignored.
    void quitSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("ignoredAtStart");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGHUP under nohup") << int(SIGHUP) << true;
    }

    void quitSignal()
    {
        QFETCH(int, signal);
        QFETCH(bool, ignoredAtStart);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString settings = home.filePath(QStringLiteral("config/Trelvane/Trelvane.plist"));
        QProcess app;
        app.setProcessEnvironment(appEnvironment(home));
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        // As a desktop session starts it, whatever the test runner ignores; or as nohup does.
        app.setChildProcessModifier([ignoredAtStart] {
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGHUP, ignoredAtStart ? SIG_IGN : SIG_DFL);
        });
        app.start(qEnvironmentVariable("TRELVANE_BUNDLE") + QStringLiteral("/bin/trelvane"), {});
        QVERIFY(app.waitForStarted(120000));
        QDeadlineTimer deadline(120000);
        while (!PropertyList::readDictionary(settings).value_or(QVariantMap()).contains(QStringLiteral("daysUsed"))
            && app.state() == QProcess::Running && !deadline.hasExpired())
            QTest::qWait(50);
        QCOMPARE(app.state(), QProcess::Running);

        ::kill(pid_t(app.processId()), signal);
        int ending = signal;
        if (ignoredAtStart) {
            QVERIFY(!app.waitForFinished(1500));
            ending = SIGTERM;
            ::kill(pid_t(app.processId()), ending);
        }
        QVERIFY(app.waitForFinished(120000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        const QString log = QString::fromUtf8(readAll(home.filePath(QStringLiteral("data/Trelvane/Trelvane.log"))));
        // One quit, by the signal that was not ignored.
        QRegularExpressionMatchIterator quits
            = QRegularExpression(QStringLiteral("Quitting on signal (\\d+)")).globalMatch(log);
        QVERIFY2(quits.hasNext(), qPrintable(log));
        QCOMPARE(quits.next().captured(1).toInt(), ending);
        QVERIFY(!quits.hasNext());
        // Steps that do not apply on this system (moving into an Applications folder) say nothing.
        QVERIFY2(!log.contains(QLatin1String("Applications folder")), qPrintable(log));
    }

    // Started without HOME (env -i, a service manager): the folders are those of the account's home
    // folder, as in the user's other runs, not /.config and /.local/share, and the presets are saved.
    void startsWithoutHome()
    {
        if (const auto refused = PrivateMountNamespace::refused())
            QSKIP(qPrintable(*refused));
        if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
            QSKIP("unshare is not installed");
        const PrivateMountChild child = runInPrivateMounts({{QLatin1String(kChildMode), QStringLiteral("no-home")}});
        QVERIFY(child.finished);
        QVERIFY2(child.exitCode == 0, qPrintable(child.output + child.errors));
        if (child.output.startsWith(QLatin1String("skip=")))
            QSKIP(qPrintable(child.output.trimmed()));
        QVERIFY2(child.output.contains(QLatin1String("window=yes\n")), qPrintable(child.output + child.errors));
        QVERIFY2(child.output.contains(QLatin1String("exit=0\n")), qPrintable(child.output));
        QVERIFY2(child.output.contains(QLatin1String("store=yes\n")), qPrintable(child.output));
        QVERIFY2(child.output.contains(QLatin1String("HOME is not set: using the account's home folder")),
            qPrintable(child.output));
    }

    // Relative base folder variables are not valid ones: the settings and the presets stay in the
    // default folders, with the log, wherever the application is started from.
    void relativeBaseFolders()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString work = home.filePath(QStringLiteral("work"));
        const QString runtime = home.filePath(QStringLiteral("run"));
        for (const QString &dir : {work, runtime})
            QVERIFY(QDir().mkpath(dir));
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), QStringLiteral("data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), QStringLiteral("cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.setWorkingDirectory(work);
        app.start(qEnvironmentVariable("TRELVANE_BUNDLE") + QStringLiteral("/bin/trelvane"), {});
        QVERIFY(app.waitForStarted(120000));
        const QString settings = home.filePath(QStringLiteral(".config/Trelvane/Trelvane.plist"));
        QDeadlineTimer deadline(120000);
        while (!PropertyList::readDictionary(settings).value_or(QVariantMap()).contains(QStringLiteral("daysUsed"))
            && app.state() == QProcess::Running && !deadline.hasExpired())
            QTest::qWait(50);
        QCOMPARE(app.state(), QProcess::Running);
        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(120000));
        QCOMPARE(app.exitCode(), 0);
        QVERIFY(QFileInfo(home.filePath(QStringLiteral(".local/share/Trelvane/GPSPreset-7.0.storedata"))).isFile());
        QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        const QString log
            = QString::fromUtf8(readAll(home.filePath(QStringLiteral(".local/share/Trelvane/Trelvane.log"))));
        QVERIFY2(log.contains(QStringLiteral("XDG_DATA_HOME is a relative path (data): using the default instead")),
            qPrintable(log));
    }

    void damagedFileAtStart_data()
    {
        QTest::addColumn<QString>("file"); // "store" or "defaults"
        QTest::addColumn<QByteArray>("contents");
        const QByteArray tail = "</object></objectstore>\n";
        QTest::newRow("store nested 10000 deep") << "store"
                                                 << storeHead() + "<dict key=\"settings\">"
                + QByteArray("<dict key=\"k\">").repeated(9999) + QByteArray("</dict>").repeated(10000) + tail;
        QTest::newRow("store above 8 MiB") << "store" << storeHead() + tail + QByteArray(8 * 1024 * 1024 + 1, ' ');
        QTest::newRow("store that is not a store") << "store" << QByteArray("<objectstore format=\"1\"");
        // 750 KB of references to one 4,000-character entity: expanded, gigabytes and no window.
        const QByteArray entity = "<!DOCTYPE objectstore [<!ENTITY e \"" + QByteArray(4000, 'x') + "\">]>";
        QTest::newRow("store declaring an entity") << "store"
                                                   << "<?xml version=\"1.0\"?>" + entity + storeHead().mid(21)
                + QByteArray("&e;").repeated(250000) + "</string>" + tail;
        // 3 MB in UTF-16 whose comment, read byte for byte, seems to end the prolog: 500,000
        // references to a 4,000-character parameter entity, expanded inside the declaration.
        const QString decoy = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!--\u2D2D\u4E3E <a> -->");
        const QString parameter = QStringLiteral("<!DOCTYPE objectstore [<!ENTITY % p \"<!--") + QString(4000, u'x')
            + QStringLiteral("-->\"> ") + QStringLiteral("%p;").repeated(500000) + QStringLiteral("]>");
        QTest::newRow("store in UTF-16 declaring an entity")
            << "store"
            << QByteArray(QStringEncoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom)
                              .encode(decoy + parameter + QString::fromLatin1(storeHead().mid(21) + tail)));
        // The same entity in EBCDIC, behind an ASCII declaration whose "L" reads as "<" there.
        QStringEncoder ebcdic("IBM037");
        QTest::newRow("store in EBCDIC declaring an entity") << "store"
                                                             << "<?xml version=\"1.0\" encoding=\"EBCDIC-CP-NL\"?>"
                + QByteArray(ebcdic.encode(parameter + QString::fromLatin1(storeHead().mid(21) + tail)));
        QTest::newRow("defaults unfolding into 2.6 GB") << "defaults" << sharedBinaryPlist(9, 4, 10000);
        // Within the limits of a property list, but each read took seconds to minutes.
        QTest::newRow("defaults of 100,000 references to one integer")
            << "defaults" << binaryReferencesToOneInteger(100000);
        QTest::newRow("defaults of 1,048,570 references to one integer")
            << "defaults" << binaryReferencesToOneInteger(1048570);
        QTest::newRow("defaults declaring an entity") << "defaults"
                                                      << "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e \""
                + QByteArray(4000, 'x') + "\">]><plist version=\"1.0\"><dict><key>name</key><string>"
                + QByteArray("&e;").repeated(250000) + "</string></dict></plist>";
        const QByteArray list = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>daysUsed</key>"
                                "<integer>41</integer><key>name</key><string>a";
        QTest::newRow("defaults with a NUL byte")
            << "defaults" << list + QByteArray(1, '\0') + "b</string></dict></plist>";
        QTest::newRow("defaults cut short") << "defaults" << list;
        // Read as it is, but written back larger than the limit.
        const QByteArray head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>foreign</key><string>";
        const QByteArray end = "</string></dict></plist>";
        QTest::newRow("defaults of 1 MiB, larger when saved")
            << "defaults" << head + QByteArray(1024 * 1024 - head.size() - end.size(), '>') + end;
        QTest::newRow("defaults nested a million deep") << "defaults"
                                                        << "<?xml version=\"1.0\"?><plist version=\"1.0\">"
                + QByteArray("<array>").repeated(1000000) + QByteArray("</array>").repeated(1000000) + "</plist>";
    }

    void damagedFileAtStart()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, contents);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString config = home.filePath(QStringLiteral("config/Trelvane"));
        const QString data = home.filePath(QStringLiteral("data/Trelvane"));
        const QString runtime = home.filePath(QStringLiteral("run"));
        for (const QString &dir : {config, data, runtime})
            QVERIFY(QDir().mkpath(dir));
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString settings = config + QStringLiteral("/Trelvane.plist");
        const QString store = data + QStringLiteral("/GPSPreset-7.0.storedata");
        const QString damaged = file == QLatin1String("store") ? store : settings;
        {
            QFile out(damaged);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(contents), contents.size());
        }

        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start(qEnvironmentVariable("TRELVANE_BUNDLE") + QStringLiteral("/bin/trelvane"), {});
        QVERIFY(app.waitForStarted(120000));

        // The day counter runs on the event loop's first turns, after the main window was shown.
        QDeadlineTimer deadline(120000);
        while (!PropertyList::readDictionary(settings).value_or(QVariantMap()).contains(QStringLiteral("daysUsed"))
            && app.state() == QProcess::Running && !deadline.hasExpired())
            QTest::qWait(50);
        QVERIFY2(app.state() == QProcess::Running, "the application ended at start");
        QVERIFY(!deadline.hasExpired());
        QTest::qWait(250);
        QCOMPARE(app.state(), QProcess::Running);
        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(120000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);

        const QString log = QString::fromUtf8(readAll(data + QStringLiteral("/Trelvane.log")));
        if (file == QLatin1String("store") && contents.size() > 8 * 1024 * 1024) {
            // Too large to be read: kept beside, told once, and a new store made.
            const QStringList beside
                = QDir(data).entryList({QStringLiteral("GPSPreset-7.0.storedata.too-large-*")}, QDir::Files);
            QCOMPARE(beside.size(), 1);
            QVERIFY(readAll(data + QLatin1Char('/') + beside.first()) == contents);
            QVERIFY(QFileInfo(store).size() < 64 * 1024);
            QCOMPARE(log.count(QStringLiteral("(ObjectStore error")), 1);
        } else if (file == QLatin1String("store")) {
            // Left as it was, and told once.
            QVERIFY(readAll(store) == contents);
            QCOMPARE(log.count(QStringLiteral("(ObjectStore error")), 1);
        } else {
            // Kept beside under a new name, and told once, naming it; the run started from the defaults
            // (a first day).
            const QStringList beside
                = QDir(config).entryList({QStringLiteral("Trelvane.plist.damaged-*")}, QDir::Files);
            QCOMPARE(beside.size(), 1);
            QVERIFY(readAll(config + QLatin1Char('/') + beside.first()) == contents);
            QVERIFY2(log.contains(QStringLiteral(": it was kept as ") + config + QLatin1Char('/') + beside.first()),
                qPrintable(log));
            QVERIFY2(log.count(QStringLiteral("(Trelvane-Settings error 1)")) == 1, qPrintable(log));
            QVERIFY2(log.contains(QStringLiteral("it was set aside as \u201c%1\u201d").arg(beside.first())),
                qPrintable(log));
            const QVariantMap saved = *PropertyList::readDictionary(settings);
            QCOMPARE(saved.value(QStringLiteral("daysUsed")).toLongLong(), 1);
            QVERIFY(!saved.contains(QStringLiteral("foreign")));
        }
    }

    void quitWithSettingsLocked_data()
    {
        QTest::addColumn<bool>("released");
        QTest::newRow("lock let go once the quit began") << true;
        QTest::newRow("lock held for good") << false;
    }

    // Another process holds the settings lock from the start: the application waits for it off its
    // main thread, quits on a signal all the same, and saves once the lock is let go, after its
    // window has gone; when it never is, it ends after the wait and the log names the lost keys.
    void quitWithSettingsLocked()
    {
        QFETCH(bool, released);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString config = home.filePath(QStringLiteral("config/Trelvane"));
        const QString settings = config + QStringLiteral("/Trelvane.plist");
        QVERIFY(QDir().mkpath(config));
        // The crash reporter's remembered answer is removed at every launch: a change made before the
        // event loop runs.
        const QVariantMap before {{QStringLiteral("CrashReporterAlwaysSend"), true}, {QStringLiteral("kept"), 1}};
        QVERIFY(PropertyList::write(settings, before));
        LockHolder holder;
        QVERIFY(holder.hold(settings + QStringLiteral(".lock")));

        QProcess app;
        app.setProcessEnvironment(appEnvironment(home));
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start(qEnvironmentVariable("TRELVANE_BUNDLE") + QStringLiteral("/bin/trelvane"), {});
        QVERIFY(app.waitForStarted(120000));
        QDeadlineTimer deadline(120000);
        while (!waitsForALock(app.processId()) && app.state() == QProcess::Running && !deadline.hasExpired())
            QTest::qWait(20);
        QVERIFY2(waitsForALock(app.processId()), "the application does not wait in the kernel for the lock");

        ::kill(pid_t(app.processId()), SIGTERM);
        const QString logPath = home.filePath(QStringLiteral("data/Trelvane/Trelvane.log"));
        while (!readAll(logPath).contains("Quitting on signal") && !deadline.hasExpired())
            QTest::qWait(20);
        QVERIFY2(readAll(logPath).contains("Quitting on signal"), readAll(logPath).constData());
        if (released) {
            QVERIFY(!app.waitForFinished(300));
            holder.release();
        }
        QVERIFY(app.waitForFinished(120000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        const QVariantMap saved = PropertyList::readDictionary(settings).value_or(QVariantMap());
        const QString log = QString::fromUtf8(readAll(logPath));
        QVERIFY(PropertyList::isEqual(saved.value(QStringLiteral("kept")), qlonglong(1)));
        QCOMPARE(saved.contains(QStringLiteral("CrashReporterAlwaysSend")), !released);
        QRegularExpression lost(QStringLiteral("The user defaults could not be saved to .*: the changes of "
                                               ".*CrashReporterAlwaysSend.* are lost"));
        QVERIFY2(log.contains(lost) == !released, qPrintable(log));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariable(kChildMode) == QLatin1String("no-home"))
        return runWithoutHome();
    LaunchTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_launch.moc"
