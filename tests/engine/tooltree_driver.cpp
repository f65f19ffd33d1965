// A small application for the tool-tree tests: starts one GPSBabel conversion through the helper,
// prints "started" and then ends as its first argument says:
//   drop   drops the helper when a line arrives on its input, and lives on for a few seconds
//   quit   quits in order when a line arrives on its input
//   wait   runs until a signal ends it (SIGTERM and SIGINT quit in order)
// Arguments: mode, input file, output file. The converter is the one of the bundle TRELVANE_BUNDLE
// names.

#include "engine/GPSConversionHelperDelegate.h"
#include "engine/helpers/GPSBabelConversionHelper.h"
#include "platform/UnixSignalQuit.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <memory>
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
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

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        input.setEnabled(false);
        char line[16];
        [[maybe_unused]] const ssize_t count = ::read(STDIN_FILENO, line, sizeof line);
        if (mode == QLatin1String("drop")) {
            helper.reset();
            QTimer::singleShot(4000, &app, &QCoreApplication::quit);
        } else if (mode == QLatin1String("quit")) {
            QCoreApplication::quit();
        }
    });
    return QCoreApplication::exec();
}
