#include "platform/ManagedObjectContext.h"

#include "platform/EntityDescription.h"
#include "platform/ManagedObject.h"
#include "platform/ManagedObjectModel.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PropertyList.h"

#include <QCollator>
#include <QDateTime>
#include <QFileInfo>
#include <QUndoCommand>
#include <QUndoStack>

#include <algorithm>

// Base of the context's undo commands: reaches the context's private appliers.
class ManagedObjectUndoCommand : public QUndoCommand
{
public:
    ManagedObjectUndoCommand(ManagedObjectContext *context, QUndoCommand *parent)
        : QUndoCommand(parent)
        , m_context(context)
    {
    }

protected:
    void applyValue(ManagedObject *object, const QString &key, const std::optional<QVariant> &value) const
    {
        m_context->applyValue(object, key, value);
    }
    void setDeleted(ManagedObject *object, bool deleted) const { m_context->setDeleted(object, deleted); }
    void markChanged() const { m_context->markChanged(); }

private:
    ManagedObjectContext *m_context;
};

namespace {

// One undo step. Its changes were made before it was pushed, so the push's redo does nothing.
class GroupCommand : public ManagedObjectUndoCommand
{
public:
    explicit GroupCommand(ManagedObjectContext *context)
        : ManagedObjectUndoCommand(context, nullptr)
    {
    }
    void undo() override
    {
        QUndoCommand::undo();
        markChanged();
    }
    void redo() override
    {
        if (m_applied) {
            m_applied = false;
            return;
        }
        QUndoCommand::redo();
        markChanged();
    }

private:
    bool m_applied = true;
};

class ValueCommand : public ManagedObjectUndoCommand
{
public:
    ValueCommand(ManagedObjectContext *context, ManagedObject *object, QString key, std::optional<QVariant> oldValue,
        std::optional<QVariant> newValue, QUndoCommand *parent)
        : ManagedObjectUndoCommand(context, parent)
        , m_object(object)
        , m_key(std::move(key))
        , m_oldValue(std::move(oldValue))
        , m_newValue(std::move(newValue))
    {
    }
    void undo() override { applyValue(m_object, m_key, m_oldValue); }
    void redo() override { applyValue(m_object, m_key, m_newValue); }

private:
    ManagedObject *m_object;
    QString m_key;
    std::optional<QVariant> m_oldValue;
    std::optional<QVariant> m_newValue;
};

// An insertion (inserted true) or a deletion (false).
class PresenceCommand : public ManagedObjectUndoCommand
{
public:
    PresenceCommand(ManagedObjectContext *context, ManagedObject *object, bool inserted, QUndoCommand *parent)
        : ManagedObjectUndoCommand(context, parent)
        , m_object(object)
        , m_inserted(inserted)
    {
    }
    void undo() override { setDeleted(m_object, m_inserted); }
    void redo() override { setDeleted(m_object, !m_inserted); }

private:
    ManagedObject *m_object;
    bool m_inserted;
};

int kindRank(PropertyList::Kind kind)
{
    return static_cast<int>(kind);
}

int compareValues(const std::optional<QVariant> &a, const std::optional<QVariant> &b,
    SortDescriptor::Comparison comparison, const QCollator &collator)
{
    if (!a || !b)
        return (a ? 1 : 0) - (b ? 1 : 0);
    const PropertyList::Kind kindA = PropertyList::kindOf(*a);
    const PropertyList::Kind kindB = PropertyList::kindOf(*b);
    if (kindA != kindB)
        return kindRank(kindA) < kindRank(kindB) ? -1 : 1;
    const auto order = [](const auto &x, const auto &y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (kindA) {
    case PropertyList::Kind::String:
        if (comparison == SortDescriptor::Comparison::LocalizedCaseInsensitive)
            return collator.compare(a->toString(), b->toString());
        return a->toString().compare(b->toString());
    case PropertyList::Kind::Integer:
        return order(a->toLongLong(), b->toLongLong());
    case PropertyList::Kind::Real:
        return order(a->toDouble(), b->toDouble());
    case PropertyList::Kind::Boolean:
        return order(a->toBool(), b->toBool());
    case PropertyList::Kind::Date:
        return order(a->toDateTime(), b->toDateTime());
    default:
        return 0;
    }
}

} // namespace

ManagedObjectContext::ManagedObjectContext(PersistentStoreCoordinator *coordinator, QObject *parent)
    : QObject(parent)
    , m_coordinator(coordinator)
    , m_undoStack(std::make_unique<QUndoStack>())
{
    const ManagedObjectModel *model = managedObjectModel();
    if (!model)
        return;
    for (const PersistentStoreCoordinator::StoredObject &stored : coordinator->storedObjects()) {
        const EntityDescription *entity = model->entity(stored.entityName);
        if (!entity)
            continue;
        std::unique_ptr<ManagedObject> object(entity->makeObject());
        object->m_entity = entity;
        object->m_context = this;
        object->m_number = stored.number;
        for (auto it = stored.values.cbegin(); it != stored.values.cend(); ++it)
            object->setPrimitiveValueForKey(it.key(), it.value());
        m_nextNumber = std::max(m_nextNumber, stored.number + 1);
        m_objects.push_back(std::move(object));
    }
    std::stable_sort(
        m_objects.begin(), m_objects.end(), [](const auto &a, const auto &b) { return a->m_number < b->m_number; });
    for (const auto &object : m_objects)
        object->awakeFromFetch();
}

ManagedObjectContext::~ManagedObjectContext()
{
    // The history refers to the objects: it goes first.
    m_undoStack.reset();
    for (const auto &object : m_objects)
        object->didTurnIntoFault();
    m_objects.clear();
}

const ManagedObjectModel *ManagedObjectContext::managedObjectModel() const
{
    return m_coordinator ? m_coordinator->managedObjectModel() : nullptr;
}

ManagedObject *ManagedObjectContext::insertNewObjectForEntityForName(const QString &entityName)
{
    const ManagedObjectModel *model = managedObjectModel();
    const EntityDescription *entity = model ? model->entity(entityName) : nullptr;
    if (!entity)
        return nullptr;
    std::unique_ptr<ManagedObject> owned(entity->makeObject());
    ManagedObject *object = owned.get();
    object->m_entity = entity;
    object->m_context = this;
    object->m_number = m_nextNumber++;
    m_objects.push_back(std::move(owned));

    UndoGrouping group(this);
    if (isUndoRegistrationEnabled())
        new PresenceCommand(this, object, true, m_openGroup);
    markChanged();
    object->awakeFromInsert();
    return object;
}

void ManagedObjectContext::deleteObject(ManagedObject *object)
{
    if (!object || object->m_context != this || object->m_deleted)
        return;
    UndoGrouping group(this);
    setDeleted(object, true);
    if (isUndoRegistrationEnabled())
        new PresenceCommand(this, object, false, m_openGroup);
    markChanged();
}

std::optional<QList<ManagedObject *>> ManagedObjectContext::executeFetchRequest(
    const FetchRequest &request, PlatformError *error) const
{
    const ManagedObjectModel *model = managedObjectModel();
    if (!model || !model->entity(request.entityName)) {
        if (error) {
            error->domain = QString::fromLatin1(PersistentStoreCoordinator::kErrorDomain);
            error->code = PersistentStoreCoordinator::NoStoreError;
            error->localizedDescription = QStringLiteral("The model has no entity named %1.").arg(request.entityName);
            error->userInfo.clear();
        }
        return std::nullopt;
    }
    QList<ManagedObject *> result;
    for (const auto &object : m_objects) {
        if (object->m_deleted || object->m_entity->name() != request.entityName)
            continue;
        if (request.predicate && !request.predicate->evaluate(*object))
            continue;
        result.append(object.get());
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(result.begin(), result.end(), [&](const ManagedObject *a, const ManagedObject *b) {
        for (const SortDescriptor &descriptor : request.sortDescriptors) {
            int order = compareValues(a->primitiveValueForKey(descriptor.key), b->primitiveValueForKey(descriptor.key),
                descriptor.comparison, collator);
            if (!descriptor.ascending)
                order = -order;
            if (order != 0)
                return order < 0;
        }
        return a->m_number < b->m_number;
    });
    if (request.fetchLimit > 0 && result.size() > request.fetchLimit)
        result.resize(request.fetchLimit);
    return result;
}

void ManagedObjectContext::beginUndoGrouping()
{
    if (m_groupDepth++ == 0)
        m_openGroup = new GroupCommand(this);
}

void ManagedObjectContext::endUndoGrouping()
{
    if (m_groupDepth == 0 || --m_groupDepth > 0)
        return;
    QUndoCommand *group = m_openGroup;
    m_openGroup = nullptr;
    if (group->childCount() == 0)
        delete group;
    else
        m_undoStack->push(group);
}

void ManagedObjectContext::enableUndoRegistration()
{
    if (m_undoDisabled > 0)
        --m_undoDisabled;
}

bool ManagedObjectContext::save(PlatformError *error)
{
    if (!m_coordinator) {
        if (error)
            *error = PlatformError {QString::fromLatin1(PersistentStoreCoordinator::kErrorDomain),
                PersistentStoreCoordinator::NoStoreError, QStringLiteral("There is no store file to save to."), {}};
        return false;
    }
    if (!m_hasChanges && m_coordinator->hasStore() && QFileInfo::exists(m_coordinator->storePath()))
        return true;
    QList<PersistentStoreCoordinator::StoredObject> objects;
    for (const auto &object : m_objects) {
        if (object->m_deleted)
            continue;
        objects.append({object->m_entity->name(), object->m_number, object->m_values});
    }
    if (!m_coordinator->writeObjects(objects, error))
        return false;
    m_hasChanges = false;
    return true;
}

void ManagedObjectContext::objectDidChangeValue(ManagedObject *object, const QString &key,
    const std::optional<QVariant> &oldValue, const std::optional<QVariant> &newValue)
{
    UndoGrouping group(this);
    if (isUndoRegistrationEnabled())
        new ValueCommand(this, object, key, oldValue, newValue, m_openGroup);
    markChanged();
}

void ManagedObjectContext::markChanged()
{
    m_hasChanges = true;
    emit objectsDidChange();
}

void ManagedObjectContext::setDeleted(ManagedObject *object, bool deleted)
{
    object->m_deleted = deleted;
}

void ManagedObjectContext::applyValue(ManagedObject *object, const QString &key, const std::optional<QVariant> &value)
{
    object->applyRecordedValue(key, value);
}
