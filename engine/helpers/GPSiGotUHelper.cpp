#include "engine/helpers/GPSiGotUHelper.h"

#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperDataFile.h"
#include "platform/AppBundle.h"

#include <QFileInfo>

namespace {

GPSHelperDataFile &dataFile()
{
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

std::optional<QString> GPSiGotUHelper::scriptLines(const QString & /*protocol*/, const QString &portName, bool erase,
    ScriptFiles *files, QString * /*errorMessage*/) const
{
    const QString tool = runTool() + shellQuote(toolPath());
    const QString gpxPath = temporaryPath(QStringLiteral("gpx"));
    const QString deviceOption = portName.isEmpty() || portName == QLatin1String("usb:")
        ? QString()
        : QStringLiteral(" -d ") + shellQuote(portName);

    QString lines = tool + QStringLiteral(" dump") + deviceOption + QStringLiteral(" --gpx > ") + shellQuote(gpxPath)
        + QStringLiteral(" || exit\n");
    if (erase)
        lines += eraseGuard(gpxPath) + tool + QStringLiteral(" clear") + deviceOption + QLatin1Char('\n');
    files->gpxPath = gpxPath;
    return lines;
}

QList<GPSScriptHelper::BundledTool> GPSiGotUHelper::bundledTools() const
{
    return {{QStringLiteral("igotu2gpx"), toolPath(), true}};
}

bool GPSiGotUHelper::ignoresErrorPiece(const QString &piece) const
{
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
