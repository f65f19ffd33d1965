/*
 * Holds the objects of one store in memory, fetches and sorts them, records their changes as undo
 * steps, and writes them back. Each insert, delete and value change adds a child command to the
 * open GroupCommand, and endUndoGrouping() pushes that group as one step. Undo and redo replay the
 * children through applyValue() and setDeleted() and bump the change count. Saving takes a
 * snapshot of the live objects and writes it on the calling thread or on a writer thread, whose
 * end is posted back to the context's thread. m_changeCount tells whether changes came in during a
 * write.
 */
#include "platform/ManagedObjectContext.h"

#include "platform/EntityDescription.h"
#include "platform/ManagedObject.h"
#include "platform/ManagedObjectModel.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PropertyList.h"
#include "platform/RunLoop.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QDateTime>
#include <QFileInfo>
#include <QUndoCommand>
#include <QUndoStack>

#include <algorithm>
#include <condition_variable>
#include <mutex>

// Base of the context's undo commands: reaches the context's private appliers.
class ManagedObjectUndoCommand : public QUndoCommand
{
public:
    // Holds a raw context pointer; the context destroys its undo stack, and with it every command,
    // before its objects.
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
        // The base class undoes the children in reverse order of creation.
        QUndoCommand::undo();
        markChanged();
    }
    void redo() override
    {
        // QUndoStack::push() calls redo() once. The changes are already made, so that first call
        // only clears the flag, and later redos replay the children.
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
    // Undoing an insertion hides the object, and undoing a deletion shows it again; the context
    // keeps owning it either way.
    void undo() override { setDeleted(m_object, m_inserted); }
    void redo() override { setDeleted(m_object, !m_inserted); }

private:
    ManagedObject *m_object;
    bool m_inserted;
};

// One attribute's value as a fetch sorts by it: absent values first, then by property-list kind, then
// within a kind by content (strings by code points, or by the collation key made for them).
struct SortValue
{
    std::optional<QVariant> value;
    PropertyList::Kind kind = PropertyList::Kind::Invalid;
    std::optional<QCollatorSortKey> collation;
    // An integer's value, taken out once: a sort compares it n log n times.
    qint64 integer = 0;
};

SortValue sortValue(
    std::optional<QVariant> value, const SortDescriptor &descriptor, const std::optional<QCollator> &collator)
{
    // An absent value keeps kind Invalid and gets no collation key.
    SortValue sort;
    if (!value)
        return sort;
    sort.kind = PropertyList::kindOf(*value);
    // A collation key is made only for strings under a localized case-insensitive descriptor, and
    // only when a collator exists.
    if (sort.kind == PropertyList::Kind::String && collator
        && descriptor.comparison == SortDescriptor::Comparison::LocalizedCaseInsensitive)
        sort.collation.emplace(collator->sortKey(value->toString()));
    if (sort.kind == PropertyList::Kind::Integer)
        sort.integer = value->toLongLong();
    sort.value = std::move(value);
    return sort;
}

