/*
 * Keeps values under address keys in a map guarded by one mutex. Setting an empty std::any erases
 * the entry, and reading returns a copy of the stored value.
 */
#include "platform/AssociatedValueStore.h"

void AssociatedValueStore::setAssociatedValue(const void *key, std::any value)
{
    std::any previous; // released outside the lock: a value's destructor may touch this store
    QMutexLocker locker(&m_valuesMutex);
    if (!value.has_value()) {
        auto it = m_values.find(key);
        if (it != m_values.end()) {
            previous = std::move(it->second);
            m_values.erase(it);
        }
        locker.unlock();
        return;
    }
    // operator[] makes an empty slot for a new key. The old value moves into previous, so it is
    // destroyed only after the lock is released.
    std::any &slot = m_values[key];
    previous = std::move(slot);
    slot = std::move(value);
    locker.unlock();
}

std::any AssociatedValueStore::associatedValue(const void *key) const
{
    QMutexLocker locker(&m_valuesMutex);
    auto it = m_values.find(key);
    return it == m_values.end() ? std::any() : it->second;
}
