#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class PQXShellWrapper;
class PQXShellWrapperDelegate;

// Starts one external tool for a helper: a subprocess wrapper reporting to the delegate, its output
// decoded as the helpers expect. A tool that cannot be launched gives null with "Caught <name>:
// <reason>" through errorMessage, and the delegate hears nothing more of it.
class GPSToolLauncher
{
public:
    static std::shared_ptr<PQXShellWrapper> start(const QString &workingDirectory, const QStringList &arguments,
                                                  PQXShellWrapperDelegate *delegate, QString *errorMessage);
};
