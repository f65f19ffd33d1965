#include "engine/GPSToolLauncher.h"

#include "engine/PQXShellWrapper.h"
#include "platform/StringFormat.h"

std::shared_ptr<PQXShellWrapper> GPSToolLauncher::start(const QString &workingDirectory, const QStringList &arguments,
                                                        PQXShellWrapperDelegate *delegate, QString *errorMessage)
{
    auto wrapper = PQXShellWrapper::create(workingDirectory, std::nullopt, arguments);
    if (!wrapper) {
        if (errorMessage)
            *errorMessage = QStringLiteral("Was not able to execute command");
        return nullptr;
    }
    wrapper->setDelegate(delegate);
    wrapper->setOutputStringEncoding(PQXShellWrapper::kASCIIStringEncoding);
    if (const auto failure = wrapper->startProcess()) {
        wrapper->setDelegate(nullptr);
        if (errorMessage)
            *errorMessage = stringWithFormat(QStringLiteral("Caught %@: %@"), {failure->name, failure->reason});
        return nullptr;
    }
    return wrapper;
}
