#pragma once

#include "platform/ManagedObjectID.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

class EntityDescription;
class ManagedObjectContext;

// An object of an object store, owned by its context. Attribute values are property-list values
// kept with their exact kinds; an absent value is distinct from an empty one.
//
// setValueForKey() is the one way a change is made: it stores the value when it differs strictly
// from the stored one, records it in the context's undo history (unless registration is off) and
// announces it through didChangeValueForKey(). Undo and redo put recorded values back through the
// same announcement, but without calling any setter of a subclass, so rules that subclasses run in
// their setters do not run again.
class ManagedObject : public QObject
{
    Q_OBJECT
public:
    ~ManagedObject() override;

    const EntityDescription *entity() const { return m_entity; }
    ManagedObjectContext *managedObjectContext() const { return m_context; }
    ManagedObjectID objectID() const;
    // Deleted from its context (or inserted and then undone): no fetch finds it and no save keeps it.
    bool isDeleted() const { return m_deleted; }

    std::optional<QVariant> primitiveValueForKey(const QString &key) const;
    // Stores without announcement or undo record.
    void setPrimitiveValueForKey(const QString &key, const std::optional<QVariant> &value);
    // False (and nothing happens) when the value equals the stored one.
    bool setValueForKey(const QString &key, const std::optional<QVariant> &value);

signals:
    void valueChanged(const QString &key);

protected:
    ManagedObject() = default;

    // Life-cycle hooks: after insertion into a context, after the values were read from the store,
    // and when the values are dropped (the context goes away).
    virtual void awakeFromInsert() { }
    virtual void awakeFromFetch() { }
    virtual void didTurnIntoFault() { }
    // Announces a stored change; subclasses add their own signals and call the base.
    virtual void didChangeValueForKey(const QString &key);

private:
    friend class ManagedObjectContext;

    // The values read from the store, all at once: the set is taken as it is (it shares the
    // reader's) when every value fits its attribute, else value by value as setPrimitiveValueForKey.
    void setStoredValues(const QVariantMap &values);
    // Undo, redo: store and announce, nothing more.
    void applyRecordedValue(const QString &key, const std::optional<QVariant> &value);

    const EntityDescription *m_entity = nullptr;
    ManagedObjectContext *m_context = nullptr;
    qint64 m_number = 0;
    bool m_deleted = false;
    QVariantMap m_values;
};
