#pragma once

#include "platform/FetchRequest.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PlatformError.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

class ManagedObject;
class ManagedObjectModel;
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
//
// Saves: save() writes the store file and waits for the disk. saveInBackground() takes the objects as
// they are (cheap: their values are shared, not copied) and writes them on a thread of the context's
// own; the outcome comes back to the context's thread, queued, as saveFinished(). One write runs at
// a time: a save asked for while one runs waits for it and then takes the objects as they are at
// that moment, so saves asked for meanwhile become one and an older state never follows a newer one
// into the file. A change made while a write runs stays unsaved (hasChanges()) for the next save; a
// write that fails leaves every change unsaved.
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
    // Writes the store file when there are changes or there is no file yet (after the background
    // saves asked for, which it waits for).
    bool save(PlatformError *error = nullptr);
    // Saves as save() does, on the context's writing thread (see above). False, with the error, when
    // there is no store; true when the save was started, queued behind the one running, or had
    // nothing to write.
    bool saveInBackground(PlatformError *error = nullptr);
    // Whether a background save is writing or waits to.
    bool isSavingInBackground() const { return m_write != nullptr; }
    // Waits until the background saves asked for have ended, their saveFinished() delivered before it
    // returns; false when the last one failed. This thread waits for the disk: for the end of the
    // process and for tests, never for a window that is to go on answering.
    bool waitForBackgroundSaves();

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
    // A background save ended: saved, or failed with error.
    void saveFinished(bool saved, const PlatformError &error);

private:
    friend class ManagedObject;
    friend class ManagedObjectUndoCommand;

    void objectDidChangeValue(ManagedObject *object, const QString &key, const std::optional<QVariant> &oldValue,
        const std::optional<QVariant> &newValue);
    void markChanged();
    void setDeleted(ManagedObject *object, bool deleted);
    void applyValue(ManagedObject *object, const QString &key, const std::optional<QVariant> &value);
    bool needsSave() const;
    QList<PersistentStoreCoordinator::StoredObject> savedObjects() const;
    void startBackgroundWrite();
    struct BackgroundWrite;
    void backgroundWriteEnded(const std::shared_ptr<BackgroundWrite> &write);

    PersistentStoreCoordinator *m_coordinator;
    std::vector<std::unique_ptr<ManagedObject>> m_objects; // in the order they were made or read
    std::unique_ptr<QUndoStack> m_undoStack;
    QUndoCommand *m_openGroup = nullptr;
    int m_groupDepth = 0;
    int m_undoDisabled = 0;
    bool m_hasChanges = false;
    // Counts the changes, so that a save knows whether any came while it wrote.
    quint64 m_changeCount = 0;
    // The background write running (its outcome not yet taken in), and the writing thread.
    std::shared_ptr<BackgroundWrite> m_write;
    std::thread m_writer;
    // A background save was asked for while one wrote.
    bool m_saveQueued = false;
    qint64 m_nextNumber = 1;
};
