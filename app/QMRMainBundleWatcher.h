#pragma once

#include "platform/FileSystemEventSource.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

// Quits the application when its bundle is no longer where it was started from: deleted, moved or
// renamed while the application runs. A bundle that is replaced by a new one at the same place is
// watched anew.
class QMRMainBundleWatcher : public QObject
{
    Q_OBJECT
public:
    // Asks the application to terminate normally; when termination is refused, the application is
    // still running afterwards.
    using Terminator = std::function<void(QObject *sender)>;
    // Ends the application with a status after a refused termination; the default ends the event
    // loop, so the application still quits through its normal path.
    using Exiter = std::function<void(int status)>;
    // Makes the watch of a path (tests: one that cannot be armed).
    using SourceFactory = std::function<FileSystemEventSource *(const QString &path, QObject *parent)>;
    // While the bundle exists but cannot be watched, the watch is tried again this often.
    static constexpr int kWatchRetryIntervalMs = 1000;

    // The bundle path is the one the application started from (AppBundle::bundlePath(), fixed at
    // start as a canonical path).
    explicit QMRMainBundleWatcher(QObject *parent = nullptr);
    // Watches the bundle at path (tests).
    explicit QMRMainBundleWatcher(const QString &bundlePath, QObject *parent = nullptr);
    ~QMRMainBundleWatcher() override;

    const QString &bundlePath() const { return m_bundlePath; }
    FileSystemEventSource *watcherSource() const { return m_watcherSource; }
    void setWatcherSource(FileSystemEventSource *source);

    void watchMainBundle();
    void mainBundleChanged();

    // Replace how the application terminates and how the process ends (tests, application delegate).
    static void setTerminator(Terminator terminator);
    static void setExiter(Exiter exiter);
    static void setSourceFactory(SourceFactory factory);
    bool isRetryingWatch() const { return m_retryTimer.isActive(); }

private:
    QString m_bundlePath;
    QPointer<FileSystemEventSource> m_watcherSource;
    bool m_terminationRequested = false;
    bool m_watchFailureLogged = false;
    QTimer m_retryTimer;
};
