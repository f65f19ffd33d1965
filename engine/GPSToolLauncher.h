#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class PQXShellWrapper;
class PQXShellWrapperDelegate;

// Starts one external tool for a helper: a subprocess wrapper reporting to the delegate, its output
// decoded as the helpers expect. A tool that cannot be launched gives null with "Caught <name>:
// <reason>" through errorMessage, and the delegate hears nothing more of it. inheritedDescriptor: a
// descriptor the tool alone inherits (PQXShellWrapper::setInheritedDescriptor), -1 for none.
class GPSToolLauncher
{
public:
    static std::shared_ptr<PQXShellWrapper> start(const QString &workingDirectory, const QStringList &arguments,
        PQXShellWrapperDelegate *delegate, QString *errorMessage, int inheritedDescriptor = -1);

    // Why the tool named name, expected at path, cannot be used ("The logger tool <name> is missing:
    // it is expected at <path>." or, for a program that is there but may not be run, "... cannot be
    // run: it is not executable."); absent when it can.
    static std::optional<QString> missingTool(const QString &name, const QString &path, bool executable);
};
