// Subprocess runs against real programs: small bash scripts written by the tests.

#include "engine/PQXShellWrapper.h"
#include "engine/PQXShellWrapperDelegate.h"
#include "platform/SystemLog.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// Delegate that logs the kind of each callback to events in arrival order, appends stream text to
// output and error, and keeps the last status. status starts at 12345 so a test can tell whether
// an end was reported at all.
class Recorder : public PQXShellWrapperDelegate
{
public:
    QStringList events;
    QString output;
    QString error;
    int status = 12345;
    bool finished = false;
    // Counts output or error pieces that arrive after finished was set. endComesAfterEveryPiece
    // expects 0, because the end must follow the last piece.
    int outputPiecesAfterEnd = 0;

    void processAppendOutput(PQXShellWrapper *, const QString &piece) override
    {
        if (finished)
            ++outputPiecesAfterEnd;
        events << QStringLiteral("out");
        output += piece;
    }
    void processAppendError(PQXShellWrapper *, const QString &piece) override
    {
        if (finished)
            ++outputPiecesAfterEnd;
        events << QStringLiteral("err");
        error += piece;
    }
    void processStarted(PQXShellWrapper *) override { events << QStringLiteral("started"); }
    void processFinishedWithTerminationStatus(PQXShellWrapper *, int s) override
    {
        events << QStringLiteral("finished");
        status = s;
        // Set after status, so a test that polls finished already sees the status.
        finished = true;
    }
};

// Tells whether a pid is a running process. kill with signal 0 only probes that the process
// exists, and the state letter in /proc/<pid>/stat then rules out a zombie, which exists until it
// is reaped.
bool processAlive(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    // A zombie is not running any more.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The command name in parentheses may itself hold ')', so the last one is searched for. In
    // "123 (sleep) S 1 ..." the state is the character two past it, 'S'. With no ')' the process
    // counts as alive.
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

} // namespace

class ShellWrapperTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Writes a bash script into the test's temporary folder and returns its path. If the file
    // cannot be opened it returns an empty string, and the later launch then fails.
    QString script(const QString &name, const QByteArray &body)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write("#!/bin/bash\n" + body);
        file.close();
        // Owner read, write and execute, so the path can be the program itself rather than an
        // argument to bash.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    // Starts a wrapper whose first argument is the program, with the caller's working folder and
    // no environment map. The delegate is set before startProcess so that "started" is caught. A
    // launch failure is only logged, so the test then waits for finished until its timeout.
    std::shared_ptr<PQXShellWrapper> run(
        Recorder &recorder, const QStringList &arguments, const std::optional<QString> &cwd = std::nullopt)
    {
        auto wrapper = PQXShellWrapper::create(cwd, std::nullopt, arguments);
        wrapper->setDelegate(&recorder);
        // textIsDecodedAcrossPieces relies on every run asking for this encoding: it expects UTF-8
        // text anyway, and a log line saying the output could not be encoded.
        wrapper->setOutputStringEncoding(PQXShellWrapper::kASCIIStringEncoding);
        const auto failure = wrapper->startProcess();
        if (failure)
            qWarning() << "launch failed:" << failure->name << failure->reason;
        return wrapper;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The log is mirrored to a file in the temporary folder so that textIsDecodedAcrossPieces
        // can read what the wrapper logged.
        SystemLog::setMirrorFilePath(m_dir.filePath(QStringLiteral("log.txt")));
    }

    void endComesAfterEveryPiece_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("status");
        QTest::newRow("output only") << QByteArray("echo one; sleep 0.1; echo two\n") << "one\ntwo\n"
                                     << "" << 0;
        QTest::newRow("nothing at all") << QByteArray("exit 0\n") << ""
                                        << "" << 0;
        QTest::newRow("error text then exit 3")
            << QByteArray("echo out; echo bad >&2; sleep 0.1; echo worse >&2; exit 3\n") << "out\n"
            << "bad\nworse\n"
            << 3;
        // exec 1>&- closes standard output while the script still runs for 0.2 s. The output
        // stream therefore ends before the exit, and the status must still be awaited.
        QTest::newRow("output closed before exit")
            << QByteArray("echo early; exec 1>&-; sleep 0.2; exit 0\n") << "early\n"
            << "" << 0;
        QTest::newRow("error written last") << QByteArray("echo out; echo last >&2\n") << "out\n"
                                            << "last\n"
                                            << 0;
        // The 300000 characters arrive in many pieces, and all of them must be joined before the
        // end.
        QTest::newRow("large output") << QByteArray("head -c 300000 /dev/zero | tr '\\0' 'x'\n")
                                      << QString(300000, QLatin1Char('x')) << "" << 0;
    }

    void endComesAfterEveryPiece()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, output);
        QFETCH(QString, error);
        QFETCH(int, status);
        Recorder recorder;
        auto wrapper = run(recorder, {script(QStringLiteral("s.sh"), body)});
        // The two-minute limit only bounds a hung run; a passing row ends far sooner.
        QTRY_VERIFY_WITH_TIMEOUT(recorder.finished, 120000);
        QCOMPARE(recorder.events.first(), QStringLiteral("started"));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QCOMPARE(recorder.events.count(QStringLiteral("finished")), 1);
        QCOMPARE(recorder.output, output);
        QCOMPARE(recorder.error, error);
        QCOMPARE(recorder.status, status);
        // Events keep being processed for 50 ms, so a late piece would still reach the recorder
        // and be counted.
        QTest::qWait(50);
        QCOMPARE(recorder.outputPiecesAfterEnd, 0);
    }

    void launchFailuresAreReturned_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("cwd");
        QTest::newRow("missing program") << m_dir.filePath(QStringLiteral("nope")) << QString();
        // NOTEXEC is a marker. The test replaces it with a file written without setting execute
        // permission.
        QTest::newRow("not executable") << QStringLiteral("NOTEXEC") << QString();
        QTest::newRow("a folder") << m_dir.path() << QString();
        // A bare name is taken as a path and not searched for on PATH, so bash must fail here.
        QTest::newRow("bare name is not looked up on PATH") << QStringLiteral("bash") << QString();
        QTest::newRow("missing working folder")
            << QStringLiteral("/bin/true") << m_dir.filePath(QStringLiteral("gone"));
    }

    void launchFailuresAreReturned()
    {
        QFETCH(QString, program);
        QFETCH(QString, cwd);
        if (program == QLatin1String("NOTEXEC")) {
            program = m_dir.filePath(QStringLiteral("plain.txt"));
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("echo hi\n");
        }
        Recorder recorder;
        // An empty cwd column stands for no working folder at all.
        auto wrapper = PQXShellWrapper::create(
            cwd.isEmpty() ? std::nullopt : std::optional<QString>(cwd), std::nullopt, {program});
        wrapper->setDelegate(&recorder);
        const auto failure = wrapper->startProcess();
        QVERIFY(failure.has_value());
        QVERIFY(!failure->name.isEmpty());
        QVERIFY(!failure->reason.isEmpty());
        // Stopping a wrapper whose start failed must have no effect.
        wrapper->stopProcess(); // harmless
        std::weak_ptr<PQXShellWrapper> weak = wrapper;
        wrapper.reset();
        // No run was started, so nothing else holds the wrapper, and dropping the last owner frees
        // it at once.
        QVERIFY(weak.expired());
        QTest::qWait(50);
        // Even a failed start reports processStarted. Nothing follows it: no piece and no
        // finished.
        QCOMPARE(recorder.events, QStringList {QStringLiteral("started")});
    }

    // The arguments hold a space, a dollar sign, a semicolon and a quote. "[a b][$HOME;x']" shows
    // that each reaches the script as one unchanged argument, and pwd shows that the working
    // folder was applied.
    void workingFolderAndArguments()
    {
        Recorder recorder;
        auto wrapper = run(recorder,
            {script(QStringLiteral("pwd.sh"), "pwd; printf '[%s]' \"$@\"\n"), QStringLiteral("a b"),
                QStringLiteral("$HOME;x'")},
            m_dir.path());
        QTRY_VERIFY(recorder.finished);
        QCOMPARE(recorder.output, m_dir.path() + QStringLiteral("\n[a b][$HOME;x']"));
    }

    void signalDeathIsNeverSuccess()
    {
        Recorder recorder;
        // kill -KILL $$ ends the bash process itself after its first line of output.
        auto wrapper = run(recorder, {script(QStringLiteral("kill.sh"), "echo going; kill -KILL $$\n")});
        QTRY_VERIFY(recorder.finished);
        QCOMPARE(recorder.output, QStringLiteral("going\n"));
        // A death by signal is reported as the signal number, here SIGKILL, so it can never look
        // like status 0.
        QCOMPARE(recorder.status, SIGKILL);
    }

    // The script leaves a background sleep as its child and waits for it. Stopping must end that
    // child too, not only the script. The status is SIGTERM because the script does not catch that
    // signal.
    void stopEndsTheWholeToolTree()
    {
        const QString pidFile = m_dir.filePath(QStringLiteral("child.pid"));
        Recorder recorder;
        auto wrapper = run(recorder,
            {script(QStringLiteral("tree.sh"),
                QByteArray("sleep 60 & echo $! > '") + pidFile.toUtf8() + "'\necho ready\nwait\n")});
        // The pid file is written before "ready" is printed, so it can be read once that text has
        // arrived.
        QTRY_VERIFY(recorder.output.contains(QLatin1String("ready")));
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const pid_t child = file.readAll().trimmed().toInt();
        QVERIFY(child > 0);
        QVERIFY(processAlive(child));
        wrapper->stopProcess();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.finished, 120000);
        QCOMPARE(recorder.status, SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(child), 120000);
    }

    void stopForcesAToolThatIgnoresTheRequest()
    {
        Recorder recorder;
        // trap '' TERM makes bash ignore SIGTERM, so only a forced kill can end it.
        auto wrapper = run(recorder,
            {script(QStringLiteral("stubborn.sh"), "trap '' TERM\necho ready\nwhile true; do sleep 0.05; done\n")});
        QTRY_VERIFY(recorder.output.contains(QLatin1String("ready")));
        QElapsedTimer timer;
        timer.start();
        wrapper->stopProcess();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.finished, 120000);
        QCOMPARE(recorder.status, SIGKILL);
        // The forced kill comes only after the grace period; 100 ms are allowed for timer slack.
        QVERIFY(timer.elapsed() >= PQXShellWrapper::kStopGraceMs - 100);
    }

    void detachedRunEndsSilentlyAndFreesItself()
    {
        Recorder recorder;
        auto wrapper = run(recorder, {script(QStringLiteral("long.sh"), "echo hi; sleep 30\n")});
        QTRY_VERIFY(recorder.output.contains(QLatin1String("hi")));
        std::weak_ptr<PQXShellWrapper> weak = wrapper;
        const int eventsBefore = int(recorder.events.size());
        // The delegate is cleared before stopping, so the end of the run must reach no one.
        wrapper->setDelegate(nullptr);
        wrapper->stopProcess();
        wrapper.reset(); // the owner lets go at once; the run keeps the wrapper alive
        // The run keeps the wrapper alive until the process has ended. Right after the reset the
        // wrapper still exists, and it expires only once the killed script is gone.
        QVERIFY(!weak.expired());
        QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 120000);
        // The same count as before shows that nothing was delivered once the delegate was cleared.
        QCOMPARE(int(recorder.events.size()), eventsBefore);
    }

    // A worker thread without an event loop waits for the run: every piece and the end arrive inside
    // the call, the program is reaped (no zombie), and the wrapper is gone once the thread lets go.
    void workerThreadWaitsForTheEnd()
    {
        const QString quick = script(QStringLiteral("worker.sh"), "echo out; echo bad >&2; exit 3\n");
        const QString slow = script(QStringLiteral("worker-slow.sh"), "echo hi; sleep 30\n");
        Recorder recorder;
        Recorder slowRecorder;
        bool firstWait = true;
        bool shortWait = true;
        bool secondWait = false;
        bool sameThread = false;
        pid_t pid = 0;
        std::weak_ptr<PQXShellWrapper> weak;
        // The test thread reads what the lambda writes through its reference captures only after
        // worker->wait returns, so it never reads them while the worker runs.
        std::unique_ptr<QThread> worker(QThread::create([&] {
            auto wrapper = PQXShellWrapper::create(std::nullopt, std::nullopt, {quick});
            wrapper->setDelegate(&recorder);
            if (wrapper->startProcess())
                return;
            pid = pid_t(wrapper->processId());
            weak = wrapper;
            // waitForEnd blocks the worker, which has no event loop, until the run ends or 120000
            // ms pass, and returns whether the run ended.
            firstWait = wrapper->waitForEnd(120000);
            sameThread = wrapper->thread() == QThread::currentThread();

            auto stubborn = PQXShellWrapper::create(std::nullopt, std::nullopt, {slow});
            stubborn->setDelegate(&slowRecorder);
            if (stubborn->startProcess())
                return;
            // 200 ms is far short of the 30 s sleep, so this wait must return false. After
            // stopProcess, the second wait must return true with status SIGTERM.
            shortWait = stubborn->waitForEnd(200);
            stubborn->stopProcess();
            secondWait = stubborn->waitForEnd(120000);
        }));
        worker->start();
        QVERIFY(worker->wait(120000));
        QVERIFY(firstWait);
        QVERIFY(sameThread);
        QCOMPARE(recorder.events.first(), QStringLiteral("started"));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
        QCOMPARE(recorder.output, QStringLiteral("out\n"));
        QCOMPARE(recorder.error, QStringLiteral("bad\n"));
        QCOMPARE(recorder.status, 3);
        QVERIFY(pid > 0);
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
        QVERIFY(weak.expired());
        QVERIFY(!shortWait);
        QVERIFY(secondWait);
        QCOMPARE(slowRecorder.output, QStringLiteral("hi\n"));
        QCOMPARE(slowRecorder.status, SIGTERM);
    }

    // The only owner lets go right after the start. The run itself must keep the wrapper until its
    // output and end have reached the recorder, and only then free it.
    void ownerMayDropTheWrapperDuringARun()
    {
        Recorder recorder;
        auto wrapper = run(recorder, {script(QStringLiteral("drop.sh"), "sleep 0.2; echo done\n")});
        std::weak_ptr<PQXShellWrapper> weak = wrapper;
        wrapper.reset();
        QTRY_VERIFY(recorder.finished);
        QCOMPARE(recorder.output, QStringLiteral("done\n"));
        QTRY_VERIFY(weak.expired());
    }

    void aDescendantHoldingThePipeDoesNotHoldUpTheEnd()
    {
        const QString pidFile = m_dir.filePath(QStringLiteral("orphan.pid"));
        Recorder recorder;
        auto wrapper = run(recorder,
            {script(QStringLiteral("orphan.sh"),
                QByteArray("echo bye; sleep 600 & echo $! > '") + pidFile.toUtf8() + "'\nexit 0\n")});
        QTRY_VERIFY_WITH_TIMEOUT(recorder.finished, 120000);
        // The end came while the descendant still holds the pipe.
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const pid_t orphan = file.readAll().trimmed().toInt();
        QVERIFY(orphan > 0);
        // Liveness is read before the kill, and the kill runs before the check, so a failing check
        // still leaves no sleep behind.
        const bool orphanAlive = processAlive(orphan);
        ::kill(orphan, SIGKILL);
        QVERIFY(orphanAlive);
        QCOMPARE(recorder.output, QStringLiteral("bye\n"));
        QCOMPARE(recorder.status, 0);
    }

    void textIsDecodedAcrossPieces()
    {
        // "é" (C3 A9) split across two writes, then "ü" and a byte that is not UTF-8 on the error
        // stream, whose message names a path such as GPSBabel would.
        Recorder recorder;
        auto wrapper = run(recorder,
            {script(QStringLiteral("utf8.sh"),
                "printf 'caf\\xc3'; sleep 0.2; printf '\\xa9\\n'\n"
                "printf 'cannot open /home/j\\xc3\\xbcrgen/\\xff.gpx\\n' >&2\n")});
        QTRY_VERIFY(recorder.finished);
        // The first piece ends in the first byte of a two-byte sequence, and its second byte comes
        // 0.2 s later in another piece; the two must be decoded together.
        QCOMPARE(recorder.output, QString::fromUtf8("café\n"));
        QCOMPARE(recorder.error, QString::fromUtf8("cannot open /home/jürgen/\xEF\xBF\xBD.gpx\n"));
        QFile log(m_dir.filePath(QStringLiteral("log.txt")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The wrapper logs that the requested encoding did not fit, yet the text checked above
        // still arrived decoded as UTF-8.
        QVERIFY(log.readAll().contains("PQXShellWrapper - not able to encode output. Specified encoding: 1"));
    }

    void environmentReplacesTheApplications()
    {
        Recorder recorder;
        // The map becomes the child's whole environment, not an addition to the application's.
        // HOME is unset, so ${HOME:-none} gives "none".
        auto wrapper = PQXShellWrapper::create(std::nullopt,
            QMap<QString, QString> {{QStringLiteral("ONLY"), QStringLiteral("this")}},
            {script(QStringLiteral("env.sh"), "echo \"$ONLY:${HOME:-none}\"\n")});
        wrapper->setDelegate(&recorder);
        // startProcess returns an empty optional on success.
        QVERIFY(!wrapper->startProcess());
        QTRY_VERIFY(recorder.finished);
        QCOMPARE(recorder.output, QStringLiteral("this:none\n"));
    }
};

QTEST_GUILESS_MAIN(ShellWrapperTest)
#include "tst_shellwrapper.moc"
