/*
 * Starts an external tool through PQXShellWrapper and checks ahead that a tool's file is there and
 * may be run, turning each failure into a message text.
 */
#include "engine/GPSToolLauncher.h"

#include "engine/PQXShellWrapper.h"
#include "platform/StringFormat.h"

#include <QFileInfo>

std::shared_ptr<PQXShellWrapper> GPSToolLauncher::start(const QString &workingDirectory, const QStringList &arguments,
    PQXShellWrapperDelegate *delegate, QString *errorMessage, int inheritedDescriptor)
{
    // No environment is given, so the tool inherits the application's.
    auto wrapper = PQXShellWrapper::create(workingDirectory, std::nullopt, arguments);
    if (!wrapper) {
        if (errorMessage)
            *errorMessage = QStringLiteral("Was not able to execute command");
        return nullptr;
    }
    wrapper->setDelegate(delegate);
    wrapper->setOutputStringEncoding(PQXShellWrapper::kASCIIStringEncoding);
    wrapper->setInheritedDescriptor(inheritedDescriptor);
    if (const auto failure = wrapper->startProcess()) {
        // Detached before the wrapper is dropped, so the delegate, which already heard
        // processStarted, gets nothing further from this run.
        wrapper->setDelegate(nullptr);
        if (errorMessage)
            *errorMessage = stringWithFormat(QStringLiteral("Caught %@: %@"), {failure->name, failure->reason});
        return nullptr;
    }
    return wrapper;
}

std::optional<QString> GPSToolLauncher::missingTool(const QString &name, const QString &path, bool executable)
{
    const QFileInfo info(path);
    // A directory at path counts as missing as well.
    if (!info.isFile())
        return stringWithFormat(QStringLiteral("The logger tool %@ is missing: it is expected at %@."), {name, path});
    if (executable && !info.isExecutable())
        return stringWithFormat(
            QStringLiteral("The logger tool %@ at %@ cannot be run: it is not executable."), {name, path});
    return std::nullopt;
}
