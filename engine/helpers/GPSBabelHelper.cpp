/*
 * Runs downloads and logger clearing through the helper's one GPSBabelCommand. processProtocol()
 * records the run, strips erase options and starts GPSBabel with startWithOutput(), whose callback
 * stores the run's paths once the output exists. clearLogger() later starts a second run, with
 * erase options chosen from the installed format list. The PQXShellWrapperDelegate methods turn
 * output and error pieces into progress reports and collect the rest as error text. When the tool
 * ends, finishRun() passes to the command's finish(), and finishedRun() adjusts the failure text
 * and tells the delegate which of four outcomes happened.
 */
#include "engine/helpers/GPSBabelHelper.h"

#include "engine/GPSConverterOutput.h"
#include "engine/GPSHelperDataFile.h"
#include "engine/GPSHelperDelegate.h"
#include "engine/GPSPortAccess.h"
#include "engine/GPSRunSettings.h"
#include "engine/formats/GPSOutputFileCheck.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "platform/LeadingInteger.h"
#include "platform/Localization.h"
#include "platform/PropertyList.h"
#include "utilities/QMRTemporary.h"

#include <QFileInfo>

#include <utility>

namespace {

// The run that only clears the logger keeps nothing it read: without an output file GPSBabel would
// list the waypoints on its output.
const QStringList kDropEverything {QStringLiteral("waypoints"), QStringLiteral("tracks"), QStringLiteral("routes")};

// The serial device node a run on the port opens; empty for "usb:", where GPSBabel finds the logger.
QString serialDevicePath(const QString &device)
{
    return device == GPSRunSettingsDirectUSBPortName ? QString() : device;
}

} // namespace

GPSBabelHelper::GPSBabelHelper(QObject *parent)
    : GPSHelper(parent)
{
    // finishRun() can also be reached from processFinishedWithTerminationStatus(); it does nothing
    // until the command reports hasEnded().
    connect(&m_command, &GPSBabelCommand::ended, this, &GPSBabelHelper::finishRun);
}

GPSBabelHelper::~GPSBabelHelper()
{
    // No tool outlives the helper that started it.
    stopRun();
}

void GPSBabelHelper::stopRun()
{
    m_command.stop();
    // Reset so that a run started afterwards does not carry over the clearing flag.
    m_clearing = false;
}

const GPSHelperClass &GPSBabelHelper::classDescriptor()
{
    // Built once; the class side points at this class's static functions.
    static const GPSHelperClass descriptor = [] {
        GPSHelperClass c;
        c.className = QStringLiteral("GPSBabelHelper");
        c.contract = GPSHelperContract::Download;
        c.makeDownloadHelper = [] { return std::make_unique<GPSBabelHelper>(); };
        c.supportedProtocols = &GPSBabelHelper::supportedProtocols;
        c.preferredSettingsForProtocol = &GPSBabelHelper::preferredSettingsForProtocol;
        c.propertiesForProtocol = &GPSBabelHelper::propertiesForProtocol;
        c.creditString = &GPSBabelHelper::creditString;
        return c;
    }();
    return descriptor;
}

GPSHelperDataFile &GPSBabelHelper::dataFile()
{
    // One data file shared by every helper of this class.
    static GPSHelperDataFile file(QStringLiteral("GPSBabel"));
    return file;
}

QStringList GPSBabelHelper::supportedProtocols()
{
    return dataFile().supportedProtocols();
}

std::optional<QVariantMap> GPSBabelHelper::preferredSettingsForProtocol(const QString &protocol)
{
    return dataFile().preferredSettingsForProtocol(protocol);
}

std::optional<QVariantMap> GPSBabelHelper::propertiesForProtocol(const QString &protocol)
{
    return dataFile().propertiesForProtocol(protocol);
}

QString GPSBabelHelper::creditString()
{
    return GPSHelperDataFile::creditString(QStringLiteral("%@ uses the open source tool GPSBabel."));
}

