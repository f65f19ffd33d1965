#pragma once

#include "engine/GPSHelperClass.h"

#include <QString>
#include <QStringList>

// The process-wide registry of download-helper classes by helper name (case-sensitive).
// Registration and lookups take the registry's lock, so a late registration (a test's) is safe.
class GPSHelperManager
{
public:
    GPSHelperManager() = delete;

    // Stores the class under the name, replacing an earlier one; a class that is not a download
    // helper is skipped.
    static void registerHelperClass(const GPSHelperClass &helperClass, const QString &name);
    static const GPSHelperClass *helperClassWithName(const QString &name);
    // The registered names sorted case-insensitively.
    static QStringList helperNames();
};