int compareSortValues(const SortValue &a, const SortValue &b)
{
    // Absent sorts first: absent against present gives 0 - 1 = -1, and two absent values give 0.
    if (!a.value || !b.value)
        return (a.value ? 1 : 0) - (b.value ? 1 : 0);
    // Kinds order by their enum values, so values of one kind sit together whatever their content.
    if (a.kind != b.kind)
        return static_cast<int>(a.kind) < static_cast<int>(b.kind) ? -1 : 1;
    const auto order = [](const auto &x, const auto &y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (a.kind) {
    case PropertyList::Kind::String:
        if (a.collation && b.collation)
            return a.collation->compare(*b.collation);
        // Without keys on both sides, strings compare with QString::compare, case-sensitively.
        return a.value->toString().compare(b.value->toString());
    case PropertyList::Kind::Integer:
        return order(a.integer, b.integer);
    case PropertyList::Kind::Real:
        return order(a.value->toDouble(), b.value->toDouble());
    case PropertyList::Kind::Boolean:
        return order(a.value->toBool(), b.value->toBool());
    case PropertyList::Kind::Date:
        return order(a.value->toDateTime(), b.value->toDateTime());
    // Other kinds compare equal here and fall through to the next descriptor or to the object
    // number.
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
    // Without a coordinator or a model, the context starts empty.
    const ManagedObjectModel *model = managedObjectModel();
    if (!model)
        return;
    for (const PersistentStoreCoordinator::StoredObject &stored : coordinator->storedObjects()) {
        const EntityDescription *entity = model->entity(stored.entityName);
        // Records whose entity the model lacks are not loaded, so a later save does not write
        // them.
        if (!entity)
            continue;
        std::unique_ptr<ManagedObject> object(entity->makeObject());
        object->m_entity = entity;
        object->m_context = this;
        object->m_number = stored.number;
        object->setStoredValues(stored.values);
        // Numbers continue past the highest stored one: stored 3 and 7 make the next inserted
        // object 8.
        m_nextNumber = std::max(m_nextNumber, stored.number + 1);
        m_objects.push_back(std::move(object));
    }
    // Kept in number order, which savedObjects() writes in. Insertion appends ever larger numbers,
    // so the order holds.
    std::stable_sort(
        m_objects.begin(), m_objects.end(), [](const auto &a, const auto &b) { return a->m_number < b->m_number; });
    // Hooks run after every object is loaded, so one may look up the others.
    for (const auto &object : m_objects)
        object->awakeFromFetch();
}

// One background write, shared by the context and its writing thread.
struct ManagedObjectContext::BackgroundWrite
{
    // A snapshot taken on the context's thread; the writer only reads it.
    QList<PersistentStoreCoordinator::StoredObject> objects;
    // The context's change count when the objects were taken (context's thread only).
    quint64 changeCount = 0;
    std::mutex mutex;
    // Notified once done is set, for waitForBackgroundSaves().
    std::condition_variable ended;
    // Set by the writing thread, under the mutex.
    bool done = false;
    bool saved = false;
    PlatformError error;
};

ManagedObjectContext::~ManagedObjectContext()
{
    // The write under way ends first: it reads the coordinator, and its file is left whole. Its
    // outcome, and a save queued behind it, go with the context.
    if (m_writer.joinable())
        m_writer.join();
    // The history refers to the objects: it goes first.
    m_undoStack.reset();
    // Objects hear of the teardown before they are destroyed.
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
    // Numbers only grow within a context, so an undone insertion's number is not given out again.
    object->m_number = m_nextNumber++;
    m_objects.push_back(std::move(owned));

    // The presence command below becomes a child of the open group, so it undoes together with the
    // other changes of that step.
    UndoGrouping group(this);
    if (isUndoRegistrationEnabled())
        new PresenceCommand(this, object, true, m_openGroup);
    markChanged();
    // awakeFromInsert() runs inside the same grouping, so the values it sets join the insertion's
    // undo step.
    object->awakeFromInsert();
    return object;
}

void ManagedObjectContext::deleteObject(ManagedObject *object)
{
    // A null object, an object of another context or one already deleted is ignored.
    if (!object || object->m_context != this || object->m_deleted)
        return;
    UndoGrouping group(this);
    // Deletion only flags the object: it stays owned so that undo can bring it back, while fetches
    // and saves skip it.
    setDeleted(object, true);
    if (isUndoRegistrationEnabled())
        new PresenceCommand(this, object, false, m_openGroup);
    markChanged();
}

std::optional<QList<ManagedObject *>> ManagedObjectContext::executeFetchRequest(
    const FetchRequest &request, PlatformError *error) const
{
    const ManagedObjectModel *model = managedObjectModel();
    // An unknown entity fails with the coordinator's no-store code and a text that names the
    // entity.
    if (!model || !model->entity(request.entityName)) {
        if (error) {
            error->domain = QString::fromLatin1(PersistentStoreCoordinator::kErrorDomain);
            error->code = PersistentStoreCoordinator::NoStoreError;
            error->localizedDescription = QStringLiteral("The model has no entity named %1.").arg(request.entityName);
            error->userInfo.clear();
        }
        return std::nullopt;
    }
    // Each match's sort values are taken once, a string's collation key made once, so that the
    // sort compares values at hand: n log n plain comparisons, and a single pass for one object.
    const QList<SortDescriptor> &descriptors = request.sortDescriptors;
    const bool collates = std::any_of(descriptors.cbegin(), descriptors.cend(),
        [](const SortDescriptor &d) { return d.comparison == SortDescriptor::Comparison::LocalizedCaseInsensitive; });
    // A collator is made only when some descriptor asks for a localized comparison.
    std::optional<QCollator> collator;
    if (collates) {
        collator.emplace();
        collator->setCaseSensitivity(Qt::CaseInsensitive);
    }
    struct Match
    {
        ManagedObject *object;
        // Index of this match's first sort value. With two descriptors, match k's values sit at 2k
        // and 2k + 1 in values.
        qsizetype firstValue;
    };
    std::vector<Match> matches;
    std::vector<SortValue> values;
    for (const auto &object : m_objects) {
        // Deleted objects and other entities are passed over before the predicate runs.
        if (object->m_deleted || object->m_entity->name() != request.entityName)
            continue;
        if (request.predicate && !request.predicate->evaluate(*object))
            continue;
        matches.push_back({object.get(), qsizetype(values.size())});
        for (const SortDescriptor &descriptor : descriptors)
            values.push_back(sortValue(object->primitiveValueForKey(descriptor.key), descriptor, collator));
    }
    const auto before = [&](const Match &a, const Match &b) {
        for (qsizetype i = 0; i < descriptors.size(); ++i) {
            int order = compareSortValues(values[a.firstValue + i], values[b.firstValue + i]);
            // A descending descriptor flips the sign, absent values included, so absent values
            // then come last.
            if (!descriptors.at(i).ascending)
                order = -order;
            if (order != 0)
                return order < 0;
        }
        // Ties under every descriptor fall back to the object number, which makes the order total
        // and repeatable.
        return a.object->m_number < b.object->m_number;
    };
    QList<ManagedObject *> result;
    // A limit of 1 needs only the least match, found in one pass without sorting.
    if (request.fetchLimit == 1 && !matches.empty()) {
        result.append(std::min_element(matches.cbegin(), matches.cend(), before)->object);
        return result;
    }
    std::sort(matches.begin(), matches.end(), before);
    // A limit of 0 or below means no limit.
    const qsizetype count = request.fetchLimit > 0 ? std::min<qsizetype>(request.fetchLimit, qsizetype(matches.size()))
                                                   : qsizetype(matches.size());
    result.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        result.append(matches[size_t(i)].object);
    return result;
}

void ManagedObjectContext::beginUndoGrouping()
{
    // Only the outermost begin creates the group; nested ones only count.
    if (m_groupDepth++ == 0)
        m_openGroup = new GroupCommand(this);
}

void ManagedObjectContext::endUndoGrouping()
{
    // An end with no open grouping is ignored, and only the outermost end closes the group.
    if (m_groupDepth == 0 || --m_groupDepth > 0)
        return;
    QUndoCommand *group = m_openGroup;
    m_openGroup = nullptr;
    // An empty group, such as one opened while registration was off, is dropped rather than pushed
    // as a step that does nothing.
    if (group->childCount() == 0)
        delete group;
    else
        m_undoStack->push(group);
}

void ManagedObjectContext::enableUndoRegistration()
{
    // Unmatched enables are ignored, so the count never goes below zero.
    if (m_undoDisabled > 0)
        --m_undoDisabled;
}

bool ManagedObjectContext::needsSave() const
{
    // A save is also needed when there is no store yet or its file has gone missing, so saving
    // writes the file again.
    return m_hasChanges || !m_coordinator->hasStore() || !QFileInfo::exists(m_coordinator->storePath());
}

QList<PersistentStoreCoordinator::StoredObject> ManagedObjectContext::savedObjects() const
{
    QList<PersistentStoreCoordinator::StoredObject> objects;
    objects.reserve(qsizetype(m_objects.size()));
    for (const auto &object : m_objects) {
        // Deleted objects are left out, so they leave the store at the next save.
        if (object->m_deleted)
            continue;
        objects.append({object->m_entity->name(), object->m_number, object->m_values});
    }
    return objects;
}

namespace {

PlatformError noStoreError()
{
    return PlatformError {QString::fromLatin1(PersistentStoreCoordinator::kErrorDomain),
        PersistentStoreCoordinator::NoStoreError, QStringLiteral("There is no store file to save to."), {}};
}

} // namespace

bool ManagedObjectContext::save(PlatformError *error)
{
    if (!m_coordinator) {
        if (error)
            *error = noStoreError();
        return false;
    }
    // In order after the saves asked for before.
    waitForBackgroundSaves();
    // Nothing to write: success, without touching the file.
    if (!needsSave())
        return true;
    // The count is taken before the snapshot. If it moves during the write, the changes stay
    // marked for the next save.
    const quint64 changeCount = m_changeCount;
    const QList<PersistentStoreCoordinator::StoredObject> objects = savedObjects();
    // On failure the changes stay marked, and the coordinator fills error.
    if (!m_coordinator->writeObjects(objects, error))
        return false;
    m_hasChanges = m_changeCount != changeCount;
    return true;
}

bool ManagedObjectContext::saveInBackground(PlatformError *error)
{
    if (!m_coordinator) {
        if (error)
            *error = noStoreError();
        return false;
    }
    // While a write runs, any number of requests collapse into one queued write, which takes a
    // fresh snapshot when the current write ends.
    if (m_write)
        m_saveQueued = true;
    else
        startBackgroundWrite();
    // True means the write was started, queued or not needed; its outcome comes with
    // saveFinished().
    return true;
}

void ManagedObjectContext::startBackgroundWrite()
{
    // When nothing changed and the file exists, no thread starts and no saveFinished() follows.
    if (!needsSave())
        return;
    auto write = std::make_shared<BackgroundWrite>();
    write->objects = savedObjects();
    write->changeCount = m_changeCount;
    m_write = write;
    // The writer gets the coordinator and the shared write, not the live objects; it uses this
    // only to post the outcome back.
    const PersistentStoreCoordinator *coordinator = m_coordinator;
    m_writer = std::thread([this, write, coordinator] {
        PlatformError error;
        const bool saved = coordinator->writeStoreFile(write->objects, &error);
        const std::lock_guard<std::mutex> lock(write->mutex);
        write->saved = saved;
        write->error = error;
        write->done = true;
        // Posted before the context may see the write done: the context, which joins this thread
        // before it goes, is still there.
        RunLoop::onThreadOf(this, [this, write] { backgroundWriteEnded(write); });
        write->ended.notify_all();
    });
}

void ManagedObjectContext::backgroundWriteEnded(const std::shared_ptr<BackgroundWrite> &write)
{
    // Taken in already by waitForBackgroundSaves().
    if (write != m_write)
        return;
    // When called from the posted event, the writer may still be notifying; the join waits for it
    // to finish.
    m_writer.join();
    m_write.reset();
    if (write->saved) {
        // The written snapshot becomes the coordinator's stored objects.
        m_coordinator->setStoredObjects(write->objects);
        // Changes made while it wrote are for the next save.
        if (m_changeCount == write->changeCount)
            m_hasChanges = false;
    }
    // Emitted for failures too, with the writer's error. A queued write starts only after the
    // signal.
    emit saveFinished(write->saved, write->error);
    if (std::exchange(m_saveQueued, false))
        startBackgroundWrite();
}

bool ManagedObjectContext::waitForBackgroundSaves()
{
    bool saved = true;
    // Loops because ending one write may start a queued one, which is then waited for as well. The
    // result is that of the last write.
    while (const std::shared_ptr<BackgroundWrite> write = m_write) {
        {
            std::unique_lock<std::mutex> lock(write->mutex);
            // Waits under the write's mutex for done, which the writer sets before notifying.
            write->ended.wait(lock, [&write] { return write->done; });
            saved = write->saved;
        }
        backgroundWriteEnded(write);
    }
    // A save queued with nothing left to write.
    m_saveQueued = false;
    return saved;
}

void ManagedObjectContext::objectDidChangeValue(ManagedObject *object, const QString &key,
    const std::optional<QVariant> &oldValue, const std::optional<QVariant> &newValue)
{
    UndoGrouping group(this);
    // With registration off the change is still marked, so it gets saved but cannot be undone.
    if (isUndoRegistrationEnabled())
        new ValueCommand(this, object, key, oldValue, newValue, m_openGroup);
    markChanged();
}

void ManagedObjectContext::markChanged()
{
    m_hasChanges = true;
    // The count only grows, and the save paths compare it before and after a write.
    ++m_changeCount;
    emit objectsDidChange();
}

void ManagedObjectContext::setDeleted(ManagedObject *object, bool deleted)
{
    // Only the flag changes: the object keeps its values and its place, which lets undo restore
    // it.
    object->m_deleted = deleted;
}

void ManagedObjectContext::applyValue(ManagedObject *object, const QString &key, const std::optional<QVariant> &value)
{
    object->applyRecordedValue(key, value);
}