std::optional<double> GPSBabelHelper::progressFromError(const QString &piece, QString *rest)
{
    std::optional<double> progress;
    QString remaining;
    qsizetype kept = 0; // the piece before this index is in remaining or was an item
    for (qsizetype from = 0;;) {
        const qsizetype reading = piece.indexOf(QStringLiteral("\bReading"), from);
        if (reading < 0)
            break;
        const qsizetype percent = piece.indexOf(QLatin1Char('%'), reading);
        if (percent < 0)
            break;
        // Moved past the '%' so the loop advances even when this item is not taken as progress.
        from = percent + 1;
        // The percentage stands in the four characters before the sign ("Reading 0x001000  57 %").
        const qsizetype start = std::max<qsizetype>(0, percent - 4);
        // Example: in "\b\bReading 0x001000  57 %err", "Reading" starts at 2 and '%' stands at 23,
        // so the four characters " 57 " give 57 and progress is 0.57. itemStart walks back over
        // both backspaces to 0, and rest is "err".
        const qint64 value = LeadingInteger::value(QStringView(piece).mid(start, percent - start)).value_or(0);
        // 0, anything unreadable (read as 0) and values above 100 are no progress; that item's
        // text then stays in rest.
        if (value < 1 || value > 100)
            continue;
        progress = static_cast<double>(value) / 100.0;
        qsizetype itemStart = reading;
        // Stops at kept, so backspaces already dropped with an earlier item are not taken again.
        while (itemStart > kept && piece.at(itemStart - 1) == QLatin1Char('\b'))
            --itemStart;
        remaining += QStringView(piece).mid(kept, itemStart - kept);
        kept = percent + 1;
    }
    // Without any progress, rest is the whole piece unchanged.
    if (rest)
        *rest = progress ? remaining + piece.mid(kept) : piece;
    return progress;
}

std::optional<QString> GPSBabelHelper::missingTool() const
{
    return missingConverter();
}

bool GPSBabelHelper::processProtocol(const QString &protocol, const std::optional<QString> &addlArguments,
    const QVariantMap &settings, QString *errorMessage)
{
    QString outFormat = settings.value(GPSRunSettingsOutFormatKey).toString();
    if (outFormat.isEmpty())
        outFormat = QStringLiteral("gpx");

    QString outPath;
    bool temporaryOutput = false;
    // A second run of the same helper starts afresh.
    stopRun();
    if (settings.contains(GPSRunSettingsOutPathKey)) {
        outPath = settings.value(GPSRunSettingsOutPathKey).toString();
    } else {
        // The extension is the first entry of a comma-separated format list: "gpx,opt=1" gives
        // ".gpx".
        outPath = qmr_uniqueTemporaryFile() + QLatin1Char('.') + outFormat.section(QLatin1Char(','), 0, 0);
        temporaryOutput = true;
    }

    // The download never erases: a run asked to clear the logger leaves that to clearLogger(), also
    // when it cannot even start (then clearLogger() refuses, and the owner can say that the logger
    // was not cleared).
    QStringList driverOptions;
    if (addlArguments && !addlArguments->isEmpty())
        driverOptions = addlArguments->split(QLatin1Char(','));
    // Erase options are stripped before they reach the download; whether one asked for clearing is
    // only remembered in m_clearLater.
    const bool typedErase = takeEraseOptions(&driverOptions);
    m_clearLater = settings.value(GPSRunSettingsEraseKey).toBool() || typedErase;
    m_downloaded = false;
    m_protocol = protocol;
    m_driverOptions = driverOptions;
    // Example: protocol "proto" with arguments "opt=1" gives the input format "proto,opt=1".
    const QString input = (QStringList {protocol} + driverOptions).join(QLatin1Char(','));

    // GPSBabel reaches USB and serial ports; a Wi-Fi logger has its own helper.
    const std::optional<QString> portName = GPSRunSettings::wiredPortName(settings, errorMessage);
    // Fails with errorMessage as wiredPortName() left it.
    if (!portName)
        return false;
    // Serial ports are named by their tty: ttyUSB0, ttyACM0, ttyS0.
    const QString device = GPSRunSettings::portPath(*portName);

    QStringList letters;
    const QVariant dataTypes = settings.value(GPSRunSettingsDataTypesKey);
    if (PropertyList::kindOf(dataTypes) == PropertyList::Kind::Array) {
        for (const QVariant &letter : dataTypes.toList())
            letters << letter.toString();
    }
    if (letters.isEmpty())
        letters = {QStringLiteral("t"), QStringLiteral("w")};

    GPSBabelCommand::Request request;
    request.letters = letters;
    request.inputFormat = input;
    request.inputs = {device};
    request.outFormat = outFormat;

    // The output is made on a worker; GPSBabel starts once it is there. The log GPSBabel writes into
    // the shared temporary folder is the user's alone, and is read back and removed by a later stage:
    // only the user's file needs the syncs.
    const QString workFolder = QFileInfo(outPath).path();
    // The temporary output is private (0600), while the user's own file gets 0666 and is the only
    // one made durable.
    m_command.startWithOutput(
        outPath, temporaryOutput ? 0600 : 0666, !temporaryOutput,
        [request](const QString &toolPath) mutable {
            // The request is copied into the lambda so it can take the path the tool writes to,
            // which differs from outPath.
            request.outPath = toolPath;
            return GPSBabelCommand::arguments(request);
        },
        workFolder, this,
        [this, outPath, outFormat, device, letters, workFolder](const std::optional<QString> &failure) {
            // The delegate hears of the failure here, yet processProtocol() has already returned
            // true.
            if (failure) {
                if (GPSHelperDelegate *d = delegate())
                    d->gpsHelperDidFail(this, failure);
                return;
            }
            // The run's fields are set only once the output exists.
            m_outPath = outPath;
            m_outFormat = outFormat;
            m_devicePath = serialDevicePath(device);
            m_letters = letters;
            m_device = device;
            m_workFolder = workFolder;
        });
    return true;
}

