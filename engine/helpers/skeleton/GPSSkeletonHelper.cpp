#include "engine/helpers/skeleton/GPSSkeletonHelper.h"

#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperDataFile.h"
#include "engine/GPSRunSettings.h"
#include "platform/AppBundle.h"

#include <QFileInfo>

namespace {

// The helper data file: share/resources/Skeleton.plist in the bundle.
GPSHelperDataFile &dataFile()
{
    static GPSHelperDataFile file(QStringLiteral("Skeleton"));
    return file;
}

// Where the bundle keeps the tool; a run checks that it is there before its script is written.
QString toolPath()
{
    return AppBundle::bundlePath() + QStringLiteral("/libexec/skeleton/bin/skeleton-dump");
}

// The tool's port option: none where it finds the logger on USB itself. Every value in a script is
// quoted.
QString portOption(const QString &portName)
{
    return portName.isEmpty() || portName == GPSRunSettingsDirectUSBPortName
        ? QString()
        : QStringLiteral(" -d ") + GPSScriptHelper::shellQuote(portName);
}

} // namespace

GPSSkeletonHelper::GPSSkeletonHelper(QObject *parent)
    : GPSScriptHelper(parent)
{
}

const GPSHelperClass &GPSSkeletonHelper::classDescriptor()
{
    static const GPSHelperClass descriptor = [] {
        GPSHelperClass c;
        c.className = QStringLiteral("GPSSkeletonHelper");
        c.contract = GPSHelperContract::Download;
        c.makeDownloadHelper = [] { return std::make_unique<GPSSkeletonHelper>(); };
        c.supportedProtocols = [] { return dataFile().supportedProtocols(); };
        c.preferredSettingsForProtocol = [](const QString &p) { return dataFile().preferredSettingsForProtocol(p); };
        c.propertiesForProtocol = [](const QString &p) { return dataFile().propertiesForProtocol(p); };
        // The main window's notes line while a preset of this helper is selected (translated).
        c.creditString = [] {
            return GPSHelperDataFile::creditString(QStringLiteral("%@ uses the open source tool skeleton-dump."));
        };
        return c;
    }();
    return descriptor;
}

std::optional<QString> GPSSkeletonHelper::scriptLines(
    const QString & /*protocol*/, const QString &portName, ScriptFiles *files, QString * /*errorMessage*/) const
{
    const QString gpxPath = temporaryPath(QStringLiteral("gpx"));
    files->gpxPath = gpxPath;
    return runTool(QStringLiteral("skeleton-dump")) + shellQuote(toolPath()) + QStringLiteral(" dump")
        + portOption(portName) + QStringLiteral(" > ") + shellQuote(gpxPath) + QStringLiteral(" || exit\n");
}

std::optional<QString> GPSSkeletonHelper::clearLines(
    const QString & /*protocol*/, const QString &portName, QString * /*errorMessage*/) const
{
    return runTool(QStringLiteral("skeleton-dump")) + shellQuote(toolPath()) + QStringLiteral(" clear")
        + portOption(portName) + QLatin1Char('\n');
}

QList<GPSScriptHelper::BundledTool> GPSSkeletonHelper::bundledTools() const
{
    return {{QStringLiteral("skeleton-dump"), toolPath(), true}};
}

bool GPSSkeletonHelper::downloadSucceeded(const QString &gpxPath) const
{
    return QFileInfo(gpxPath).size() > 0;
}
