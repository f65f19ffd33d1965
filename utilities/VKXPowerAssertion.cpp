/*
 * Keeps the system from sleeping while idle by holding a logind inhibitor lock. initWithType maps
 * the assertion type to an inhibitor kind, calls Inhibit on the login manager over the system bus
 * and keeps its own duplicate of the returned descriptor; the lock lasts as long as the object,
 * whose destructor closes that descriptor. Each failure returns null and, when an error object is
 * given, fills in its domain, code and description.
 */
#include "utilities/VKXPowerAssertion.h"

#include "platform/AppBundle.h"
#include "platform/FileStaging.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

// The logind inhibitor kinds of the assertion types we know.
std::optional<QString> inhibitWhat(const QString &type)
{
    if (type == VKXPowerAssertion::kNoIdleSleepAssertion)
        return QStringLiteral("idle");
    return std::nullopt;
}

// Groups bus errors into the assertion's return codes: refused access is a privilege failure,
// three kinds of missing answer are timeouts, an absent bus or service means not ready, and
// anything else is a plain error.
qint32 codeForBusError(const QDBusError &error)
{
    switch (error.type()) {
    case QDBusError::AccessDenied:
        return VKXPowerAssertion::kReturnNotPrivileged;
    case QDBusError::Timeout:
    case QDBusError::NoReply:
    case QDBusError::TimedOut:
        return VKXPowerAssertion::kReturnTimeout;
    case QDBusError::Disconnected:
    case QDBusError::ServiceUnknown:
    case QDBusError::NoServer:
        return VKXPowerAssertion::kReturnNotReady;
    default:
        return VKXPowerAssertion::kReturnError;
    }
}

// A null error pointer is allowed and the failure is then only signalled by the null result;
// userInfo is cleared so nothing from an earlier use of the error survives.
void fail(PlatformError *error, qint32 code, const QString &description)
{
    if (!error)
        return;
    error->domain = VKXPowerAssertion::kErrorDomain;
    error->code = code;
    error->localizedDescription = description;
    error->userInfo.clear();
}

} // namespace

// The object takes ownership of fd and closes it when destroyed.
VKXPowerAssertion::VKXPowerAssertion(int fd)
    : m_fd(fd)
{
}

std::unique_ptr<VKXPowerAssertion> VKXPowerAssertion::initWithType(
    const QString &type, const QString &name, PlatformError *error)
{
    const auto what = inhibitWhat(type);
    if (!what) {
        fail(error, kReturnBadArgument, QStringLiteral("Unknown power assertion type %1").arg(type));
        return nullptr;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        const QDBusError busError = bus.lastError();
        fail(error, kReturnNotReady,
            busError.isValid() ? busError.message() : QStringLiteral("The system bus is not available"));
        return nullptr;
    }
    QDBusMessage call
        = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
    // Inhibit takes the kind, the application's name as who, name as why, and the "block" mode,
    // which holds the sleep off until the lock is released.
    call << *what << AppBundle::bundleName() << name << QStringLiteral("block");
    // Waits at most kBusTimeoutMs for the answer; an error reply or a missing reply becomes a
    // mapped failure below.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kBusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        const QDBusError busError(reply);
        fail(error, codeForBusError(busError), busError.message());
        return nullptr;
    }
    const QList<QVariant> arguments = reply.arguments();
    // A reply without arguments yields an invalid descriptor and so the failure below.
    const QDBusUnixFileDescriptor descriptor = arguments.isEmpty()
        ? QDBusUnixFileDescriptor()
        : qvariant_cast<QDBusUnixFileDescriptor>(arguments.constFirst());
    if (!descriptor.isValid()) {
        fail(error, kReturnError, QStringLiteral("The login manager answered without an inhibitor"));
        return nullptr;
    }
    // The descriptor object closes its copy when it goes; keep one of our own.
    const int fd = fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    // The copy is numbered 3 or above and marked close-on-exec, so a started program does not
    // inherit the lock; a failed copy reports errno's text.
    if (fd < 0) {
        fail(error, kReturnError, FileStaging::errorText(errno));
        return nullptr;
    }
    return std::unique_ptr<VKXPowerAssertion>(new VKXPowerAssertion(fd));
}

VKXPowerAssertion::~VKXPowerAssertion()
{
    // Closing the last copy of the descriptor ends the inhibitor.
    if (m_fd >= 0 && ::close(m_fd) != 0)
        SystemLog::log(stringWithFormat(QStringLiteral("Re-enabling idle sleep failed: error %i"), {errno}));
}