bool GPSBabelHelper::takeEraseOptions(QStringList *options)
{
    bool asks = false;
    for (auto it = options->begin(); it != options->end();) {
        // The name ignores case and surrounding spaces. Example: ["baud=9600", "ERASE",
        // "erase_only=0"] keeps only "baud=9600" and returns true, because "ERASE" has no value;
        // "erase=0" alone is removed and gives false.
        const QString name = it->section(QLatin1Char('='), 0, 0).trimmed();
        if (name.compare(QLatin1String("erase"), Qt::CaseInsensitive) != 0
            && name.compare(QLatin1String("erase_only"), Qt::CaseInsensitive) != 0) {
            ++it;
            continue;
        }
        if (!it->contains(QLatin1Char('=')) || it->section(QLatin1Char('='), 1).trimmed() != QLatin1String("0"))
            asks = true;
        it = options->erase(it);
    }
    return asks;
}

std::optional<QStringList> GPSBabelHelper::clearingOptions(
    const QString &protocol, const GPSBabelFormatList &list, QString *errorMessage)
{
    const QString erase = QStringLiteral("erase");
    // Preference runs erase_only, then erase with no-output, then erase alone.
    if (list.takesOption(protocol, QStringLiteral("erase_only")))
        return QStringList {QStringLiteral("erase_only")};
    if (list.takesOption(protocol, erase) && list.takesOption(protocol, QStringLiteral("no-output")))
        return QStringList {erase, QStringLiteral("no-output")};
    // An empty list, whose query failed, allows erase rather than refusing.
    if (list.isEmpty() || list.takesOption(protocol, erase))
        return QStringList {erase};
    if (errorMessage)
        *errorMessage = Localization::localizedString(
            QStringLiteral("The installed GPSBabel cannot clear this logger: its driver %1 takes no erase option."))
                            .arg(protocol);
    return std::nullopt;
}

bool GPSBabelHelper::clearLogger(QString *errorMessage)
{
    // Only after a download that succeeded and has ended.
    if (!m_clearLater || m_command.isRunning() || !m_downloaded) {
        if (errorMessage)
            *errorMessage = QStringLiteral("Invalid arguments");
        return false;
    }
    // installed() blocks when the format query is still running.
    const auto options = clearingOptions(m_protocol, GPSBabelFormatList::installed(), errorMessage);
    if (!options)
        return false;
    // The erase options come right after the protocol, ahead of the user's driver options.
    const QString input = (QStringList {m_protocol} + *options + m_driverOptions).join(QLatin1Char(','));
    GPSBabelCommand::Request request;
    request.letters = m_letters;
    request.inputFormat = input;
    request.inputs = {m_device};
    // No output path and every kind dropped, so the clearing run writes nothing.
    request.droppedKinds = kDropEverything;
    if (!m_command.start(GPSBabelCommand::arguments(request), m_workFolder, nullptr, this, errorMessage))
        return false;
    // State changes only after a successful start, so a refused start keeps the clearing pending.
    m_devicePath = serialDevicePath(m_device);
    m_clearLater = false;
    m_downloaded = false;
    m_clearing = true;
    return true;
}

