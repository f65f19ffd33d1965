/*
 * Reads an entity's default sort key from its model's user information and builds fetch requests
 * from it. The fetch-all form runs such a request on the context and reports a missing context as
 * its own error.
 */
#include "utilities/QMRAdditions.h"

#include "platform/EntityDescription.h"
#include "platform/ManagedObjectModel.h"

std::optional<QString> qmr_defaultSortKeyWithManagedObjectContext(
    const QString &entityName, const ManagedObjectContext *context)
{
    // A null context or model chains through to a null entity, so each missing link gives absent.
    const ManagedObjectModel *model = context ? context->managedObjectModel() : nullptr;
    const EntityDescription *entity = model ? model->entity(entityName) : nullptr;
    if (!entity)
        return std::nullopt;
    const QVariant key = entity->userInfo().value(QLatin1String(kQMRDefaultSortKey));
    // A value of another type, such as a number, counts as no key.
    if (key.typeId() != QMetaType::QString)
        return std::nullopt;
    return key.toString();
}

FetchRequest qmr_fetchRequestForEntityInManagedObjectContext(
    const QString &entityName, const ManagedObjectContext *context)
{
    QList<SortDescriptor> descriptors;
    if (const auto key = qmr_defaultSortKeyWithManagedObjectContext(entityName, context))
        descriptors.append(SortDescriptor::sortDescriptorWithKey(*key, true));
    return qmr_fetchRequestForEntityInManagedObjectContext(entityName, context, descriptors);
}

FetchRequest qmr_fetchRequestForEntityInManagedObjectContext(const QString &entityName,
    const ManagedObjectContext * /*context*/, const std::optional<QList<SortDescriptor>> &sortDescriptors)
{
    FetchRequest request = FetchRequest::fetchRequestWithEntityName(entityName);
    // Absent descriptors become an empty list, the same as no sorting.
    request.sortDescriptors = sortDescriptors.value_or(QList<SortDescriptor>());
    return request;
}

std::optional<QList<ManagedObject *>> qmr_fetchAllInManagedObjectContext(
    const QString &entityName, ManagedObjectContext *context, PlatformError *error)
{
    if (!context) {
        // The error is filled only when the caller passed a place for it; the result is absent
        // either way.
        if (error)
            *error
                = PlatformError {QStringLiteral("ObjectStore"), 5, QStringLiteral("There is no object context."), {}};
        return std::nullopt;
    }
    FetchRequest request = qmr_fetchRequestForEntityInManagedObjectContext(entityName, context);
    request.returnsObjectsAsFaults = false;
    return context->executeFetchRequest(request, error);
}
