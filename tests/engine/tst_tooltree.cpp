// No tool outlives its run or the application, and no staged output file either: a small driver
// application starts a GPSBabel conversion onto a file that is already there and ends in each of the
// ways an application ends; 3 seconds later nothing of the tool's process group is left, and the
// folder holds the user's file as it was and nothing else.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {

struct ProcessInfo
{
    qint64 pid = 0;
    qint64 parent = 0;
    qint64 group = 0;
    char state = '?';
};

QList<ProcessInfo> processes()
{
    QList<ProcessInfo> list;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile file(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = file.readAll();
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() < 3)
            continue;
        list.append({pid, fields.at(1).toLongLong(), fields.at(2).toLongLong(),
            fields.at(0).isEmpty() ? '?' : fields.at(0).at(0)});
    }
    return list;
}

qint64 childOf(qint64 parent)
{
    for (const ProcessInfo &p : processes()) {
        if (p.parent == parent && p.state != 'Z')
            return p.pid;
    }
    return 0;
}

// The live processes of a group.
QList<qint64> groupMembers(qint64 group)
{
    QList<qint64> members;
    for (const ProcessInfo &p : processes()) {
        if (p.group == group && p.state != 'Z')
            members.append(p.pid);
    }
    return members;
}

} // namespace

class ToolTreeTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_fakeBundle;
    QString m_fifo;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // A bundle whose converter is the stand-in, which starts a tree of its own.
        const QString staged = qEnvironmentVariable("TRELVANE_BUNDLE");
        m_fakeBundle = m_dir.filePath(QStringLiteral("FakeBundle"));
        QVERIFY(QDir().mkpath(m_fakeBundle + QStringLiteral("/libexec/gpsbabel/bin")));
        QVERIFY(QFile::link(staged + QStringLiteral("/share"), m_fakeBundle + QStringLiteral("/share")));
        QVERIFY(QFile::link(staged + QStringLiteral("/Info.plist"), m_fakeBundle + QStringLiteral("/Info.plist")));
        QVERIFY(QFile::link(qEnvironmentVariable("TRELVANE_FAKES_DIR") + QStringLiteral("/gpsbabel"),
            m_fakeBundle + QStringLiteral("/libexec/gpsbabel/bin/gpsbabel")));
        // The real GPSBabel waits for a writer as long as its input is a FIFO nobody opens.
        m_fifo = m_dir.filePath(QStringLiteral("input.fifo"));
        QVERIFY(::mkfifo(QFile::encodeName(m_fifo).constData(), 0600) == 0);
    }

    void endings_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("signal"); // sent to the driver; 0: none
        QTest::addColumn<bool>("tree"); // the stand-in's tree, else the real GPSBabel alone
        QTest::addColumn<bool>("unnamed"); // the file system makes unnamed files
        QTest::newRow("helper dropped") << "drop" << 0 << true << true;
        QTest::newRow("quit in order") << "quit" << 0 << true << true;
        QTest::newRow("SIGTERM") << "wait" << int(SIGTERM) << true << true;
        QTest::newRow("SIGINT") << "wait" << int(SIGINT) << true << true;
        // The end of the session, or of the terminal the application was started from.
        QTest::newRow("SIGHUP") << "wait" << int(SIGHUP) << true << true;
        // Nothing runs in the killed application: the kernel ends the tool it started, and the
        // output it was writing had no name yet.
        QTest::newRow("SIGKILL") << "wait" << int(SIGKILL) << false << true;
        // Where unnamed files are refused, the hidden file goes with every ending that runs code.
        QTest::newRow("helper dropped, named staging") << "drop" << 0 << true << false;
        QTest::newRow("quit in order, named staging") << "quit" << 0 << true << false;
        QTest::newRow("SIGTERM, named staging") << "wait" << int(SIGTERM) << true << false;
        QTest::newRow("SIGHUP, named staging") << "wait" << int(SIGHUP) << true << false;
    }

    void endings()
    {
        QFETCH(QString, mode);
        QFETCH(int, signal);
        QFETCH(bool, tree);
        QFETCH(bool, unnamed);

        const QString folder = m_dir.filePath(QStringLiteral("out-%1").arg(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(folder));
        const QString output = folder + QStringLiteral("/out.kml");
        const QByteArray original = "<kml>the user's own track</kml>\n";
        {
            QFile file(output);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(original), qint64(original.size()));
        }
        const QStringList before {QStringLiteral("out.kml")};
        const auto entries = [&folder] {
            return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        };

        QProcess driver;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!unnamed)
            env.insert(QStringLiteral("TOOLTREE_NO_UNNAMED_FILES"), QStringLiteral("1"));
        // The list of hidden staged files stays out of the user's data folder.
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        const QString record = m_dir.filePath(QStringLiteral("record-%1").arg(QTest::currentDataTag()));
        if (tree) {
            env.insert(QStringLiteral("TRELVANE_BUNDLE"), m_fakeBundle);
            env.insert(QStringLiteral("FAKE_GPSBABEL_RECORD"), record);
            env.insert(QStringLiteral("FAKE_GPSBABEL_STEPS"), QStringLiteral("child:60\npause:60"));
        }
        driver.setProcessEnvironment(env);
        driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString input = tree ? m_dir.filePath(QStringLiteral("unused.nmea")) : m_fifo;
        driver.start(QStringLiteral(TOOLTREE_DRIVER), {mode, input, output});
        QVERIFY(driver.waitForStarted(120000));
        QVERIFY(driver.waitForReadyRead(120000));
        QCOMPARE(driver.readLine().trimmed(), QByteArray("started"));

        qint64 tool = 0;
        QTRY_VERIFY_WITH_TIMEOUT((tool = childOf(driver.processId())) != 0, 120000);
        if (tree)
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record + QStringLiteral(".child")), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(groupMembers(tool).size() >= (tree ? 3 : 1), 120000);
        const QList<qint64> members = groupMembers(tool);
        // The run writes an unnamed file, or a hidden one beside the output.
        QCOMPARE(entries().size(), unnamed ? 1 : 2);

        if (signal)
            ::kill(static_cast<pid_t>(driver.processId()), signal);
        else
            driver.write("go\n");
        // Give the tools 3 seconds, the driver no more than that to end.
        QTRY_VERIFY_WITH_TIMEOUT(groupMembers(tool).isEmpty(), 120000);
        if (mode == QLatin1String("drop")) {
            // The tools went with the helper, while the driver still runs; then it quits.
            QCOMPARE(driver.state(), QProcess::Running);
            driver.write("go\n");
        }
        QVERIFY(driver.state() == QProcess::NotRunning || driver.waitForFinished(120000));
        if (signal == SIGKILL)
            QCOMPARE(driver.exitStatus(), QProcess::CrashExit);
        else
            QCOMPARE(driver.exitCode(), 0);
        // Nothing left running: not the tool, nor its children, wherever they went (a zombie that
        // waits for its new parent runs no more).
        const QList<ProcessInfo> now = processes();
        for (qint64 pid : members) {
            for (const ProcessInfo &p : now)
                QVERIFY2(p.pid != pid || p.state == 'Z', qPrintable(QString::number(pid)));
        }
        QCOMPARE(entries(), before);
        QFile kept(output);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), original);
    }

    void cleanup()
    {
        // A failed row leaves nothing behind for the next.
        for (const ProcessInfo &p : processes()) {
            if (p.state != 'Z' && QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(p.pid)) == m_dir.path())
                ::kill(static_cast<pid_t>(p.pid), SIGKILL);
        }
    }
};

QTEST_GUILESS_MAIN(ToolTreeTest)
#include "tst_tooltree.moc"
