#pragma once

#include "platform/PlatformError.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class ManagedObjectContext;
class ManagedObjectModel;
class PersistentStoreCoordinator;

inline const QString GPSPresetManagerErrorDomain = QStringLiteral("Morvath-GPS");
inline constexpr int GPSPresetManagerNoStoreErrorCode = 9999;
// The factory preset table among the bundle's resources: GUID -> {"name", "helper", "protocol",
// "defaultSettings", "addlArguments"}.
inline const QString GPSPresetsFactoryTable = QStringLiteral("GPSPresets");
inline const QString GPSPresetModelVersion = QStringLiteral("7.0");

// The preset store: the object store file "GPSPreset-7.0.storedata" in the application's data folder
// (copied once from an earlier "GPSPreset.storedata"), its object context, and the merge of the
// factory presets each time a manager is made.
//
// Edits reach the file soon after they are made (coalesced saves), when the application quits
// (aboutToQuit; UnixSignalQuit turns SIGTERM, SIGINT and SIGHUP into such a quit) and right after the merge.
// The file is written on the context's writing thread (ManagedObjectContext::saveInBackground): the
// main thread only takes the objects, and hears the outcome later. At the quit the main thread waits
// for the save of what is pending, the window gone; a manager that goes waits for the saves asked for.
// The merge is not in the undo history. A store file that cannot be read (damaged, of another model
// version, no regular file) is neither used nor overwritten: it is read once per run, and the failure
// is shown in one alert; later requests of the context have no store without reading it again. A link
// at the store's path that leads nowhere, or a missing store folder, is refused likewise (nothing is
// made behind the link). A store file larger than the store opens
// (PersistentStoreCoordinator::kMaximumFileSize) is set aside unread, as "<file>.too-large-<UTC time>"
// beside it, named in the alert, and the store starts again from the factory presets; so is one that
// holds more presets than kMaximumObjectCount, as soon as the reader meets the one past it. Saves may
// pass the file size by the room the merge needs (the factory presets, a sort number per preset),
// never by more.
//
// The merge numbers every preset already in the store 0 to n-1 in the order the lists show (sort
// number, then age), the user's own included, and new factory presets follow in name order: numbering
// only the factory presets would give a user's copy the number of the factory preset below it.
class GPSPresetManager : public QObject
{
    Q_OBJECT
public:
    // The one manager of the process, made on the first call.
    static GPSPresetManager *presetManager();

    // Opens the store in folder (empty: the application's data folder), merges the factory presets,
    // saves, and arms the saves that follow.
    explicit GPSPresetManager(const QString &folder = QString(), QObject *parent = nullptr);
    ~GPSPresetManager() override;

    // The model of the preset store (entity "GPSPreset", version "7.0").
    static const ManagedObjectModel *presetModel();
    const ManagedObjectModel *managedObjectModel() const { return presetModel(); }
    // Null while the store file cannot be opened (the errors are presented).
    PersistentStoreCoordinator *persistentStoreCoordinator();
    ManagedObjectContext *managedObjectContext();

    QString storeFilePath() const;
    static QString storeFileName();
    static QString earlierStoreFileName() { return QStringLiteral("GPSPreset.storedata"); }

    void loadPresets();
    // Saves the context on its writing thread: false when there is no store, else true (started,
    // queued behind the save running, or nothing to write). A failure is presented when the write
    // ends (once until a save succeeds again) and logged.
    bool save();
    // Waits for the saves asked for, their outcomes presented before it returns; true when the file
    // holds every change. The calling thread waits for the disk: for the quit and for tests.
    bool waitForSaves();
    // save() and waitForSaves().
    bool saveAndWait();
    // Saves what is pending and waits for it.
    void applicationWillTerminate();
    void setAutosaveDelay(int milliseconds) { m_saveTimer.setInterval(milliseconds); }
    static constexpr int kDefaultAutosaveDelayMs = 250;

private:
    void scheduleSave();
    void saveFinished(bool saved, const PlatformError &error);
    void presentOpenFailure(const PlatformError &error);

    QString m_folder;
    std::unique_ptr<PersistentStoreCoordinator> m_coordinator;
    std::unique_ptr<ManagedObjectContext> m_context;
    QTimer m_saveTimer;
    bool m_lastSaveFailed = false;
    bool m_openFailurePresented = false;
    // The store could not be opened: it is not read again in this run.
    bool m_openRefused = false;
};
