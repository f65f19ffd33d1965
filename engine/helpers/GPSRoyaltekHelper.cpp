#include "engine/helpers/GPSRoyaltekHelper.h"

#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperDataFile.h"
#include "engine/GPSRunSettings.h"
#include "platform/AppBundle.h"
#include "platform/LeadingInteger.h"

#include <algorithm>

namespace {

GPSHelperDataFile &dataFile()
{
    static GPSHelperDataFile file(QStringLiteral("Royaltek"));
    return file;
}

// Where the bundle keeps the script; a run checks that it is there before its script is written.
QString toolPath()
{
    return AppBundle::resourcePath() + QStringLiteral("/rgm3800.py");
}

} // namespace

GPSRoyaltekHelper::GPSRoyaltekHelper(QObject *parent)
    : GPSScriptHelper(parent)
{
}

const GPSHelperClass &GPSRoyaltekHelper::classDescriptor()
{
    static const GPSHelperClass descriptor = [] {
        GPSHelperClass c;
        c.className = QStringLiteral("GPSRoyaltekHelper");
        c.contract = GPSHelperContract::Download;
        c.makeDownloadHelper = [] { return std::make_unique<GPSRoyaltekHelper>(); };
        c.supportedProtocols = [] { return dataFile().supportedProtocols(); };
        c.preferredSettingsForProtocol = [](const QString &p) { return dataFile().preferredSettingsForProtocol(p); };
        c.propertiesForProtocol = [](const QString &p) { return dataFile().propertiesForProtocol(p); };
        c.creditString = [] {
            return GPSHelperDataFile::creditString(QStringLiteral("%@ uses the open source tool rgm3800.py."));
        };
        return c;
    }();
    return descriptor;
}

namespace {

// The tool and its port, after "python3 " (Debian has no "python" command unless python-is-python3 is
// installed).
QString toolLine(const QString &portName)
{
    return GPSScriptHelper::shellQuote(toolPath()) + QStringLiteral(" -d ")
        + GPSScriptHelper::shellQuote(GPSRunSettings::portPath(portName));
}

} // namespace

std::optional<QString> GPSRoyaltekHelper::scriptLines(
    const QString & /*protocol*/, const QString &portName, ScriptFiles *files, QString * /*errorMessage*/) const
{
    const QString gpxPath = temporaryPath(QStringLiteral("gpx"));
    files->gpxPath = gpxPath;
    return runTool(QStringLiteral("rgm3800.py")) + QStringLiteral("python3 ") + toolLine(portName)
        + QStringLiteral(" trackx 0- > ") + shellQuote(gpxPath) + QStringLiteral(" || exit\n");
}

std::optional<QString> GPSRoyaltekHelper::clearLines(
    const QString & /*protocol*/, const QString &portName, QString * /*errorMessage*/) const
{
    return runTool(QStringLiteral("rgm3800.py")) + QStringLiteral("python3 ") + toolLine(portName)
        + QStringLiteral(" erase all\n");
}

QList<GPSScriptHelper::BundledTool> GPSRoyaltekHelper::bundledTools() const
{
    return {{QStringLiteral("rgm3800.py"), toolPath()}};
}

void GPSRoyaltekHelper::processAppendOutput(PQXShellWrapper * /*wrapper*/, const QString &piece)
{
    // The tool counts in percent; progress is a fraction of the stage.
    reportProgress(std::clamp(LeadingInteger::intValue(piece) / 100.0, 0.0, 1.0));
}
