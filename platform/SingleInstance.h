#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QWidget;

// One running instance per settings folder, as a desktop opens one: a later start with the same
// folder asks the running instance to bring its window forward, and ends.
//
// The instance is the process that holds an exclusive lock (flock) on "<name>.instance.lock" in the
// settings folder. The kernel drops the lock with the process, however it ends, so an instance that
// was killed never refuses the next start. The instance listens on a local socket whose name is made
// from the user id and the settings folder's path, in the abstract namespace: nothing is left in the
// file system to go stale. Both ends check that the other runs as the same user. A later start that
// finds the lock taken connects and sends kRequest; the instance raises its window and answers
// kAnswer. Instances with other settings folders (other users, or test suites with folders of their
// own) never meet.
//
// The lock is held until the process ends, past this object (see the destructor). The settings file
// keeps its own lock for any other writer; this one only decides which start runs.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Start {
        // This process is the instance of the folder (also when the lock could not be taken at all:
        // the application then runs unguarded rather than not at all, and the log says why).
        Running,
        // Another process is the instance and has raised its window: this one ends.
        Activated,
        // Another process is the instance but did not answer in time: this one ends all the same.
        Unanswered,
    };

    // name: the application's name, for the lock file and the socket.
    SingleInstance(const QString &settingsFolder, const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Becomes the folder's instance, or asks the running one to raise its window. A start that comes
    // while the instance is still starting (it holds the lock but does not listen yet) tries again
    // until waitMs have passed. Main thread, before any window is made: only a later start waits,
    // and it has no window.
    Start start(int waitMs = kDefaultWaitMs);
    static constexpr int kDefaultWaitMs = 10000;

    QString lockFilePath() const;
    const QString &serverName() const { return m_serverName; }

    // Shows window in front of the others and gives it the focus.
    static void raiseWindow(QWidget *window);

    static inline const QByteArray kRequest = QByteArrayLiteral("raise\n");
    static inline const QByteArray kAnswer = QByteArrayLiteral("raised\n");

signals:
    // A later start asked for the window.
    void activationRequested();

private:
    enum class Asked { Answered, NotListening, NoAnswer };

    bool takeLock(bool *unguarded);
    void listen();
    void acceptConnection();
    Asked askRunningInstance(int waitMs);

    QString m_folder;
    QString m_name;
    QString m_serverName;
    int m_lockFd = -1;
    QLocalServer *m_server = nullptr;
};
