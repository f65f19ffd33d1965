/*
 * Every call of the static manager goes to one registry made on first use for conversion helpers,
 * so registration, lookup and the name list share one table.
 */
#include "engine/GPSConversionHelperManager.h"

#include "engine/GPSHelperRegistry.h"

namespace {
GPSHelperRegistry &registry()
{
    static GPSHelperRegistry instance(GPSHelperContract::Conversion);
    return instance;
}
} // namespace

void GPSConversionHelperManager::registerHelperClass(const GPSHelperClass &helperClass, const QString &inputFormat)
{
    registry().registerClass(helperClass, inputFormat);
}

const GPSHelperClass *GPSConversionHelperManager::helperClassWithInputFormat(const QString &inputFormat)
{
    return registry().lookup(inputFormat);
}

QStringList GPSConversionHelperManager::helperNames()
{
    return registry().names();
}
