// The real application started offscreen with damaged files in its folders: it must reach its main
// window, keep running, and quit in order; the damaged files are refused and kept.

#include "platform/PropertyList.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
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

} // namespace

class LaunchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A crash before the main window exists (here: no display for the GUI) still leaves a report.
    void crashDuringStartLeavesReport()
    {
        QTemporaryDir home;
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
        const QDir reports(home.filePath(QStringLiteral("data/Trelvane/CrashReports")));
        const QStringList files = reports.entryList({QStringLiteral("*.crash")}, QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY(readAll(reports.filePath(files.first())).contains("Signal: 6 (SIGABRT)"));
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
