#pragma once

#include <QString>

// Which running instance of the application made a file: a token of this machine's boot, the process
// number and the process's start time ("<boot>-<pid>-<start>", e.g. "3f2a9c1e-4711-90210"), unique
// across the instances of one boot and never taken again by a later process of the same number.
class ProcessInstance
{
public:
    // This process's token.
    static const QString &currentToken();
    // Whether token has the token form.
    static bool isToken(const QString &token);
    // Whether the instance of token still runs: it was started in this boot, and its process number
    // names a process started at the same time. False for text that is no token.
    static bool isRunning(const QString &token);
};
