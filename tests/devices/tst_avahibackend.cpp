// The Avahi backend where there is no daemon to ask: no system bus at all, or a bus without the
// daemon on it. Discovery must say it is not available, and the log must say why.
#include "devices/QMRavahiBackend.h"
#include "devices/QMRbonjourObserver.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// libdbus reads the system bus address once per process, so each case runs in a child of its own
// (this binary again, with the case's name and bus address).
const char kChildVariable[] = "TRELVANE_AVAHI_BACKEND_CHILD";

} // namespace

class TestAvahiBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void withoutASystemBus();
    void withoutTheDaemon();

private:
    bool inChild() const { return qEnvironmentVariableIsSet(kChildVariable); }
    void runInChild(const QString &testCase, const QByteArray &busAddress);
    // Browses through an observer on the real backend until it gives up on discovery; the log
    // must then hold the reason.
    void browseUntilUnavailable(const QString &reason);

    QTemporaryDir m_dir;
};

void TestAvahiBackend::initTestCase()
{
    QVERIFY(m_dir.isValid());
    SystemLog::setMirrorFilePath(m_dir.filePath(QStringLiteral("log.txt")));
}

void TestAvahiBackend::runInChild(const QString &testCase, const QByteArray &busAddress)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QString::fromUtf8(busAddress));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {testCase});
    QVERIFY(child.waitForFinished(120000));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, child.readAll().constData());
}

void TestAvahiBackend::browseUntilUnavailable(const QString &reason)
{
    auto observer = QMRbonjourObserver::createWithBackend(std::make_unique<QMRavahiBackend>());
    QStringList posted;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        {}, observer.get(), [&posted](const Notification &n) { posted.append(n.name); });
    QVERIFY(observer->discoveryAvailable());
    observer->setServiceName(QStringLiteral("_pellagrin._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(!observer->discoveryAvailable(), 120000);
    NotificationCenter::defaultCenter().removeObserver(token);
    QVERIFY(observer->netServices().isEmpty());
    QCOMPARE(posted, QStringList {QMRbonjourObserverAvailabilityChangedNotification});
    QFile log(m_dir.filePath(QStringLiteral("log.txt")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY2(text.contains(QStringLiteral("Network discovery is not available: ") + reason), qPrintable(text));
}

void TestAvahiBackend::withoutASystemBus()
{
    if (!inChild())
        return runInChild(QStringLiteral("withoutASystemBus"),
            "unix:path=" + QFile::encodeName(m_dir.filePath(QStringLiteral("no-bus"))));
    // The log names the client's own error.
    browseUntilUnavailable(QStringLiteral("failed to connect to the Avahi daemon: Daemon not running (error = -26)"));
}

void TestAvahiBackend::withoutTheDaemon()
{
    if (inChild())
        return browseUntilUnavailable(QStringLiteral("the Avahi daemon is not running"));
    // A bus of its own, on which nobody owns the daemon's name.
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"),
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
            QStringLiteral("--address=unix:path=") + m_dir.filePath(QStringLiteral("bus")),
            QStringLiteral("--print-address")});
    QVERIFY(bus.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(bus.canReadLine(), 120000);
    runInChild(QStringLiteral("withoutTheDaemon"), bus.readLine().trimmed());
    bus.terminate();
    bus.waitForFinished(120000);
}

QTEST_GUILESS_MAIN(TestAvahiBackend)
#include "tst_avahibackend.moc"
