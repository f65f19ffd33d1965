#include "engine/PQXShellWrapper.h"

#include "engine/PQXShellWrapperDelegate.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTimer>

#include <QDeadlineTimer>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const QString kLaunchErrorName = QStringLiteral("NSInvalidArgumentException");

void signalGroup(qint64 pgid, int signal)
{
    if (pgid > 1)
        ::kill(static_cast<pid_t>(-pgid), signal);
}

// Whether a process of the group still runs; a zombie that waits for its parent runs no more.
bool groupRuns(qint64 pgid)
{
    if (pgid <= 1 || ::kill(static_cast<pid_t>(-pgid), 0) != 0)
        return false;
    const QByteArray group = QByteArray::number(pgid);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.isEmpty() || !entry.at(0).isDigit())
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0)
            continue;
        // After the name: state, parent, group.
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 2 && fields.at(2) == group && fields.at(0) != "Z")
            return true;
    }
    return false;
}

} // namespace

std::shared_ptr<PQXShellWrapper> PQXShellWrapper::create(const std::optional<QString> &workingDirectory,
    const std::optional<QMap<QString, QString>> &environment, const QStringList &arguments, void *context)
{
    return std::shared_ptr<PQXShellWrapper>(new PQXShellWrapper(workingDirectory, environment, arguments, context));
}

PQXShellWrapper::PQXShellWrapper(const std::optional<QString> &workingDirectory,
    const std::optional<QMap<QString, QString>> &environment, const QStringList &arguments, void *context)
    : m_workingDirectory(workingDirectory)
    , m_environment(environment)
    , m_arguments(arguments)
    , m_context(context)
{
}

PQXShellWrapper::~PQXShellWrapper()
{
    if (m_task) {
        m_task->disconnect(this);
        if (m_task->state() != QProcess::NotRunning) {
            signalGroup(m_pid, SIGKILL);
            m_task->waitForFinished(1000);
        }
    }
}

qint64 PQXShellWrapper::processId() const
{
    return m_pid;
}

std::optional<PlatformException> PQXShellWrapper::startProcess()
{
    if (m_delegate)
        m_delegate->processStarted(this);

    const QString program = m_arguments.value(0);
    const QFileInfo programInfo(program);
    if (program.isEmpty() || !programInfo.exists() || programInfo.isDir() || !programInfo.isExecutable())
        return PlatformException {kLaunchErrorName, QStringLiteral("launch path not accessible"), {}};
    if (m_workingDirectory && !QFileInfo(*m_workingDirectory).isDir())
        return PlatformException {kLaunchErrorName, QStringLiteral("working directory doesn't exist."), {}};

    m_task = new QProcess(this);
    // Absolute, so QProcess never searches PATH for it.
    m_task->setProgram(programInfo.absoluteFilePath());
    m_task->setArguments(m_arguments.mid(1));
    if (m_workingDirectory)
        m_task->setWorkingDirectory(*m_workingDirectory);
    if (m_environment) {
        QProcessEnvironment env;
        for (auto it = m_environment->cbegin(); it != m_environment->cend(); ++it)
            env.insert(it.key(), it.value());
        m_task->setProcessEnvironment(env);
    }
    // In the child, before the program runs: a group of its own, so that a stop reaches every
    // process the program starts; and the kernel ends the program should this process die without
    // stopping it. A parent that died before the request was made can no longer ask: then the child
    // ends at once.
    const pid_t parent = ::getpid();
    const int inherited = m_inheritedDescriptor;
    m_task->setChildProcessModifier([parent, inherited] {
        if (inherited >= 0)
            ::fcntl(inherited, F_SETFD, ::fcntl(inherited, F_GETFD) & ~FD_CLOEXEC);
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::raise(SIGKILL);
    });

    connect(m_task, &QProcess::readyReadStandardOutput, this, &PQXShellWrapper::readOutput);
    connect(m_task, &QProcess::readyReadStandardError, this, &PQXShellWrapper::readError);
    connect(m_task, &QProcess::finished, this, &PQXShellWrapper::taskStopped);

    m_task->start(QIODevice::ReadWrite);
    if (!m_task->waitForStarted(-1)) {
        const QString reason = m_task->errorString();
        m_task->disconnect(this);
        if (m_task->error() == QProcess::FailedToStart && !reason.isEmpty()) {
            delete m_task;
            m_task = nullptr;
            return PlatformException {kLaunchErrorName, reason, {}};
        }
        // Anything else surfaces as the end of a run that never ran.
        m_self = shared_from_this();
        QTimer::singleShot(0, this, [this] { startFailedLater(); });
        return std::nullopt;
    }
    m_pid = m_task->processId();
    m_launched = true;
    m_self = shared_from_this();
    // The application does not end before the tools it started.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &PQXShellWrapper::stopForQuit);
    return std::nullopt;
}

