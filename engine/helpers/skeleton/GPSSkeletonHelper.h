#pragma once

#include "engine/helpers/GPSScriptHelper.h"

struct GPSHelperClass;

// The smallest whole logger helper, to copy when a new logger tool joins (docs/architecture.md,
// "A new logger helper"). It is built and run by tests/skeleton only and registered for nobody.
//
// It downloads with a tool "skeleton-dump" (the bundle's auxiliary executable
// "skeleton/bin/skeleton-dump") that writes GPX on its standard output: `skeleton-dump dump [-d
// <port>]`, and clears the logger with `skeleton-dump clear [-d <port>]`. An empty port name or
// "usb:" lets the tool find the logger on USB itself. Its protocols, preferred settings and
// properties come from the helper data file "Skeleton.plist" beside this file. A run succeeds only
// when the tool ends well and the GPX file is not empty.
class GPSSkeletonHelper : public GPSScriptHelper
{
    Q_OBJECT
public:
    explicit GPSSkeletonHelper(QObject *parent = nullptr);

    static const GPSHelperClass &classDescriptor();
    const GPSHelperClass &helperClass() const override { return classDescriptor(); }

protected:
    std::optional<QString> scriptLines(
        const QString &protocol, const QString &portName, ScriptFiles *files, QString *errorMessage) const override;
    std::optional<QString> clearLines(
        const QString &protocol, const QString &portName, QString *errorMessage) const override;
    QList<BundledTool> bundledTools() const override;
    bool downloadSucceeded(const QString &gpxPath) const override;
};
