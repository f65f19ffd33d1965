/*
 * Answers whether this class descends from either of the GPSBabel helper descriptors.
 */
#include "engine/GPSHelperClass.h"

#include "engine/helpers/GPSBabelConversionHelper.h"
#include "engine/helpers/GPSBabelHelper.h"

bool GPSHelperClass::isConverterHelper() const
{
    return isKindOf(GPSBabelHelper::classDescriptor()) || isKindOf(GPSBabelConversionHelper::classDescriptor());
}
