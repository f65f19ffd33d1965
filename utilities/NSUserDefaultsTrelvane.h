#pragma once

#include "platform/UserDefaults.h"

#include <QVariantMap>

// The factory defaults of the user defaults: the bundle's "UserDefaults" property list, the
// update framework's automatic-update switch forced off, and "KMLUseMetricUnits" from the locale's
// measurement system. Built once per process; UserDefaults::standard() registers them on first use.
inline QVariantMap factoryDefaults()
{
    return UserDefaults::factoryDefaults();
}
