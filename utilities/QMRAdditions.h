#pragma once

#include "platform/FetchRequest.h"
#include "platform/ManagedObject.h"
#include "platform/ManagedObjectContext.h"
#include "platform/PlatformError.h"

#include <QList>
#include <QString>

#include <optional>

// Fetch requests for the objects of an entity, ordered by the sort key that the entity's model names
// in its user information under "defaultSortKey". The class forms take a persistent-object class that
// answers entityName(): qmr_fetchRequestForEntityInManagedObjectContext<GPSPreset>(context).

inline constexpr auto kQMRDefaultSortKey = "defaultSortKey";

// The entity's "defaultSortKey", or absent (no context, no such entity or no such value).
std::optional<QString> qmr_defaultSortKeyWithManagedObjectContext(
    const QString &entityName, const ManagedObjectContext *context);
// Sorted ascending by the default sort key when the model names one, unsorted otherwise.
FetchRequest qmr_fetchRequestForEntityInManagedObjectContext(
    const QString &entityName, const ManagedObjectContext *context);
// Exactly the given descriptors (none when absent); no predicate, no limit. The context is not asked.
FetchRequest qmr_fetchRequestForEntityInManagedObjectContext(const QString &entityName,
    const ManagedObjectContext *context, const std::optional<QList<SortDescriptor>> &sortDescriptors);
// Every object of the entity in default-sort order, or absent with the error.
std::optional<QList<ManagedObject *>> qmr_fetchAllInManagedObjectContext(
    const QString &entityName, ManagedObjectContext *context, PlatformError *error = nullptr);

template <class T>
std::optional<QString> qmr_defaultSortKeyWithManagedObjectContext(const ManagedObjectContext *context)
{
    return qmr_defaultSortKeyWithManagedObjectContext(T::entityName(), context);
}

template <class T> FetchRequest qmr_fetchRequestForEntityInManagedObjectContext(const ManagedObjectContext *context)
{
    return qmr_fetchRequestForEntityInManagedObjectContext(T::entityName(), context);
}

template <class T>
FetchRequest qmr_fetchRequestForEntityInManagedObjectContext(
    const ManagedObjectContext *context, const std::optional<QList<SortDescriptor>> &sortDescriptors)
{
    return qmr_fetchRequestForEntityInManagedObjectContext(T::entityName(), context, sortDescriptors);
}

template <class T>
std::optional<QList<T *>> qmr_fetchAllInManagedObjectContext(
    ManagedObjectContext *context, PlatformError *error = nullptr)
{
    const auto objects = qmr_fetchAllInManagedObjectContext(T::entityName(), context, error);
    if (!objects)
        return std::nullopt;
    QList<T *> typed;
    for (ManagedObject *object : *objects) {
        if (T *cast = qobject_cast<T *>(object))
            typed.append(cast);
    }
    return typed;
}
