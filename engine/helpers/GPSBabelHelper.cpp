#include "engine/helpers/GPSBabelHelper.h"

#include "engine/GPSConverterOutput.h"
#include "engine/GPSHelperDataFile.h"
#include "engine/GPSHelperDelegate.h"
#include "engine/GPSPortAccess.h"
#include "engine/GPSRunSettings.h"
#include "engine/GPSToolLauncher.h"
#include "engine/PQXShellWrapper.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "platform/AppBundle.h"
#include "platform/Localization.h"
#include "platform/PropertyList.h"
#include "platform/StringFormat.h"
#include "utilities/QMRTemporary.h"

#include <QFileInfo>

#include <limits>
#include <utility>

namespace {

const QString kUSBPortName = QStringLiteral("usb:");
// The run that only clears the logger keeps nothing it read: without an output file GPSBabel would
// list the waypoints on its output.
const QStringList kDropEverything {QStringLiteral("-x"), QStringLiteral("nuketypes,waypoints,tracks,routes")};

QStringList dataTypeOptions(const QStringList &letters)
{
    QStringList options;
    for (const QString &letter : letters)
        options << stringWithFormat(QStringLiteral("-%@"), {letter});
    return options;
}

} // namespace

GPSBabelHelper::GPSBabelHelper(QObject *parent)
    : GPSHelper(parent)
{
}

GPSBabelHelper::~GPSBabelHelper()
{
    // No tool outlives the helper that started it.
    stopRun();
}

void GPSBabelHelper::stopRun()
{
    if (m_shellWrapper) {
        m_shellWrapper->setDelegate(nullptr);
        m_shellWrapper->stopProcess();
    }
    if (m_output)
        m_output->discard();
    m_output.reset();
    m_endStatus.reset();
    m_endText.reset();
    m_clearing = false;
}

