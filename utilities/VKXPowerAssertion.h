#pragma once

#include "platform/PlatformError.h"

#include <QString>

#include <memory>

// Holds one power-management assertion for as long as it lives. "NoIdleSleepAssertion" keeps the
// computer from sleeping while idle: an idle inhibitor taken from logind over the system bus, held
// through the file descriptor logind hands back. Made on the main thread.
class VKXPowerAssertion
{
public:
    static inline const QString kNoIdleSleepAssertion = QStringLiteral("NoIdleSleepAssertion");

    // The domain and codes of a failed assertion (the power manager's 32-bit return codes, signed).
    static inline const QString kErrorDomain = QStringLiteral("com.apple.framework.IOKit.IOReturn");
    static constexpr qint32 kReturnError = qint32(0xE00002BC);
    static constexpr qint32 kReturnBadArgument = qint32(0xE00002C2);
    static constexpr qint32 kReturnNotPrivileged = qint32(0xE00002C1);
    static constexpr qint32 kReturnNotReady = qint32(0xE00002D8);
    static constexpr qint32 kReturnTimeout = qint32(0xE00002D6);

    // How long the system bus is given to answer.
    static constexpr int kBusTimeoutMs = 5000;

    // The holder with its assertion taken, or null with the error handed back (when asked for).
    static std::unique_ptr<VKXPowerAssertion> initWithType(
        const QString &type, const QString &name, PlatformError *error = nullptr);
    // Releases the assertion; a failure goes to the system log.
    ~VKXPowerAssertion();

    VKXPowerAssertion(const VKXPowerAssertion &) = delete;
    VKXPowerAssertion &operator=(const VKXPowerAssertion &) = delete;

    // The inhibitor's file descriptor, held until the holder goes.
    int fileDescriptor() const { return m_fd; }

private:
    explicit VKXPowerAssertion(int fd);
    int m_fd = -1;
};
