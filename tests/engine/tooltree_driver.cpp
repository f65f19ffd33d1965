// A small application for the tool-tree tests: starts one GPSBabel conversion through the helper,
// prints "started" and then ends as its first argument says:
//   drop   drops the helper when a line arrives on its input, and quits in order at the next line
//   quit   quits in order when a line arrives on its input
//   wait   runs until a signal ends it (SIGTERM, SIGINT and SIGHUP quit in order)
// Arguments: mode, input file, output file. The converter is the one of the bundle TRELVANE_BUNDLE
// names. With TOOLTREE_NO_UNNAMED_FILES set, the kernel refuses this process and its tools every
// unnamed file (O_TMPFILE), as vfat or NFS do.

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "platform/UnixSignalQuit.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Silent : GPSConversionHelperDelegate
{
    void gpsConversionHelperProgress(GPSConversionHelper *, double) override { }
    void gpsConversionHelperDidOutput(GPSConversionHelper *, const QString &) override { std::puts("ended"); }
    void gpsConversionHelperDidFail(GPSConversionHelper *, const std::optional<QString> &) override
    {
        std::puts("ended");
    }
};

// openat with O_TMPFILE fails with EOPNOTSUPP; everything else is allowed.
bool refuseUnnamedFiles()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, __O_TMPFILE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("TOOLTREE_NO_UNNAMED_FILES") && !refuseUnnamedFiles()) {
        std::perror("seccomp");
        return 3;
    }
    QCoreApplication app(argc, argv);
    // As a desktop session starts the application, whatever the test runner ignores.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    UnixSignalQuit::install();
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    const QString mode = args.at(1);

    Silent delegate;
    auto helper = std::make_unique<GPSBabelConversionHelper>();
    helper->setDelegate(&delegate);
    QString message;
    if (!helper->processFormat(
            QStringLiteral("nmea"), {args.at(2)}, std::nullopt, QStringLiteral("kml,units=m"), args.at(3), &message)) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return 1;
    }
    std::puts("started");
    std::fflush(stdout);

    // One line is read at a time (the test writes the next only after it has seen the first act).
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char line[4];
        const ssize_t count = ::read(STDIN_FILENO, line, sizeof line);
        if (count <= 0) {
            input.setEnabled(false);
            return;
        }
        if (mode == QLatin1String("drop") && helper)
            helper.reset();
        else if (mode == QLatin1String("drop") || mode == QLatin1String("quit"))
            QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}
