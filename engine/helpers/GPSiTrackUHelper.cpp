/*
 * Builds the shell lines that read an iTrackU logger with iTU4l.pl into a raw dump and turn the
 * dump into GPX with sr2x.pl, both run through perl from the bundle's resources, and the lines
 * that erase the logger. The protocol picks the chip family through chipFamily; any other protocol
 * makes both scriptLines and clearLines fail with "Unsupported protocol". A serial device first
 * gets an stty line, while the direct USB name skips it and has iTU4l.pl find the logger with
 * "-a". Protocols, preferred settings and properties come from the helper data file "iTrackU".
 */
#include "engine/helpers/GPSiTrackUHelper.h"

#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperDataFile.h"
#include "engine/GPSRunSettings.h"
#include "platform/AppBundle.h"
#include "platform/StringFormat.h"

#include <QMap>

namespace {

GPSHelperDataFile &dataFile()
{
    // Made on the first call and shared by every descriptor lambda.
    static GPSHelperDataFile file(QStringLiteral("iTrackU"));
    return file;
}

// Where the bundle keeps a script; a run checks that both are there before its script is written.
QString scriptPath(const QString &name)
{
    // For example "sr2x" gives the resource path followed by "/sr2x.pl".
    return AppBundle::resourcePath() + QLatin1Char('/') + name + QStringLiteral(".pl");
}

} // namespace

GPSiTrackUHelper::GPSiTrackUHelper(QObject *parent)
    : GPSScriptHelper(parent)
{
}

const GPSHelperClass &GPSiTrackUHelper::classDescriptor()
{
    static const GPSHelperClass descriptor = [] {
        GPSHelperClass c;
        c.className = QStringLiteral("GPSiTrackUHelper");
        c.contract = GPSHelperContract::Download;
        c.makeDownloadHelper = [] { return std::make_unique<GPSiTrackUHelper>(); };
        c.supportedProtocols = [] { return dataFile().supportedProtocols(); };
        c.preferredSettingsForProtocol = [](const QString &p) { return dataFile().preferredSettingsForProtocol(p); };
        c.propertiesForProtocol = [](const QString &p) { return dataFile().propertiesForProtocol(p); };
        c.creditString = [] {
            return GPSHelperDataFile::creditString(
                QStringLiteral("%@ uses the open source tools iTU4l.pl and sr2x.pl."));
        };
        return c;
    }();
    return descriptor;
}

std::optional<QString> GPSiTrackUHelper::chipFamily(const QString &protocol)
{
    static const QMap<QString, QString> families {
        {QStringLiteral("p"), QStringLiteral("PhotoTrackr")},
        {QStringLiteral("s"), QStringLiteral("SiRFstarIII")},
        {QStringLiteral("n"), QStringLiteral("Nemerix")},
    };
    // The lookup is exact and case-sensitive: "P" or " p" finds nothing and gives nullopt.
    const auto it = families.constFind(protocol);
    if (it == families.cend())
        return std::nullopt;
    return it.value();
}

std::optional<QString> GPSiTrackUHelper::scriptLines(
    const QString &protocol, const QString &portName, ScriptFiles *files, QString *errorMessage) const
{
    const auto family = chipFamily(protocol);
    // Checked before any temporary path is made, so a failure leaves the ScriptFiles untouched.
    if (!family) {
        if (errorMessage)
            *errorMessage = stringWithFormat(QStringLiteral("Unsupported protocol: %@"), {protocol});
        return std::nullopt;
    }
    const QString rawDumpPath = temporaryPath(QStringLiteral("sr"));
    const QString gpxPath = temporaryPath(QStringLiteral("gpx"));
    // reader and lineSettings compare this path, not the port name, with the direct USB name.
    const QString device = GPSRunSettings::portPath(portName);
    const QString converter
        = runTool(QStringLiteral("sr2x.pl")) + QStringLiteral("perl ") + shellQuote(scriptPath(QStringLiteral("sr2x")));

    QString lines = lineSettings(device);
    lines += reader(device) + QStringLiteral(" -o ") + shellQuote(rawDumpPath) + QStringLiteral(" || exit\n");
    // sr2x.pl gets the GPX path without its last four characters (for example /tmp/a.gpx becomes
    // /tmp/a) along with the format word "gpx" and the raw dump as input.
    lines += converter + QStringLiteral(" -i ") + shellQuote(*family) + QStringLiteral(" -o ")
        + shellQuote(gpxPath.chopped(4)) + QStringLiteral(" gpx ") + shellQuote(rawDumpPath)
        + QStringLiteral(" || exit\n");
    // Both paths are recorded only once every line is built.
    files->rawDumpPath = rawDumpPath;
    files->gpxPath = gpxPath;
    return lines;
}

std::optional<QString> GPSiTrackUHelper::clearLines(
    const QString &protocol, const QString &portName, QString *errorMessage) const
{
    if (!chipFamily(protocol)) {
        if (errorMessage)
            *errorMessage = stringWithFormat(QStringLiteral("Unsupported protocol: %@"), {protocol});
        return std::nullopt;
    }
    const QString device = GPSRunSettings::portPath(portName);
    // The erase reuses the reader's device options and adds "-e"; this line has no "|| exit".
    return lineSettings(device) + reader(device) + QStringLiteral(" -e\n");
}

QString GPSiTrackUHelper::reader(const QString &device)
{
    const bool usb = device == GPSRunSettingsDirectUSBPortName;
    return runTool(QStringLiteral("iTU4l.pl")) + QStringLiteral("perl ")
        + shellQuote(scriptPath(QStringLiteral("iTU4l"))) + QStringLiteral(" -m")
        + (usb ? QStringLiteral(" -a") : QStringLiteral(" -d ") + shellQuote(device));
}

QString GPSiTrackUHelper::lineSettings(const QString &device)
{
    if (device == GPSRunSettingsDirectUSBPortName)
        return QString();
    // stty works on its standard input, hence "< device"; it sets 115200 baud, 8-bit, raw mode,
    // and its failure stops the script before the logger is read.
    return runTool(QStringLiteral("stty")) + QStringLiteral("stty 115200 cs8 raw < ") + shellQuote(device)
        + QStringLiteral(" || exit\n");
}

QList<GPSScriptHelper::BundledTool> GPSiTrackUHelper::bundledTools() const
{
    // The names match those given to runTool, and each path is the one scriptPath builds for the
    // script lines.
    return {{QStringLiteral("iTU4l.pl"), scriptPath(QStringLiteral("iTU4l"))},
        {QStringLiteral("sr2x.pl"), scriptPath(QStringLiteral("sr2x"))}};
}
