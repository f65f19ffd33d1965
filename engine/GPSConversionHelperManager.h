#pragma once

#include "engine/GPSHelperClass.h"

#include <QString>
#include <QStringList>

// The process-wide registry of conversion-helper classes by converter input format (case-sensitive).
// Registration and lookups take the registry's lock, so a late registration (a test's) is safe.
class GPSConversionHelperManager
{
public:
    GPSConversionHelperManager() = delete;

    // Stores the class under the format, replacing an earlier one; a class that is not a conversion
    // helper is skipped.
    static void registerHelperClass(const GPSHelperClass &helperClass, const QString &inputFormat);
    static const GPSHelperClass *helperClassWithInputFormat(const QString &inputFormat);
    static QStringList helperNames();
};
