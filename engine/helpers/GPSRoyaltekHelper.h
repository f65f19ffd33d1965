#pragma once

#include "engine/helpers/GPSScriptHelper.h"

struct GPSHelperClass;

// Downloads a Royaltek logger with the Python script rgm3800.py (among the bundle's resources),
// which writes GPX on its standard output. Percentages the script prints on the script's own standard
// output are reported as progress.
class GPSRoyaltekHelper : public GPSScriptHelper
{
    Q_OBJECT
public:
    explicit GPSRoyaltekHelper(QObject *parent = nullptr);

    static const GPSHelperClass &classDescriptor();
    const GPSHelperClass &helperClass() const override { return classDescriptor(); }

    void processAppendOutput(PQXShellWrapper *wrapper, const QString &piece) override;

protected:
    QList<BundledTool> bundledTools() const override;
    std::optional<QString> scriptLines(
        const QString &protocol, const QString &portName, ScriptFiles *files, QString *errorMessage) const override;
    std::optional<QString> clearLines(
        const QString &protocol, const QString &portName, QString *errorMessage) const override;
};
