// The real application started offscreen with damaged files in its folders: it must reach its main
// window, keep running, and quit in order; the damaged files are refused and kept.

#include "platform/PropertyList.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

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
        QVERIFY(app.waitForFinished(20000));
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
        QVERIFY(app.waitForStarted(5000));
        QDeadlineTimer deadline(20000);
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
        QVERIFY(app.waitForFinished(10000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        const QString log = QString::fromUtf8(readAll(home.filePath(QStringLiteral("data/Trelvane/Trelvane.log"))));
        // One quit, by the signal that was not ignored.
        QRegularExpressionMatchIterator quits
            = QRegularExpression(QStringLiteral("Quitting on signal (\\d+)")).globalMatch(log);
        QVERIFY2(quits.hasNext(), qPrintable(log));
        QCOMPARE(quits.next().captured(1).toInt(), ending);
        QVERIFY(!quits.hasNext());
    }

    void damagedFileAtStart_data()
    {
        QTest::addColumn<QString>("file"); // "store" or "defaults"
        QTest::addColumn<QByteArray>("contents");
        const QByteArray tail = "</object></objectstore>\n";
        QTest::newRow("store nested 10000 deep") << "store"
                                                 << storeHead() + "<dict key=\"settings\">"
                + QByteArray("<dict key=\"k\">").repeated(9999) + QByteArray("</dict>").repeated(10000) + tail;
        QTest::newRow("store above 64 MiB") << "store" << storeHead() + tail + QByteArray(64 * 1024 * 1024 + 1, ' ');
        QTest::newRow("store that is not a store") << "store" << QByteArray("<objectstore format=\"1\"");
        const QByteArray list = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>daysUsed</key>"
                                "<integer>41</integer><key>name</key><string>a";
        QTest::newRow("defaults with a NUL byte")
            << "defaults" << list + QByteArray(1, '\0') + "b</string></dict></plist>";
        QTest::newRow("defaults cut short") << "defaults" << list;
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
        QVERIFY(app.waitForStarted(5000));

        // The day counter runs on the event loop's first turns, after the main window was shown.
        QDeadlineTimer deadline(20000);
        while (!PropertyList::readDictionary(settings).value_or(QVariantMap()).contains(QStringLiteral("daysUsed"))
            && app.state() == QProcess::Running && !deadline.hasExpired())
            QTest::qWait(50);
        QVERIFY2(app.state() == QProcess::Running, "the application ended at start");
        QVERIFY(!deadline.hasExpired());
        QTest::qWait(250);
        QCOMPARE(app.state(), QProcess::Running);
        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(10000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);

        const QString log = QString::fromUtf8(readAll(data + QStringLiteral("/Trelvane.log")));
        if (file == QLatin1String("store")) {
            // Left as it was, and told once.
            QVERIFY(readAll(store) == contents);
            QCOMPARE(log.count(QStringLiteral("(ObjectStore error")), 1);
        } else {
            // Kept beside under a new name; the run started from the defaults (a first day).
            const QStringList beside
                = QDir(config).entryList({QStringLiteral("Trelvane.plist.damaged-*")}, QDir::Files);
            QCOMPARE(beside.size(), 1);
            QVERIFY(readAll(config + QLatin1Char('/') + beside.first()) == contents);
            QVERIFY2(log.contains(QStringLiteral("is damaged: it was kept as")), qPrintable(log));
            QCOMPARE(PropertyList::readDictionary(settings)->value(QStringLiteral("daysUsed")).toLongLong(), 1);
        }
    }
};

QTEST_GUILESS_MAIN(LaunchTest)
#include "tst_launch.moc"
