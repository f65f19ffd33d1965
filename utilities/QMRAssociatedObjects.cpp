/*
 * Gives each QObject a store of attached values, made lazily and kept in a global map keyed by the
 * object's address. The object's destroyed signal erases its entry. The AssociatedValueStore forms
 * only forward to a store the caller already has.
 */
#include "utilities/QMRAssociatedObjects.h"

#include <QMutex>

#include <memory>
#include <unordered_map>

namespace {

// The stores of QObjects, each dropped when its object is destroyed.
QMutex storesMutex;
std::unordered_map<const QObject *, std::shared_ptr<AssociatedValueStore>> stores;

std::shared_ptr<AssociatedValueStore> storeOf(const QObject *object, bool create)
{
    QMutexLocker locker(&storesMutex);
    auto it = stores.find(object);
    if (it != stores.end())
        return it->second;
    if (!create)
        return nullptr;
    auto store = std::make_shared<AssociatedValueStore>();
    stores.emplace(object, store);
    // A direct connection erases the entry while the object is being destroyed, before its address
    // can belong to a new object.
    QObject::connect(
        object, &QObject::destroyed, object,
        [object] {
            // This is declared before the lock, so the store and its values are freed after the
            // mutex is released; a value's destructor may then call back in without blocking on
            // the mutex.
            std::shared_ptr<AssociatedValueStore> gone;
            QMutexLocker lock(&storesMutex);
            auto found = stores.find(object);
            if (found != stores.end()) {
                gone = std::move(found->second);
                stores.erase(found);
            }
            lock.unlock();
        },
        Qt::DirectConnection);
    return store;
}

} // namespace

void qmr_setAssociatedValue(AssociatedValueStore *object, std::any value, const void *key)
{
    if (object)
        object->setAssociatedValue(key, std::move(value));
}

std::any qmr_associatedValueForKey(const AssociatedValueStore *object, const void *key)
{
    return object ? object->associatedValue(key) : std::any();
}

void qmr_setAssociatedValue(QObject *object, std::any value, const void *key)
{
    if (!object)
        return;
    // Clearing a key on an object that has no store creates no store.
    if (auto store = storeOf(object, value.has_value()))
        store->setAssociatedValue(key, std::move(value));
}

std::any qmr_associatedValueForKey(const QObject *object, const void *key)
{
    if (!object)
        return {};
    auto store = storeOf(object, false);
    return store ? store->associatedValue(key) : std::any();
}
