// The no-idle-sleep assertion against a logind stand-in (python3-dbusmock) on a private bus that
// this test starts and hands to the process as its system bus.

#include "utilities/VKXPowerAssertion.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>

namespace {

// One entry of the ListInhibitors reply; the uid and pid that follow these four strings are read
// and dropped in inhibitors().
struct Inhibitor
{
    QString what, who, why, mode;
};

} // namespace

class PowerAssertionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void refusedWithoutLogind();
    void unknownTypeIsRefused();
    void holdsAnIdleInhibitorUntilFreed();

private:
    QList<Inhibitor> inhibitors();
    bool startLogind();

    // Holds the bus socket and lives as long as the test object, so the socket path stays valid
    // for the whole run.
    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_logind;
    QString m_address;
};

void PowerAssertionTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString socket = m_dir.filePath(QStringLiteral("bus"));
    m_address = QStringLiteral("unix:path=") + socket;
    m_bus.setProgram(QStringLiteral("dbus-daemon"));
    m_bus.setArguments(
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--address=") + m_address});
    m_bus.start();
    QVERIFY2(m_bus.waitForStarted(), "dbus-daemon could not be started");
    // waitForStarted only says the process was launched; the socket file appearing shows
    // dbus-daemon is listening.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 120000);
    // Before the first use of the system bus in this process.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
    // Qt keeps the first system bus connection it makes, so every later systemBus() call in this
    // process reaches the private bus.
    QVERIFY(QDBusConnection::systemBus().isConnected());
}

void PowerAssertionTest::cleanupTestCase()
{
    for (QProcess *p : {&m_logind, &m_bus}) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(120000))
                p->kill();
            p->waitForFinished(1000);
        }
    }
}

bool PowerAssertionTest::startLogind()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_address);
    m_logind.setProcessEnvironment(env);
    m_logind.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The Debian interpreter, which has the dbusmock module (a python3 earlier on PATH may not).
    m_logind.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"), QStringLiteral("logind"),
            QStringLiteral("--system")});
    // False when the interpreter could not be launched at all.
    if (!m_logind.waitForStarted())
        return false;
    // Until the stand-in has taken its name, or has ended without it.
    QDBusConnectionInterface *busInterface = QDBusConnection::systemBus().interface();
    const auto registered = [busInterface] {
        return busInterface->isServiceRegistered(QStringLiteral("org.freedesktop.login1")).value();
    };
    return QTest::qWaitFor([&] { return registered() || m_logind.state() == QProcess::NotRunning; }, 120000)
        && registered();
}

QList<Inhibitor> PowerAssertionTest::inhibitors()
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("ListInhibitors"));
    const QDBusMessage reply = QDBusConnection::systemBus().call(call);
    QList<Inhibitor> list;
    // An error reply, as when no logind is on the bus, gives an empty list, the same as no
    // inhibitors.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return list;
    const QDBusArgument arg = reply.arguments().constFirst().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        Inhibitor inhibitor;
        uint uid = 0, pid = 0;
        arg.beginStructure();
        // Each element is a (ssssuu) structure; all six fields are read so the next beginStructure
        // starts at the next element.
        arg >> inhibitor.what >> inhibitor.who >> inhibitor.why >> inhibitor.mode >> uid >> pid;
        arg.endStructure();
        list.append(inhibitor);
    }
    arg.endArray();
    return list;
}

void PowerAssertionTest::refusedWithoutLogind()
{
    PlatformError error;
    auto holder = VKXPowerAssertion::initWithType(
        VKXPowerAssertion::kNoIdleSleepAssertion, QStringLiteral("Downloading"), &error);
    QVERIFY(!holder);
    QCOMPARE(error.domain, QStringLiteral("com.apple.framework.IOKit.IOReturn"));
    QCOMPARE(error.code, qint64(VKXPowerAssertion::kReturnNotReady));
    QVERIFY(error.userInfo.isEmpty());
    // Without an out-parameter: no holder, nothing else.
    QVERIFY(!VKXPowerAssertion::initWithType(VKXPowerAssertion::kNoIdleSleepAssertion, QStringLiteral("x")));
}

void PowerAssertionTest::unknownTypeIsRefused()
{
    PlatformError error;
    // A type other than kNoIdleSleepAssertion is refused with a bad-argument code.
    QVERIFY(!VKXPowerAssertion::initWithType(QStringLiteral("NoDisplaySleepAssertion"), QStringLiteral("x"), &error));
    QCOMPARE(error.code, qint64(VKXPowerAssertion::kReturnBadArgument));
}

void PowerAssertionTest::holdsAnIdleInhibitorUntilFreed()
{
    QVERIFY2(startLogind(), "the logind stand-in did not come up");
    QVERIFY(inhibitors().isEmpty());

    PlatformError error;
    auto holder = VKXPowerAssertion::initWithType(
        VKXPowerAssertion::kNoIdleSleepAssertion, QStringLiteral("Importing GPS data"), &error);
    QVERIFY2(holder, qPrintable(error.localizedDescription));
    const int fd = holder->fileDescriptor();
    // F_GETFD succeeds only on an open descriptor.
    QVERIFY(fcntl(fd, F_GETFD) >= 0);

    const QList<Inhibitor> held = inhibitors();
    QCOMPARE(held.size(), 1);
    QCOMPARE(held[0].what, QStringLiteral("idle"));
    // The caller passes only the reason; "who" comes from VKXPowerAssertion itself.
    QCOMPARE(held[0].who, QStringLiteral("Trelvane"));
    QCOMPARE(held[0].why, QStringLiteral("Importing GPS data"));
    QCOMPARE(held[0].mode, QStringLiteral("block"));

    holder.reset();
    // Destroying the holder closes its descriptor, so F_GETFD now fails.
    QVERIFY(fcntl(fd, F_GETFD) < 0);
    // logind drops the inhibitor once the last copy of its descriptor is closed.
    QTRY_VERIFY_WITH_TIMEOUT(inhibitors().isEmpty(), 120000);
}

QTEST_GUILESS_MAIN(PowerAssertionTest)
#include "tst_powerassertion.moc"
