/*
 * Forwards each static call to one download-contract registry, so lookups return null for unknown
 * names.
 */
#include "engine/GPSHelperManager.h"

#include "engine/GPSHelperRegistry.h"

namespace {
GPSHelperRegistry &registry()
{
    // Made on the first call; C++ constructs a function-local static only once, even under
    // concurrent first calls.
    static GPSHelperRegistry instance(GPSHelperContract::Download);
    return instance;
}
} // namespace

void GPSHelperManager::registerHelperClass(const GPSHelperClass &helperClass, const QString &name)
{
    registry().registerClass(helperClass, name);
}

const GPSHelperClass *GPSHelperManager::helperClassWithName(const QString &name)
{
    return registry().lookup(name);
}

QStringList GPSHelperManager::helperNames()
{
    return registry().names();
}
