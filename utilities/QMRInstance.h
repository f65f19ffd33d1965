#pragma once

#include "platform/ProcessInstance.h"

#include <QString>

// Which running instance of the application made a file (ProcessInstance, which the platform layer's
// own hidden files carry too).
class QMRInstance
{
public:
    static const QString &currentToken() { return ProcessInstance::currentToken(); }
    static bool isToken(const QString &token) { return ProcessInstance::isToken(token); }
    static bool isRunning(const QString &token) { return ProcessInstance::isRunning(token); }
};
