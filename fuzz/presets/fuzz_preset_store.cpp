// The preset store reader on arbitrary bytes, with the preset model. A store it accepts must come
// back unchanged through the writer: saving what was opened loses nothing.
//
// Longest input: 8192 bytes (a store of a few presets).

#include "fuzz/support/FuzzSupport.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PlatformError.h"
#include "platform/PropertyList.h"
#include "presets/GPSPresetManager.h"

namespace {

bool sameObjects(
    const QList<PersistentStoreCoordinator::StoredObject> &a, const QList<PersistentStoreCoordinator::StoredObject> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const auto &x = a.at(i);
        const auto &y = b.at(i);
        if (x.entityName != y.entityName || x.number != y.number || x.values.size() != y.values.size())
            return false;
        for (auto it = x.values.cbegin(); it != x.values.cend(); ++it) {
            const auto other = y.values.constFind(it.key());
            if (other == y.values.cend() || !PropertyList::isEqual(it.value(), other.value()))
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const PersistentStoreCoordinator coordinator(GPSPresetManager::presetModel());
    QList<PersistentStoreCoordinator::StoredObject> objects;
    PlatformError error;
    if (!coordinator.deserialize(fuzz::bytes(data, size), &objects, &error)) {
        fuzz::check(objects.isEmpty(), "a refused store gives no objects");
        fuzz::check(error.code == PersistentStoreCoordinator::FileCorruptError
                || error.code == PersistentStoreCoordinator::IncompatibleVersionError,
            "a refused store is damaged or of another version");
        return 0;
    }
    QList<PersistentStoreCoordinator::StoredObject> again;
    fuzz::check(coordinator.deserialize(coordinator.serialize(objects), &again, &error), "the saved store opens");
    fuzz::check(sameObjects(objects, again), "the saved store holds what was opened");
    return 0;
}
