/*
 * Builds the shell lines with which the bundled igotu2gpx tool dumps an iGotU logger into GPX or
 * clears it, and fills the helper class descriptor that creates this helper and answers for its
 * protocols, preferred settings, properties and credit line. The dump writes to a fresh temporary
 * GPX path that is handed back through the ScriptFiles, and downloadSucceeded then accepts only a
 * file larger than zero bytes.
 */
#include "engine/helpers/GPSiGotUHelper.h"

#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperDataFile.h"
#include "engine/GPSRunSettings.h"
#include "platform/AppBundle.h"

#include <QFileInfo>

namespace {

GPSHelperDataFile &dataFile()
{
    // A function-local static, so the data file is made on the first call and every descriptor
    // lambda shares it.
    static GPSHelperDataFile file(QStringLiteral("iGotU"));
    return file;
}

// Where the bundle keeps the tool; a run checks that it is there before its script is written.
QString toolPath()
{
    return AppBundle::bundlePath() + QStringLiteral("/libexec/igotu/bin/igotu2gpx");
}

} // namespace

GPSiGotUHelper::GPSiGotUHelper(QObject *parent)
    : GPSScriptHelper(parent)
{
}

const GPSHelperClass &GPSiGotUHelper::classDescriptor()
{
    // Built once, on the first call, by a lambda invoked in place; later calls return the same
    // descriptor.
    static const GPSHelperClass descriptor = [] {
        GPSHelperClass c;
        c.className = QStringLiteral("GPSiGotUHelper");
        c.contract = GPSHelperContract::Download;
        c.makeDownloadHelper = [] { return std::make_unique<GPSiGotUHelper>(); };
        c.supportedProtocols = [] { return dataFile().supportedProtocols(); };
        c.preferredSettingsForProtocol = [](const QString &p) { return dataFile().preferredSettingsForProtocol(p); };
        c.propertiesForProtocol = [](const QString &p) { return dataFile().propertiesForProtocol(p); };
        c.creditString
            = [] { return GPSHelperDataFile::creditString(QStringLiteral("%@ uses the open source tool igotu2gpx.")); };
        return c;
    }();
    return descriptor;
}

namespace {

QString deviceOption(const QString &portName)
{
    // An empty name or the direct USB name gives no option, so the tool searches USB itself; any
    // other name becomes " -d " plus the quoted name.
    return portName.isEmpty() || portName == GPSRunSettingsDirectUSBPortName
        ? QString()
        : QStringLiteral(" -d ") + GPSScriptHelper::shellQuote(portName);
}

} // namespace

std::optional<QString> GPSiGotUHelper::scriptLines(
    const QString & /*protocol*/, const QString &portName, ScriptFiles *files, QString * /*errorMessage*/) const
{
    const QString gpxPath = temporaryPath(QStringLiteral("gpx"));
    files->gpxPath = gpxPath;
    // "|| exit" ends the script with the tool's failing status, so a failed dump goes no further.
    return runTool(QStringLiteral("igotu2gpx")) + shellQuote(toolPath()) + QStringLiteral(" dump")
        + deviceOption(portName) + QStringLiteral(" --gpx > ") + shellQuote(gpxPath) + QStringLiteral(" || exit\n");
}

std::optional<QString> GPSiGotUHelper::clearLines(
    const QString & /*protocol*/, const QString &portName, QString * /*errorMessage*/) const
{
    return runTool(QStringLiteral("igotu2gpx")) + shellQuote(toolPath()) + QStringLiteral(" clear")
        + deviceOption(portName) + QLatin1Char('\n');
}

QList<GPSScriptHelper::BundledTool> GPSiGotUHelper::bundledTools() const
{
    // The name matches the one each script line passes to runTool.
    return {{QStringLiteral("igotu2gpx"), toolPath(), true}};
}

bool GPSiGotUHelper::ignoresErrorPiece(const QString &piece) const
{
    // Compared exactly, so only this whole progress piece is ignored; any other text on the error
    // output still counts.
    return piece == QLatin1String("Downloading tracks...\n");
}

bool GPSiGotUHelper::downloadSucceeded(const QString &gpxPath) const
{
    // No file counts as an empty one.
    return QFileInfo(gpxPath).size() > 0;
}

QString GPSiGotUHelper::serialDevicePath(const QString & /*portName*/) const
{
    return QString();
}
