#include "app/QMRMainBundleWatcher.h"

#include "platform/AppBundle.h"
#include "platform/RunLoop.h"
#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace {

// A termination that goes ahead ends the main event loop at once; one still running after this
// long was refused.
constexpr int kTerminationGraceMs = 100;

bool &applicationQuitting()
{
    static bool quitting = false;
    return quitting;
}

QMRMainBundleWatcher::Terminator &terminator()
{
    static QMRMainBundleWatcher::Terminator t;
    return t;
}

QMRMainBundleWatcher::Exiter &exiter()
{
    static QMRMainBundleWatcher::Exiter e;
    return e;
}

void defaultTerminate(QObject *)
{
    // Qt's normal termination: windows are asked to close, the event loop ends, and aboutToQuit
    // runs. A window that refuses to close cancels it.
    QCoreApplication::quit();
}

QMRMainBundleWatcher::SourceFactory &sourceFactory()
{
    static QMRMainBundleWatcher::SourceFactory f;
    return f;
}

// A termination that was refused still ends the event loop, so main() returns through the normal
// path: aboutToQuit runs (the preset store saves) and the defaults are written at exit.
void defaultExit(int status)
{
    QCoreApplication::exit(status);
}

} // namespace

void QMRMainBundleWatcher::setTerminator(Terminator t)
{
    terminator() = std::move(t);
}

void QMRMainBundleWatcher::setExiter(Exiter e)
{
    exiter() = std::move(e);
}

void QMRMainBundleWatcher::setSourceFactory(SourceFactory factory)
{
    sourceFactory() = std::move(factory);
}

QMRMainBundleWatcher::QMRMainBundleWatcher(QObject *parent)
    : QMRMainBundleWatcher(AppBundle::bundlePath(), parent)
{
}

QMRMainBundleWatcher::QMRMainBundleWatcher(const QString &bundlePath, QObject *parent)
    : QObject(parent)
    , m_bundlePath(bundlePath)
{
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(kWatchRetryIntervalMs);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        // The bundle may have gone meanwhile; that ends the application as any change would.
        mainBundleChanged();
        if (!m_terminationRequested)
            watchMainBundle();
    });
    if (auto *app = QCoreApplication::instance()) {
        static bool connected = false;
        if (!connected) {
            connected = true;
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { applicationQuitting() = true; });
        }
    }
    watchMainBundle();
}

QMRMainBundleWatcher::~QMRMainBundleWatcher()
{
    setWatcherSource(nullptr);
}

void QMRMainBundleWatcher::setWatcherSource(FileSystemEventSource *source)
{
    if (m_watcherSource == source)
        return;
    if (m_watcherSource) {
        m_watcherSource->cancel();
        m_watcherSource->deleteLater();
    }
    m_watcherSource = source;
}

void QMRMainBundleWatcher::watchMainBundle()
{
    m_retryTimer.stop();
    auto *source = sourceFactory() ? sourceFactory()(m_bundlePath, this)
                                   : new FileSystemEventSource(m_bundlePath, FileSystemEventSource::AllEvents, this);
    if (!source->isValid()) {
        delete source;
        setWatcherSource(nullptr);
        if (m_terminationRequested)
            return;
        if (!QFileInfo(m_bundlePath).isDir()) {
            // Nothing to watch at the path (it vanished before the watch was armed): check at once,
            // which ends the application when the bundle is really gone.
            RunLoop::nextTurn(this, [this] { mainBundleChanged(); });
            return;
        }
        // The bundle is there but cannot be watched (the system's limit of watches, for one): try
        // again until it can, and say so once.
        if (!m_watchFailureLogged) {
            m_watchFailureLogged = true;
            SystemLog::log(QStringLiteral("Cannot watch the application bundle; trying again every second"));
        }
        m_retryTimer.start();
        return;
    }
    if (m_watchFailureLogged) {
        m_watchFailureLogged = false;
        SystemLog::log(QStringLiteral("Watching the application bundle again"));
    }
    QPointer<QMRMainBundleWatcher> weakSelf(this);
    QPointer<FileSystemEventSource> weakSource(source);
    connect(source, &FileSystemEventSource::eventsArrived, this, [weakSelf, weakSource] {
        // The event bits are read on a later turn, so events that arrive meanwhile are seen together.
        RunLoop::nextTurn(weakSelf, [weakSelf, weakSource] {
            QMRMainBundleWatcher *self = weakSelf.data();
            FileSystemEventSource *armed = weakSource.data();
            if (!self || !armed || armed->isCancelled())
                return;
            const quint32 data = armed->takeData();
            self->mainBundleChanged();
            if ((data & FileSystemEventSource::Delete) && self->m_watcherSource == armed) {
                self->setWatcherSource(nullptr);
                self->watchMainBundle();
            }
        });
    });
    setWatcherSource(source);
}

void QMRMainBundleWatcher::mainBundleChanged()
{
    if (QFileInfo::exists(m_bundlePath))
        return;
    SystemLog::log(QStringLiteral("Application bundle was removed"));
    m_terminationRequested = true;
    if (terminator())
        terminator()(this);
    else
        defaultTerminate(this);
    // A termination that goes ahead ends the event loop before this runs; a refused one leaves the
    // application running, and its event loop is ended here.
    auto finish = [] {
        if (applicationQuitting())
            return;
        if (exiter())
            exiter()(0);
        else
            defaultExit(0);
    };
    if (QCoreApplication::instance())
        RunLoop::afterDelay(QCoreApplication::instance(), kTerminationGraceMs, finish);
    else
        finish();
}
