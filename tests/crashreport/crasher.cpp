// Crashes on purpose after installing the crash handlers: "segv", "abort", "throw" or "overflow";
// "wait" waits to be sent a signal.
#include "platform/CrashReporter.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace {

int *volatile g_nowhere = nullptr;
volatile int g_limit = 1 << 30;

int recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    if (depth > g_limit)
        return frame[0];
    return recurse(depth + 1) + frame[0];
}

// The sanitizers would stop at the null read themselves; the crash handler is what is under test.
__attribute__((no_sanitize("undefined", "address"))) int readThrough(int *pointer)
{
    int *const target = pointer;
    return target ? *target : *g_nowhere;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    if (!CrashReporter::installCrashHandlers(QString::fromLocal8Bit(argv[2])))
        return 3;
    std::printf("%s\n", CrashReporter::currentReportPath().toLocal8Bit().constData());
    std::fflush(stdout);
    const QByteArray mode = argv[1];
    if (mode == "segv")
        return readThrough(g_nowhere);
    if (mode == "abort")
        std::abort();
    if (mode == "throw")
        throw std::runtime_error("the track is broken");
    if (mode == "overflow")
        return recurse(0);
    if (mode == "wait")
        for (;;)
            ::pause();
    return 0;
}
