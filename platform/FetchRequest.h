#pragma once

#include "platform/Predicate.h"
#include "platform/SortDescriptor.h"

#include <QList>
#include <QString>

#include <optional>

// What a fetch asks an object context for: the objects of one entity that match the predicate (all
// without one), ordered by the sort descriptors, at most fetchLimit of them (0: no limit). Objects
// that compare equal under every descriptor keep the order in which they were made, so a fetch gives
// the same order in every run.
struct FetchRequest
{
    QString entityName;
    std::optional<Predicate> predicate;
    QList<SortDescriptor> sortDescriptors;
    int fetchLimit = 0;
    // Kept for callers that ask for fully loaded objects; objects of this store are always loaded.
    bool returnsObjectsAsFaults = true;

    static FetchRequest fetchRequestWithEntityName(const QString &entityName)
    {
        FetchRequest request;
        request.entityName = entityName;
        return request;
    }
};
