#pragma once

#include <QMutex>

#include <any>
#include <unordered_map>

// Values attached to an object under keys compared by identity (the key's address, never its text).
// A value is held until it is replaced, cleared with an empty value, or the store goes. Access is
// serialised by a lock of the store, so attaching from several threads cannot corrupt the map;
// callers that need check-then-attach atomicity take a lock of their own.
class AssociatedValueStore
{
public:
    AssociatedValueStore() = default;
    AssociatedValueStore(const AssociatedValueStore &) = delete;
    AssociatedValueStore &operator=(const AssociatedValueStore &) = delete;
    virtual ~AssociatedValueStore() = default;

    // An empty value detaches whatever was attached under key.
    void setAssociatedValue(const void *key, std::any value);
    // The attached value, or an empty one.
    std::any associatedValue(const void *key) const;

private:
    mutable QMutex m_valuesMutex;
    std::unordered_map<const void *, std::any> m_values;
};
