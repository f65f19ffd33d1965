#include "engine/GPSHelperRegistration.h"

#include "engine/GPSConversionHelperManager.h"
#include "engine/GPSHelperManager.h"

// Helper classes, one include and one registration line each.

void registerGPSHelpers()
{
}
