#pragma once

#include <QString>
#include <QtGlobal>

// The identity of one object of an object store: its entity and a number that stays the same for the
// life of the object, across saves and later runs (numbers grow in the order objects were made).
struct ManagedObjectID
{
    QString entityName;
    qint64 number = 0;

    bool isValid() const { return number > 0; }
    friend bool operator==(const ManagedObjectID &a, const ManagedObjectID &b)
    {
        return a.number == b.number && a.entityName == b.entityName;
    }
};
