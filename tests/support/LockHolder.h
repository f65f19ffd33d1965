#pragma once

// Another process holding an exclusive flock on a file: flock(1) running a shell that says "held" once
// the lock is taken and then reads its input until it closes.

#include <QProcess>
#include <QString>

class LockHolder
{
public:
    // Starts the holder and waits until it holds the lock; false when it did not come to hold it.
    bool hold(const QString &lockPath)
    {
        m_process.setProgram(QStringLiteral("flock"));
        m_process.setArguments({QStringLiteral("-x"), lockPath, QStringLiteral("sh"), QStringLiteral("-c"),
            QStringLiteral("echo held; exec cat >/dev/null")});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(120000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(120000))
                return false;
        }
        return m_process.readLine() == "held\n";
    }

    // Lets the lock go: the holder ends.
    void release()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        m_process.waitForFinished(120000);
    }

    ~LockHolder()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(120000);
        }
    }

private:
    QProcess m_process;
};