void GPSBabelHelper::cancel()
{
    stopRun();
}

void GPSBabelHelper::processAppendOutput(PQXShellWrapper * /*wrapper*/, const QString &piece)
{
    if (const auto progress = m_command.outputProgress(piece)) {
        if (GPSHelperDelegate *d = delegate())
            d->gpsHelperProgress(this, *progress);
    }
}

void GPSBabelHelper::processAppendError(PQXShellWrapper * /*wrapper*/, const QString &piece)
{
    // A read may bring a progress item and the reason GPSBabel stopped together.
    QString rest;
    if (const auto progress = progressFromError(piece, &rest)) {
        if (GPSHelperDelegate *d = delegate())
            d->gpsHelperProgress(this, *progress);
        // Only the text beside the progress items is kept, and only when it holds more than
        // whitespace.
        if (!rest.trimmed().isEmpty())
            m_command.appendError(rest);
        return;
    }
    m_command.appendError(piece);
}

void GPSBabelHelper::processStarted(PQXShellWrapper * /*wrapper*/)
{
}

void GPSBabelHelper::processFinishedWithTerminationStatus(PQXShellWrapper * /*wrapper*/, int status)
{
    // The run is reported only when the command says the tool's end completes it.
    if (m_command.toolEnded(status))
        finishRun();
}

QString GPSBabelHelper::noPointsOfChosenTypesText()
{
    return Localization::localizedString(
        QStringLiteral("No GPS data of the chosen data types was found in the downloaded log."));
}

void GPSBabelHelper::finishRun()
{
    if (!m_command.hasEnded())
        return;
    // Cleared before the report: the delegate may let go of this helper inside it.
    const bool clearing = std::exchange(m_clearing, false);
    // Taken out so that a repeated finishRun() does not report the same path again.
    const QString path = std::exchange(m_outPath, QString());
    const QString devicePath = std::exchange(m_devicePath, QString());
    // The delegate learns of the save before the output is copied into place.
    if (m_command.writesDurableOutput()) {
        if (GPSHelperDelegate *d = delegate())
            d->gpsHelperIsSaving(this, path);
    }
    m_command.finish(m_outFormat, {}, [this, clearing, path, devicePath](const GPSBabelCommand::Result &result) {
        finishedRun(clearing, path, devicePath, result);
    });
}

void GPSBabelHelper::finishedRun(
    bool clearing, const QString &path, const QString &devicePath, GPSBabelCommand::Result result)
{
    // A nonzero status gets the port-access reason first. A successful GPSBabel run whose output
    // held no point, with data types that leave tracks or waypoints out, keeps the failure's tail
    // but swaps its no-points prefix for noPointsOfChosenTypesText().
    if (result.status != 0)
        result.failure = GPSPortAccess::withDeniedReason(devicePath, result.failure);
    else if (!result.succeeded && !clearing && result.failure
        && result.failure->startsWith(GPSOutputFileCheck::noPointsText())
        && (GPSBabelCommand::leavesOutTracks(m_letters) || GPSBabelCommand::leavesOutWaypoints(m_letters)))
        result.failure = noPointsOfChosenTypesText() + result.failure->mid(GPSOutputFileCheck::noPointsText().size());
    // Only a download sets m_downloaded; after a clearing it stays false, as clearLogger() set it.
    if (!clearing)
        m_downloaded = result.succeeded;
    GPSHelperDelegate *d = delegate();
    if (!d)
        return;
    // The delegate may release this helper here, so nothing touches members after these calls.
    if (clearing && result.succeeded)
        d->gpsHelperDidClearLogger(this);
    else if (clearing)
        d->gpsHelperDidFailToClearLogger(this, result.failure);
    else if (result.succeeded)
        d->gpsHelperDidDownload(this, path);
    else
        d->gpsHelperDidFail(this, result.failure);
}
