#pragma once

#include "platform/ManagedObjectID.h"

// The object identifier of a preset.
struct GPSPresetID : ManagedObjectID
{
};
