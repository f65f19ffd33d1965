/*
 * Decides which start runs for a settings folder. start() loops: it tries an exclusive flock on
 * the lock file, and when another process holds it, asks that process over an abstract local
 * socket to raise its window. The holder listens on a name built in the constructor from the
 * lowercased name, the user id and a hash of the canonical folder. acceptConnection collects each
 * peer's few-byte request and emits activationRequested. Both ends check peer credentials, and
 * every wait is bounded, so a stuck or foreign peer ends in Unanswered or a dropped connection.
 */
#include "platform/SingleInstance.h"

#include "platform/SystemLog.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a connected later start may take to send its request.
constexpr int kRequestWaitMs = 10000;
// Between two tries of a later start that found the instance not listening yet.
constexpr int kRetryMs = 50;

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether the process at the other end of a connected local socket runs as this user.
bool peerIsThisUser(qintptr descriptor)
{
    struct ucred credentials
    {
    };
    socklen_t size = sizeof credentials;
    // SO_PEERCRED gives the credentials the peer had when it connected; if they cannot be read,
    // the peer counts as another user.
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::getuid();
}

QString canonicalFolder(const QString &folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) : canonical;
}

} // namespace

SingleInstance::SingleInstance(const QString &settingsFolder, const QString &name, QObject *parent)
    : QObject(parent)
    , m_folder(settingsFolder)
    , m_name(name)
{
    QDir().mkpath(m_folder);
    // Hashing the canonical path gives two spellings of one folder the same socket name; 32 hex
    // digits are the first 16 bytes of the SHA-256.
    const QByteArray folderHash
        = QCryptographicHash::hash(QFile::encodeName(canonicalFolder(m_folder)), QCryptographicHash::Sha256)
              .toHex()
              .left(32);
    m_serverName = QStringLiteral("%1-instance-%2-%3")
                       .arg(m_name.toLower())
                       .arg(::getuid())
                       .arg(QString::fromLatin1(folderHash));
}

// The lock stays until the process ends: what is saved after main() returns (the settings) is still
// this instance's. A later start that comes meanwhile waits for it.
SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

QString SingleInstance::lockFilePath() const
{
    return QDir(m_folder).filePath(m_name + QStringLiteral(".instance.lock"));
}

SingleInstance::Start SingleInstance::start(int waitMs)
{
    // One deadline covers every try, so waitMs bounds the whole loop, not each round.
    const QDeadlineTimer deadline(waitMs);
    for (;;) {
        bool unguarded = false;
        if (takeLock(&unguarded)) {
            // When the lock could not be used at all, this process runs but claims no socket.
            if (!unguarded)
                listen();
            return Start::Running;
        }
        switch (askRunningInstance(int(deadline.remainingTime()))) {
        case Asked::Answered:
            SystemLog::log(QStringLiteral("%1 is already running: its window was raised").arg(m_name));
            return Start::Activated;
        case Asked::NoAnswer:
            SystemLog::log(QStringLiteral("%1 is already running but did not answer").arg(m_name));
            return Start::Unanswered;
        // The lock is held, but nobody listens yet: the instance is between takeLock and listen.
        // Try again after kRetryMs.
        case Asked::NotListening:
            break;
        }
        if (deadline.hasExpired()) {
            SystemLog::log(QStringLiteral("%1 is already running but did not answer").arg(m_name));
            return Start::Unanswered;
        }
        QThread::msleep(kRetryMs);
    }
}

bool SingleInstance::takeLock(bool *unguarded)
{
    const QString path = lockFilePath();
    if (m_lockFd < 0) {
        // Not a link, and nothing that could hold the open (a FIFO): only a regular file is locked.
        m_lockFd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
            S_IRUSR | S_IWUSR);
        struct stat info
        {
        };
        // error is the errno of whichever call failed, or 0 when both succeeded; in that case a
        // non-regular file is logged as such.
        const int error = m_lockFd < 0 ? errno : (::fstat(m_lockFd, &info) != 0 ? errno : 0);
        if (m_lockFd < 0 || error != 0 || !S_ISREG(info.st_mode)) {
            SystemLog::log(
                QStringLiteral("The instance lock %1 could not be opened (%2): another start may run beside this one")
                    .arg(path, error ? errorText(error) : QStringLiteral("not a regular file")));
            if (m_lockFd >= 0)
                ::close(m_lockFd);
            m_lockFd = -1;
            *unguarded = true;
            return true;
        }
    }
    // LOCK_NB keeps the try from waiting. The lock lasts as long as the descriptor stays open, and
    // nothing here closes it.
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0)
        return true;
    const int error = errno;
    // A held lock or an interrupted call means another start holds it, so the caller asks; any
    // other error lets this start run unguarded.
    if (error == EWOULDBLOCK || error == EINTR)
        return false;
    SystemLog::log(QStringLiteral("The instance lock %1 could not be taken (%2): another start may run beside this one")
                       .arg(path, errorText(error)));
    *unguarded = true;
    return true;
}

void SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
    if (!m_server->listen(m_serverName))
        SystemLog::log(QStringLiteral("Later starts cannot reach this instance: %1").arg(m_server->errorString()));
}

void SingleInstance::acceptConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(socket->socketDescriptor())) {
            SystemLog::log(QStringLiteral("A process of another user reached the instance socket"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // One request of a few bytes; a connection that sends anything else, or nothing, is dropped.
        QTimer::singleShot(kRequestWaitMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Bytes may arrive in pieces, so the request read so far is kept on the socket as a
            // property. Each read takes only what is still missing, so the request never grows
            // past kRequest's length.
            QByteArray request = socket->property("request").toByteArray();
            request += socket->read(kRequest.size() - request.size());
            socket->setProperty("request", request);
            // A proper prefix such as "rai" waits for more bytes; anything that departs from
            // kRequest is dropped at once.
            if (request.size() < kRequest.size() && kRequest.startsWith(request))
                return;
            if (request == kRequest) {
                emit activationRequested();
                // disconnectFromServer waits for pending bytes to be written before closing, so
                // the answer still arrives; the disconnected signal then deletes the socket.
                socket->write(kAnswer);
                socket->disconnectFromServer();
            } else {
                socket->abort();
                socket->deleteLater();
            }
        });
    }
}

SingleInstance::Asked SingleInstance::askRunningInstance(int waitMs)
{
    // An expired deadline gives zero rather than a negative wait, which QDeadlineTimer would take
    // as never expiring.
    const QDeadlineTimer deadline(std::max(waitMs, 0));
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(m_serverName);
    // Failing to connect in time counts as not listening yet, which start() retries.
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return Asked::NotListening;
    if (!peerIsThisUser(socket.socketDescriptor())) {
        SystemLog::log(QStringLiteral("The instance socket %1 belongs to another user").arg(m_serverName));
        return Asked::NoAnswer;
    }
    socket.write(kRequest);
    if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
        return Asked::NoAnswer;
    QByteArray answer;
    // Reads until kAnswer's length has arrived or the deadline passes; a short or different answer
    // counts as NoAnswer.
    while (answer.size() < kAnswer.size()) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        answer += socket.read(kAnswer.size() - answer.size());
    }
    return answer == kAnswer ? Asked::Answered : Asked::NoAnswer;
}

void SingleInstance::raiseWindow(QWidget *window)
{
    if (!window)
        return;
    // Clearing the minimized bit first lets show and raise bring back a window the user minimized.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}
