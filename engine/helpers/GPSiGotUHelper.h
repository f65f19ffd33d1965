#pragma once

#include "engine/helpers/GPSScriptHelper.h"

struct GPSHelperClass;

// Downloads an iGotU logger with the tool igotu2gpx (the bundle's auxiliary executable
// "igotu/bin/igotu2gpx"), which writes GPX on its standard output. The port name goes to the tool
// unchanged; an empty name or "usb:" lets the tool find the logger on USB itself. A run succeeds
// only when the tool ends well and the GPX file is not empty.
class GPSiGotUHelper : public GPSScriptHelper
{
    Q_OBJECT
public:
    explicit GPSiGotUHelper(QObject *parent = nullptr);

    static const GPSHelperClass &classDescriptor();
    const GPSHelperClass &helperClass() const override { return classDescriptor(); }

protected:
    std::optional<QString> scriptLines(
        const QString &protocol, const QString &portName, ScriptFiles *files, QString *errorMessage) const override;
    std::optional<QString> clearLines(
        const QString &protocol, const QString &portName, QString *errorMessage) const override;
    QList<BundledTool> bundledTools() const override;
    bool ignoresErrorPiece(const QString &piece) const override;
    bool downloadSucceeded(const QString &gpxPath) const override;
    // The tool takes the port name as its own device name, not as a device node.
    QString serialDevicePath(const QString &portName) const override;
};