const GPSHelperClass &GPSBabelHelper::classDescriptor()
{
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

QString GPSBabelHelper::converterPath()
{
    if (const auto path = AppBundle::pathForAuxiliaryExecutable(kConverterExecutable))
        return *path;
    return AppBundle::bundlePath() + QStringLiteral("/libexec/") + kConverterExecutable;
}

std::optional<qint64> GPSBabelHelper::leadingInteger(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    const qsizetype firstDigit = i;
    qint64 value = 0;
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    for (; i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'); ++i) {
        const int digit = text.at(i).unicode() - '0';
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    if (i == firstDigit)
        return std::nullopt;
    return negative ? -value : value;
}

std::optional<double> GPSBabelHelper::progressFromOutput(const QString &piece)
{
    const qint64 value = leadingInteger(piece).value_or(0);
    if (value < 1 || value > 100)
        return std::nullopt;
    return static_cast<double>(value) / 100.0;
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
        from = percent + 1;
        // The percentage stands in the four characters before the sign ("Reading 0x001000  57 %").
        const qsizetype start = std::max<qsizetype>(0, percent - 4);
        const qint64 value = leadingInteger(QStringView(piece).mid(start, percent - start)).value_or(0);
        if (value < 1 || value > 100)
            continue;
        progress = static_cast<double>(value) / 100.0;
        qsizetype itemStart = reading;
        while (itemStart > kept && piece.at(itemStart - 1) == QLatin1Char('\b'))
            --itemStart;
        remaining += QStringView(piece).mid(kept, itemStart - kept);
        kept = percent + 1;
    }
    if (rest)
        *rest = progress ? remaining + piece.mid(kept) : piece;
    return progress;
}

std::shared_ptr<PQXShellWrapper> GPSBabelHelper::startConverter(const QStringList &arguments, const QString &outPath,
    GPSConverterOutput &output, PQXShellWrapperDelegate *delegate, QString *errorMessage)
{
    auto wrapper = GPSToolLauncher::start(QFileInfo(outPath).path(), QStringList {converterPath()} + arguments,
        delegate, errorMessage, output.inheritedDescriptor());
    output.toolStarted();
    return wrapper;
}

QStringList GPSBabelHelper::leadingOptions(const QString &outFormat)
{
    QStringList options {QStringLiteral("-p"), QStringLiteral("/dev/null"), QStringLiteral("-vs")};
    if (outFormat.section(QLatin1Char(','), 0, 0).trimmed() != QLatin1String("gpx"))
        options << QStringLiteral("-s");
    return options;
}

std::optional<QString> GPSBabelHelper::missingTool() const
{
    return missingConverter();
}

std::optional<QString> GPSBabelHelper::missingConverter()
{
    const QString path = converterPath();
    const QFileInfo info(path);
    if (!info.isFile())
        return stringWithFormat(QStringLiteral("GPSBabel is missing: it is expected at %@."), {path});
    if (!info.isExecutable())
        return stringWithFormat(QStringLiteral("GPSBabel at %@ cannot be run: it is not executable."), {path});
    return std::nullopt;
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
        outPath = qmr_uniqueTemporaryFile() + QLatin1Char('.') + outFormat.section(QLatin1Char(','), 0, 0);
        temporaryOutput = true;
    }

    // The download never erases: a run asked to clear the logger leaves that to clearLogger(), also
    // when it cannot even start (then clearLogger() refuses, and the owner can say that the logger
    // was not cleared).
    QStringList driverOptions;
    if (addlArguments && !addlArguments->isEmpty())
        driverOptions = addlArguments->split(QLatin1Char(','));
    const bool typedErase = takeEraseOptions(&driverOptions);
    m_clearLater = settings.value(GPSRunSettingsEraseKey).toBool() || typedErase;
    m_downloaded = false;
    m_protocol = protocol;
    m_driverOptions = driverOptions;
    const QString input = (QStringList {protocol} + driverOptions).join(QLatin1Char(','));

    // GPSBabel reaches USB and serial ports; a Wi-Fi logger has its own helper.
    const qint64 kindValue = settings.value(GPSRunSettingsDeviceKey).toLongLong();
    const std::optional<GPSPortKind> kind = GPSRunSettings::portKind(kindValue);
    if (!kind || *kind == GPSPortKind::WiFi) {
        if (errorMessage)
            *errorMessage = stringWithFormat(QStringLiteral("Unsupported device type: %ld"), {kindValue});
        return false;
    }
    const QString portName = settings.value(GPSRunSettings::portNameKey(*kind)).toString();
    // Serial ports are named by their tty: ttyUSB0, ttyACM0, ttyS0.
    const QString device
        = portName == kUSBPortName ? portName : stringWithFormat(QStringLiteral("/dev/%@"), {portName});

    QStringList letters;
    const QVariant dataTypes = settings.value(GPSRunSettingsDataTypesKey);
    if (PropertyList::kindOf(dataTypes) == PropertyList::Kind::Array) {
        for (const QVariant &letter : dataTypes.toList())
            letters << letter.toString();
    }
    if (letters.isEmpty())
        letters = {QStringLiteral("t"), QStringLiteral("w")};

    // The log GPSBabel writes into the shared temporary folder is the user's alone.
    auto output = GPSConverterOutput::make(outPath, temporaryOutput ? 0600 : 0666, errorMessage);
    if (!output)
        return false;

    const QStringList arguments = leadingOptions(outFormat) + dataTypeOptions(letters)
        + QStringList {QStringLiteral("-i"), input, QStringLiteral("-f"), device, QStringLiteral("-o"), outFormat,
            QStringLiteral("-F"), output->toolPath()};

    auto wrapper = startConverter(arguments, outPath, *output, this, errorMessage);
    if (!wrapper)
        return false;
    // Queued: the report may let go of this helper, which must not happen inside the copy.
    // A lost write fails the run: GPSBabel need not go on.
    connect(output.get(), &GPSConverterOutput::writeFailed, this, [this] {
        if (m_shellWrapper)
            m_shellWrapper->stopProcess();
    });
    connect(output.get(), &GPSConverterOutput::copied, this, &GPSBabelHelper::finishRun, Qt::QueuedConnection);
    m_shellWrapper = std::move(wrapper);
    m_outPath = outPath;
    m_outFormat = outFormat;
    m_output = std::move(output);
    m_devicePath = portName == kUSBPortName ? QString() : device;
    m_letters = letters;
    m_device = device;
    m_workFolder = QFileInfo(outPath).path();
    return true;
}

