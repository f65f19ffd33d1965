/*
 * Fills both helper registries: five download helpers under their helper names, and one conversion
 * helper under its input format.
 */
#include "engine/GPSHelperRegistration.h"

#include "engine/GPSConversionHelperManager.h"
#include "engine/GPSHelperManager.h"
#include "engine/formats/GPSQstarzHelper.h"
#include "engine/helpers/GPSBabelHelper.h"
#include "engine/helpers/GPSRoyaltekHelper.h"
#include "engine/helpers/GPSWiFiHelper.h"
#include "engine/helpers/GPSiGotUHelper.h"
#include "engine/helpers/GPSiTrackUHelper.h"

// Helper classes, one include and one registration line each.

void registerGPSHelpers()
{
    // A second call stores the same descriptor pointer under the same name again, which is why
    // repeating registerGPSHelpers() changes nothing.
    GPSHelperManager::registerHelperClass(GPSBabelHelper::classDescriptor(), GPSBabelHelper::kHelperName);
    GPSHelperManager::registerHelperClass(GPSiGotUHelper::classDescriptor(), QStringLiteral("iGotU"));
    GPSHelperManager::registerHelperClass(GPSiTrackUHelper::classDescriptor(), QStringLiteral("iTrackU"));
    GPSHelperManager::registerHelperClass(GPSRoyaltekHelper::classDescriptor(), QStringLiteral("Royaltek"));
    GPSHelperManager::registerHelperClass(GPSWiFiHelper::classDescriptor(), QStringLiteral("pellagrin"));
    // The conversion registry is keyed by the format the class reads, not by a helper name.
    GPSConversionHelperManager::registerHelperClass(GPSQstarzHelper::classDescriptor(), GPSQstarzHelper::kInputFormat);
}
