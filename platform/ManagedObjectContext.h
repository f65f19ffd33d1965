#pragma once

#include "platform/FetchRequest.h"
#include "platform/PlatformError.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

class ManagedObject;
class ManagedObjectModel;
class PersistentStoreCoordinator;
class QUndoCommand;
class QUndoStack;

// An in-memory object store on a store coordinator: it owns its objects, answers fetches, records
// changes in an undo history and saves to the coordinator's store file. Main thread only.
//
// Undo: every change made through ManagedObject::setValueForKey(), insertion and deletion is recorded.
// Changes made between beginUndoGrouping() and the matching endUndoGrouping() (groups nest) form one
// undo step; a change outside any group is a step of its own. Undo and redo put the recorded values
// back without running any object's rules. While registration is disabled nothing is recorded (the
// changes still count as unsaved).
class ManagedObjectContext : public QObject
{
    Q_OBJECT
public:
    explicit ManagedObjectContext(PersistentStoreCoordinator *coordinator, QObject *parent = nullptr);
    ~ManagedObjectContext() override;

    PersistentStoreCoordinator *persistentStoreCoordinator() const { return m_coordinator; }
    const ManagedObjectModel *managedObjectModel() const;

    // A new object of the entity, inserted, its awakeFromInsert() run; null for an unknown entity.
    ManagedObject *insertNewObjectForEntityForName(const QString &entityName);
    void deleteObject(ManagedObject *object);

    // Absent, with the error, for an unknown entity.
    std::optional<QList<ManagedObject *>> executeFetchRequest(
        const FetchRequest &request, PlatformError *error = nullptr) const;

    QUndoStack *undoManager() const { return m_undoStack.get(); }
    void beginUndoGrouping();
    void endUndoGrouping();
    // Closes nothing: changes are recorded as they are made. Kept for callers that end a step with it.
    void processPendingChanges() { }
    void disableUndoRegistration() { ++m_undoDisabled; }
    void enableUndoRegistration();
    bool isUndoRegistrationEnabled() const { return m_undoDisabled == 0; }

    // Changes since the last save (or since the store was read).
    bool hasChanges() const { return m_hasChanges; }
    // Writes the store file when there are changes or there is no file yet.
    bool save(PlatformError *error = nullptr);

    // Opens a group for its lifetime (safe with a null context).
    class UndoGrouping
    {
    public:
        explicit UndoGrouping(ManagedObjectContext *context)
            : m_context(context)
        {
            if (m_context)
                m_context->beginUndoGrouping();
        }
        ~UndoGrouping()
        {
            if (m_context)
                m_context->endUndoGrouping();
        }
        UndoGrouping(const UndoGrouping &) = delete;
        UndoGrouping &operator=(const UndoGrouping &) = delete;

    private:
        ManagedObjectContext *m_context;
    };

signals:
    // After every change: a value, an insertion, a deletion, an undo or redo.
    void objectsDidChange();

private:
    friend class ManagedObject;
    friend class ManagedObjectUndoCommand;

    void objectDidChangeValue(ManagedObject *object, const QString &key, const std::optional<QVariant> &oldValue,
        const std::optional<QVariant> &newValue);
    void markChanged();
    void setDeleted(ManagedObject *object, bool deleted);
    void applyValue(ManagedObject *object, const QString &key, const std::optional<QVariant> &value);

    PersistentStoreCoordinator *m_coordinator;
    std::vector<std::unique_ptr<ManagedObject>> m_objects; // in the order they were made or read
    std::unique_ptr<QUndoStack> m_undoStack;
    QUndoCommand *m_openGroup = nullptr;
    int m_groupDepth = 0;
    int m_undoDisabled = 0;
    bool m_hasChanges = false;
    qint64 m_nextNumber = 1;
};