bool GPSBabelHelper::takeEraseOptions(QStringList *options)
{
    bool asks = false;
    for (auto it = options->begin(); it != options->end();) {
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
    if (list.takesOption(protocol, QStringLiteral("erase_only")))
        return QStringList {QStringLiteral("erase_only")};
    if (list.takesOption(protocol, erase) && list.takesOption(protocol, QStringLiteral("no-output")))
        return QStringList {erase, QStringLiteral("no-output")};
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
    if (!m_clearLater || m_shellWrapper || !m_downloaded) {
        if (errorMessage)
            *errorMessage = QStringLiteral("Invalid arguments");
        return false;
    }
    const auto options = clearingOptions(m_protocol, GPSBabelFormatList::installed(), errorMessage);
    if (!options)
        return false;
    const QString input = (QStringList {m_protocol} + *options + m_driverOptions).join(QLatin1Char(','));
    const QStringList arguments
        = QStringList {converterPath(), QStringLiteral("-p"), QStringLiteral("/dev/null"), QStringLiteral("-vs")}
        + dataTypeOptions(m_letters) + QStringList {QStringLiteral("-i"), input, QStringLiteral("-f"), m_device}
        + kDropEverything;
    auto wrapper = GPSToolLauncher::start(m_workFolder, arguments, this, errorMessage);
    if (!wrapper)
        return false;
    m_shellWrapper = std::move(wrapper);
    m_errorText.clear();
    m_devicePath = m_device == kUSBPortName ? QString() : m_device;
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
    if (const auto progress = progressFromOutput(piece)) {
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
        if (!rest.trimmed().isEmpty())
            m_errorText.append(rest);
        return;
    }
    m_errorText.append(piece);
}

void GPSBabelHelper::processStarted(PQXShellWrapper * /*wrapper*/)
{
}

void GPSBabelHelper::processFinishedWithTerminationStatus(PQXShellWrapper * /*wrapper*/, int status)
{
    std::optional<QString> message = std::exchange(m_errorText, {}).text();
    const QString devicePath = std::exchange(m_devicePath, QString());
    if (status != 0)
        message = GPSPortAccess::withDeniedReason(devicePath, message);
    if (std::exchange(m_clearing, false)) {
        finishClearing(status, message);
        return;
    }
    m_endStatus = status;
    m_endText = message;
    // The last of the output is still in the pipe.
    if (m_output)
        m_output->toolEnded();
    if (m_output && !m_output->isCopied())
        return;
    finishRun();
}

void GPSBabelHelper::finishRun()
{
    if (!m_endStatus)
        return;
    // Cleared before the report: the delegate may let go of this helper inside it.
    const int status = *std::exchange(m_endStatus, std::nullopt);
    const std::optional<QString> message = std::exchange(m_endText, std::nullopt);
    const QString path = std::exchange(m_outPath, QString());
    const auto wrapper = std::exchange(m_shellWrapper, nullptr);
    const std::unique_ptr<GPSConverterOutput> output = std::move(m_output);
    std::optional<QString> failure = message;
    const bool succeeded = output ? output->finish(status, m_outFormat, message, &failure) : status == 0;
    m_downloaded = succeeded;
    GPSHelperDelegate *d = delegate();
    if (!d)
        return;
    if (succeeded)
        d->gpsHelperDidDownload(this, path);
    else
        d->gpsHelperDidFail(this, failure);
}

void GPSBabelHelper::finishClearing(int status, std::optional<QString> message)
{
    // Cleared before the report: the delegate may let go of this helper inside it.
    const auto wrapper = std::exchange(m_shellWrapper, nullptr);
    // GPSBabel goes on without an option its driver does not take: then nothing was cleared.
    bool cleared = status == 0;
    if (cleared) {
        if (std::optional<QString> unknownOption = GPSConverterOutput::unknownOptionFailure(message)) {
            cleared = false;
            message = std::move(unknownOption);
        }
    }
    GPSHelperDelegate *d = delegate();
    if (!d)
        return;
    if (cleared)
        d->gpsHelperDidClearLogger(this);
    else
        d->gpsHelperDidFailToClearLogger(this, message);
}
