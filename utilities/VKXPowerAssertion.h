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

    // The holder with its assertion taken, or null with the error handed back (when asked for).
    static std::unique_ptr<VKXPowerAssertion> initWithType(const QString &type, const QString &name,
                                                           PlatformError *error = nullptr);
    // Releases the assertion; a failure goes to the system log.
    ~VKXPowerAssertion();

    VKXPowerAssertion(const VKXPowerAssertion &) = delete;
    VKXPowerAssertion &operator=(const VKXPowerAssertion &) = delete;

private:
    explicit VKXPowerAssertion(int fd);
    int m_fd = -1;
};
