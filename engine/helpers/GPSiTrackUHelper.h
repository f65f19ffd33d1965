#pragma once

#include "engine/helpers/GPSScriptHelper.h"

struct GPSHelperClass;

// Downloads an iTrackU logger with the Perl scripts iTU4l.pl (reads the logger into a raw dump) and
// sr2x.pl (turns the dump into GPX), both among the bundle's resources. The protocol names the
// logger's chip family: "p" PhotoTrackr, "s" SiRFstarIII, "n" Nemerix.
class GPSiTrackUHelper : public GPSScriptHelper
{
    Q_OBJECT
public:
    explicit GPSiTrackUHelper(QObject *parent = nullptr);

    static const GPSHelperClass &classDescriptor();
    const GPSHelperClass &helperClass() const override { return classDescriptor(); }

    // The chip family that sr2x.pl is told about, for a protocol code (compared exactly).
    static std::optional<QString> chipFamily(const QString &protocol);

protected:
    QList<BundledTool> bundledTools() const override;
    std::optional<QString> scriptLines(
        const QString &protocol, const QString &portName, ScriptFiles *files, QString *errorMessage) const override;
    std::optional<QString> clearLines(
        const QString &protocol, const QString &portName, QString *errorMessage) const override;

private:
    // The start of the iTU4l.pl line for the device ("-a" over USB, "-d <device>" otherwise).
    static QString reader(const QString &device);
    // The stty line a serial device needs first; empty over USB.
    static QString lineSettings(const QString &device);
};