void PQXShellWrapper::stopForQuit()
{
    if (!m_launched || m_ended || !m_task)
        return;
    // Nobody is left to hear the end.
    m_delegate = nullptr;
    const qint64 pgid = m_pid;
    m_stopAsked = true;
    signalGroup(pgid, SIGTERM);
    const QDeadlineTimer deadline(kStopGraceMs);
    if (m_task->state() != QProcess::NotRunning)
        m_task->waitForFinished(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    // The program's own children may take a moment longer.
    while (groupRuns(pgid) && !deadline.hasExpired())
        QThread::msleep(10);
    if (groupRuns(pgid))
        signalGroup(pgid, SIGKILL);
    if (m_task->state() != QProcess::NotRunning)
        m_task->waitForFinished(1000);
}

void PQXShellWrapper::stopProcess()
{
    // After the end the group's number may belong to somebody else.
    if (!m_launched || m_pid <= 0 || m_ended)
        return;
    const qint64 pgid = m_pid;
    m_stopAsked = true;
    signalGroup(pgid, SIGTERM);
    // The grace timer outlives the wrapper: it is a child of the application, made on the
    // application's thread (a worker that stops a run may be gone before it fires), and freed once it
    // has fired or with the application.
    QObject *owner = QCoreApplication::instance();
    if (!owner)
        return;
    QMetaObject::invokeMethod(owner, [owner, pgid] {
        auto *grace = new QTimer(owner);
        grace->setSingleShot(true);
        QObject::connect(grace, &QTimer::timeout, grace, [grace, pgid] {
            if (::kill(static_cast<pid_t>(-pgid), 0) == 0)
                signalGroup(pgid, SIGKILL);
            grace->deleteLater();
        });
        grace->start(kStopGraceMs);
    });
}

void PQXShellWrapper::appendInput(const QVariant &input)
{
    QByteArray bytes;
    if (input.typeId() == QMetaType::QString) {
        const QString text = input.toString();
        bytes = m_inputEncoding == kASCIIStringEncoding ? text.toLatin1() : text.toUtf8();
    } else if (input.typeId() == QMetaType::QByteArray) {
        bytes = input.toByteArray();
    } else {
        SystemLog::log(stringWithFormat(QStringLiteral("PQXShellWrapper -appendInput expects NSString or NSData "
                                                       "parameter (found: %@)"),
            {QString::fromLatin1(input.typeName() ? input.typeName() : "nil")}));
        return;
    }
    if (m_task && m_task->state() == QProcess::Running)
        m_task->write(bytes);
}

bool PQXShellWrapper::waitForEnd(int msecs)
{
    if (m_ended)
        return true;
    if (!m_task)
        return false;
    // Whoever called holds a reference; the wrapper's own is let go here, not on the main thread.
    m_waiting = true;
    if (!m_launched) {
        cleanup(-1);
    } else if (m_task->state() != QProcess::NotRunning) {
        // Emits the pieces and the finished signal on this thread, straight into our handlers.
        m_task->waitForFinished(msecs);
    } else {
        taskStopped(m_task->exitCode(), m_task->exitStatus());
    }
    m_waiting = false;
    // Released as we return, should it be the last reference.
    const auto self = m_ended ? std::move(m_self) : nullptr;
    return m_ended;
}

void PQXShellWrapper::closeInput()
{
    if (m_task)
        m_task->closeWriteChannel();
}

QString PQXShellWrapper::decode(QStringDecoder &decoder, const QByteArray &bytes)
{
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        SystemLog::log(stringWithFormat(QStringLiteral("PQXShellWrapper - not able to encode output. "
                                                       "Specified encoding: %u"),
            {m_outputEncoding}));
        decoder.resetState();
    }
    return text;
}

void PQXShellWrapper::deliverOutput(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (m_binaryOutput) {
        if (m_delegate)
            m_delegate->processAppendOutputData(this, bytes);
        return;
    }
    const QString text = decode(m_stdoutDecoder, bytes);
    if (!text.isEmpty() && m_delegate)
        m_delegate->processAppendOutput(this, text);
}

void PQXShellWrapper::deliverError(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    const QString text = decode(m_stderrDecoder, bytes);
    if (!text.isEmpty() && m_delegate)
        m_delegate->processAppendError(this, text);
}

void PQXShellWrapper::readOutput()
{
    if (m_task && !m_ended)
        deliverOutput(m_task->readAllStandardOutput());
}

void PQXShellWrapper::readError()
{
    if (m_task && !m_ended)
        deliverError(m_task->readAllStandardError());
}

void PQXShellWrapper::taskStopped(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (m_taskDidTerminate || m_ended)
        return;
    m_taskDidTerminate = true;
    // Whatever is still buffered comes before the end report: output first, then error text.
    deliverOutput(m_task->readAllStandardOutput());
    deliverError(m_task->readAllStandardError());
    int status = exitCode;
    // Killed by a signal: the status is the signal's number, never 0.
    if (exitStatus == QProcess::CrashExit && status > 0 && !m_stopAsked)
        m_unaskedSignal = status;
    if (exitStatus == QProcess::CrashExit && status == 0)
        status = -1;
    cleanup(status);
}

void PQXShellWrapper::startFailedLater()
{
    cleanup(-1);
}

void PQXShellWrapper::cleanup(int status)
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_task)
        m_task->disconnect(this);
    if (QCoreApplication *app = QCoreApplication::instance())
        disconnect(app, &QCoreApplication::aboutToQuit, this, &PQXShellWrapper::stopForQuit);
    if (PQXShellWrapperDelegate *delegate = m_delegate)
        delegate->processFinishedWithTerminationStatus(this, status);
    m_delegate = nullptr;
    // waitForEnd() lets go of us once it returns.
    if (m_waiting)
        return;
    // Let go of ourselves at the next turn, outside of the callbacks that brought us here.
    QObject *owner = QCoreApplication::instance();
    auto self = std::move(m_self);
    if (owner)
        QTimer::singleShot(0, owner, [self]() mutable { self.reset(); });
}
