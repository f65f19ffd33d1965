#pragma once

#include "engine/GPSHelper.h"
#include "engine/GPSHelperClass.h"
#include "engine/PQXShellWrapperDelegate.h"
#include "engine/helpers/GPSBabelCommand.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class GPSBabelFormatList;
class GPSHelperDataFile;

// Downloads the log of a logger that GPSBabel reads itself: one GPSBabel run per download, with the
// protocol as its input driver and the port as its input file. Progress comes from GPSBabel's "-vs"
// records (GPSBabelCommand::progressFromOutput()) and from the "\bReading ... %" pieces of its error
// stream;
// every other error piece is collected as the failure message (its start and end only, when it is
// long: GPSToolErrorText).
//
// GPSBabel writes into a pipe that this process copies into a staged file beside the output path
// (GPSConverterOutput): the staged file has no name where the file system allows, and replaces the
// output path only when GPSBabel ended with status 0, every write of the copy succeeded and the file
// is complete and holds at least one point; a failed, cancelled or dropped run removes it and leaves
// any file at the output path as it was. The staged file is made on a worker, and GPSBabel starts
// once it is there: a download whose output cannot be made, or whose GPSBabel then cannot start, has
// started all the same and fails with that message as its only report. Dropping the helper stops
// its run.
//
// A run that asks for the logger to be cleared (the Erase setting, or an erase option among the
// additional arguments) downloads without any erase option: GPSBabel would clear the logger inside
// the download, before the output has been checked and placed. clearLogger(), which the run's owner
// calls once the output is in place, then runs GPSBabel a second time on the same port, only to clear
// it: with the driver's erase_only option where the installed GPSBabel lists one, else with erase and
// no-output where listed, else with erase alone (the driver reads the log once more). That run names
// no output file and drops whatever it read, so it writes nothing.
//
// A failed run on a serial port that this user may not open says so first, naming the port's group
// (GPSPortAccess), before GPSBabel's own text.
//
// The run itself is a GPSBabelCommand: the data types hold whatever the driver does with -t and -w,
// and a GPSBabel that a signal ended unasked is named as such.
//
// Registered as "gpsbabel"; its class side reads the helper data file "GPSBabel".
class GPSBabelHelper : public GPSHelper, public PQXShellWrapperDelegate
{
    Q_OBJECT
public:
    static inline const QString kHelperName = QStringLiteral("gpsbabel");
    // Below the bundle's auxiliary executables.
    static inline const QString kConverterExecutable = GPSBabelCommand::kConverterExecutable;

    explicit GPSBabelHelper(QObject *parent = nullptr);
    ~GPSBabelHelper() override;

    // The class descriptor; classes derived from this one name it as their superclass.
    static const GPSHelperClass &classDescriptor();
    const GPSHelperClass &helperClass() const override { return classDescriptor(); }

    static QStringList supportedProtocols();
    static std::optional<QVariantMap> preferredSettingsForProtocol(const QString &protocol);
    static std::optional<QVariantMap> propertiesForProtocol(const QString &protocol);
    static QString creditString();

    // The converter inside the bundle (GPSBabelCommand::converterPath()).
    static QString converterPath() { return GPSBabelCommand::converterPath(); }

    // What one piece of GPSBabel's error stream reports during a download; absent when it is no
    // progress (the piece is then collected as error text). A piece may hold several progress items
    // ("\b...\bReading 0x001000  57 %") and error text that came in the same read: the last item's
    // percentage (1 to 100) is the progress, and with rest given, the piece without its items and the
    // backspaces before them goes there (the whole piece when it holds no progress).
    static std::optional<double> progressFromError(const QString &piece, QString *rest = nullptr);

    // The converter, when it is missing from the bundle or cannot be run.
    std::optional<QString> missingTool() const override;
    static std::optional<QString> missingConverter() { return GPSBabelCommand::missingConverter(); }

    bool processProtocol(const QString &protocol, const std::optional<QString> &addlArguments,
        const QVariantMap &settings, QString *errorMessage = nullptr) override;
    void cancel() override;
    // Whether the run waits for its output file before GPSBabel starts.
    bool isStarting() const { return m_command.isStarting(); }
    bool clearsLoggerLater() const override { return m_clearLater; }
    bool clearLogger(QString *errorMessage = nullptr) override;

    // Takes the erase and erase_only options out of a list of driver options (the additional
    // arguments split at their commas); true when one of them asked for clearing (any value but 0).
    static bool takeEraseOptions(QStringList *options);
    // The driver options of a run that only clears a logger with the protocol's driver, as the list
    // tells; absent, with the reason, when the list knows the driver and it takes no erase option. An
    // empty list knows nothing: erase alone.
    static std::optional<QStringList> clearingOptions(
        const QString &protocol, const GPSBabelFormatList &list, QString *errorMessage);

    void processAppendOutput(PQXShellWrapper *wrapper, const QString &piece) override;
    void processAppendError(PQXShellWrapper *wrapper, const QString &piece) override;
    void processStarted(PQXShellWrapper *wrapper) override;
    void processFinishedWithTerminationStatus(PQXShellWrapper *wrapper, int status) override;

    // The error text collected so far of the running download or clearing.
    std::optional<QString> errorMessage() const { return m_command.errorText(); }

    // The failure of a download whose output holds no point although GPSBabel read the logger: with
    // data types that leave a kind out, "No GPS data of the chosen data types was found in the
    // downloaded log." (the log is not read again to tell what it held).
    static QString noPointsOfChosenTypesText();

private:
    static GPSHelperDataFile &dataFile();

    void stopRun();
    // Reports the end once GPSBabel has ended and its output has been copied.
    void finishRun();
    void finishedRun(bool clearing, const QString &path, const QString &devicePath, GPSBabelCommand::Result result);

    GPSBabelCommand m_command;
    QString m_outPath;
    QString m_outFormat;
    QString m_devicePath; // the serial device node of the running download; empty for "usb:"

    // What clearLogger() needs of the run.
    bool m_clearLater = false; // asked for and not yet started
    bool m_downloaded = false; // the last download succeeded
    bool m_clearing = false;
    QString m_protocol;
    QStringList m_driverOptions; // the additional arguments without any erase option
    QStringList m_letters;
    QString m_device;
    QString m_workFolder;
};
