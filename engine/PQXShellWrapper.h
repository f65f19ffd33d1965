#pragma once

#include "platform/PlatformException.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringConverter>
#include <QStringDecoder>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

class PQXShellWrapperDelegate;

// Runs one program as a subprocess with a pipe on each standard stream, hands every piece of its
// output and error streams to the delegate as text and reports the end of the run, with the
// termination status, after the program has terminated and every piece has been delivered.
//
// Lifetime: make it with create(); the wrapper keeps itself alive from a successful start until it
// has delivered the end report, so its owner may drop its reference at any time.
//
// On Linux the child runs in its own process group, and stopProcess() signals the whole group, so a
// stopped script does not leave its tools running. When the application quits in order
// (QCoreApplication::aboutToQuit, which a SIGTERM, SIGINT or SIGHUP leads to as well) every running group is
// stopped before the process ends, without a report; should the process die unasked, the kernel
// ends the program it started (its own children are its own affair). Output is decoded as UTF-8 (ASCII is a subset):
// a multi-byte character split between two pieces is carried over, bytes that are not UTF-8 become
// U+FFFD and one line goes to the system log.
//
// A wrapper is used on the thread that made it. The main thread lets its event loop deliver the
// pieces and the end; a worker thread without an event loop calls waitForEnd(), which delivers them
// inside the call. A quit of the application does not stop a run a worker waits for (the caller
// bounds the wait); the parent-death signal ends the program should the thread that started it die.
class PQXShellWrapper : public QObject, public std::enable_shared_from_this<PQXShellWrapper>
{
    Q_OBJECT
public:
    // Text-encoding numbers as the callers know them.
    static constexpr quint64 kASCIIStringEncoding = 1;
    static constexpr quint64 kUTF8StringEncoding = 4;
    // Milliseconds between the polite stop signal and the forced one.
    static constexpr int kStopGraceMs = 2000;

    // Working directory and environment: absent inherits the application's. arguments[0] is the
    // program's path, used as given (never looked up on PATH).
    static std::shared_ptr<PQXShellWrapper> create(const std::optional<QString> &workingDirectory,
        const std::optional<QMap<QString, QString>> &environment, const QStringList &arguments,
        void *context = nullptr);
    ~PQXShellWrapper() override;

    PQXShellWrapperDelegate *delegate() const { return m_delegate; }
    void setDelegate(PQXShellWrapperDelegate *delegate) { m_delegate = delegate; }
    void *context() const { return m_context; }
    bool binaryOutput() const { return m_binaryOutput; }
    void setBinaryOutput(bool binary) { m_binaryOutput = binary; }
    // Nothing here calls it (input is UTF-8); kept as part of the wrapper's interface.
    void setInputStringEncoding(quint64 encoding) { m_inputEncoding = encoding; }
    void setOutputStringEncoding(quint64 encoding) { m_outputEncoding = encoding; }
    // A descriptor of this process (close-on-exec) that the program inherits under the same
    // number; no other program started meanwhile gets it. -1: none.
    void setInheritedDescriptor(int fd) { m_inheritedDescriptor = fd; }

    // Starts the run. Calls processStarted first. A program that cannot be launched (missing, not
    // executable, a working directory that does not exist) is returned as a failure with a name and
    // a reason, and no end report follows. A start that fails in a way seen only later is reported
    // at the next turn of the event loop as an end with status -1.
    std::optional<PlatformException> startProcess();
    // Asks the whole process group to end (SIGTERM, then SIGKILL after a grace period); the end of
    // the run follows in the ordinary way. Harmless on a wrapper that never launched.
    void stopProcess();
    // Writes to the subprocess's standard input: a QString (encoded in the input encoding) or a
    // QByteArray; anything else is refused with a system-log line.
    void appendInput(const QVariant &input);
    void closeInput();
    // Waits on this thread, for at most msecs (-1: without limit), until the end of the run has been
    // reported, delivering output and error pieces meanwhile. True when the end was reported (also
    // before the call); false when the run still goes on, or never started.
    bool waitForEnd(int msecs);

    // The signal that ended the program when this process had not asked for its end (stopProcess()):
    // a crash, or a kill from elsewhere. Absent while it runs and after any other end.
    std::optional<int> unaskedSignal() const { return m_unaskedSignal; }

    QStringList arguments() const { return m_arguments; }
    qint64 processId() const;

private:
    PQXShellWrapper(const std::optional<QString> &workingDirectory,
        const std::optional<QMap<QString, QString>> &environment, const QStringList &arguments, void *context);

    void readOutput();
    void readError();
    void deliverOutput(const QByteArray &bytes);
    void deliverError(const QByteArray &bytes);
    void taskStopped(int exitCode, QProcess::ExitStatus exitStatus);
    void startFailedLater();
    void stopForQuit();
    void cleanup(int status);
    QString decode(QStringDecoder &decoder, const QByteArray &bytes);

    std::optional<QString> m_workingDirectory;
    std::optional<QMap<QString, QString>> m_environment;
    QStringList m_arguments;
    void *m_context = nullptr;
    PQXShellWrapperDelegate *m_delegate = nullptr;
    quint64 m_inputEncoding = kUTF8StringEncoding;
    quint64 m_outputEncoding = kUTF8StringEncoding;
    bool m_binaryOutput = false;
    int m_inheritedDescriptor = -1;

    QProcess *m_task = nullptr;
    QStringDecoder m_stdoutDecoder {QStringConverter::Utf8};
    QStringDecoder m_stderrDecoder {QStringConverter::Utf8};
    qint64 m_pid = 0;
    bool m_launched = false;
    bool m_taskDidTerminate = false;
    bool m_ended = false;
    bool m_stopAsked = false;
    bool m_waiting = false;
    std::optional<int> m_unaskedSignal;
    std::shared_ptr<PQXShellWrapper> m_self;
};
