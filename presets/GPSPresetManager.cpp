#include "presets/GPSPresetManager.h"

#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/Localization.h"
#include "platform/ManagedObjectContext.h"
#include "platform/ManagedObjectModel.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PropertyList.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"
#include "presets/GPSPreset.h"
#include "utilities/QMRAdditions.h"
#include "utilities/QMRTemporary.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <mutex>

namespace {

// An error of the preset manager's own, as the error presentation shows it.
PlatformError presetManagerError(const QString &description, const QString &reason)
{
    PlatformError error;
    error.domain = GPSPresetManagerErrorDomain;
    error.code = GPSPresetManagerNoStoreErrorCode;
    error.localizedDescription = description;
    error.userInfo.insert(QStringLiteral("NSLocalizedDescription"), description);
    error.userInfo.insert(PlatformError::kLocalizedFailureReasonKey, reason);
    return error;
}

PlatformError noStoreError()
{
    return presetManagerError(Localization::localizedString(QStringLiteral("Failed to initialize the store")),
        Localization::localizedString(QStringLiteral("There was an error building up the data file.")));
}

// The store file at path moved beside itself, to "<file>.too-large-<UTC time>"; the new path, or none
// (logged) when it could not be moved.
std::optional<QString> setAsideStore(const QString &path)
{
    const QString stem = path + QStringLiteral(".too-large-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = stem;
    for (int i = 1; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++i)
        target = stem + QStringLiteral("-%1").arg(i);
    QFile file(path);
    if (!file.rename(target)) {
        SystemLog::log(QStringLiteral("The preset store %1 is too large and could not be set aside: %2")
                           .arg(path, file.errorString()));
        return std::nullopt;
    }
    SystemLog::log(QStringLiteral("The preset store %1 is too large: set aside as %2").arg(path, target));
    return target;
}

// The alert for a store set aside: too large a file, or one that holds too many presets (code).
PlatformError setAsideError(const QString &path, const QString &kept, int code)
{
    const QString reason = code == PersistentStoreCoordinator::TooManyObjectsError
        ? stringWithFormat(
            Localization::localizedString(QStringLiteral(
                "It holds more than %@ presets, more than anyone needs. It was kept beside as “%@”, and the "
                "presets start again from the factory presets.")),
            {QString::number(PersistentStoreCoordinator::kMaximumObjectCount), QFileInfo(kept).fileName()})
        : stringWithFormat(
            Localization::localizedString(QStringLiteral(
                "It is larger than %@ MiB, more than any presets need. It was kept beside as “%@”, and the "
                "presets start again from the factory presets.")),
            {QString::number(PersistentStoreCoordinator::kMaximumFileSize / (1024 * 1024)),
                QFileInfo(kept).fileName()});
    PlatformError error = presetManagerError(
        stringWithFormat(Localization::localizedString(QStringLiteral("The preset store “%@” was too large to open.")),
            {QFileInfo(path).fileName()}),
        reason);
    error.domain = QString::fromLatin1(PersistentStoreCoordinator::kErrorDomain);
    error.code = code;
    error.userInfo.insert(QStringLiteral("NSFilePath"), kept);
    return error;
}

PlatformError earlierStoreError(const QString &path, const QString &reason)
{
    return presetManagerError(
        Localization::localizedString(QStringLiteral("The presets of the earlier version could not be taken over.")),
        stringWithFormat(QStringLiteral("“%@” could not be taken over as “%@”: %@"),
            {QFileInfo(path).fileName(), GPSPresetManager::storeFileName(), reason}));
}

} // namespace

GPSPresetManager *GPSPresetManager::presetManager()
{
    static GPSPresetManager *instance = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { instance = new GPSPresetManager(); });
    return instance;
}

GPSPresetManager::GPSPresetManager(const QString &folder, QObject *parent)
    : QObject(parent)
    , m_folder(folder)
{
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(kDefaultAutosaveDelayMs);
    connect(&m_saveTimer, &QTimer::timeout, this, &GPSPresetManager::save);
    loadPresets();
    save();
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &GPSPresetManager::applicationWillTerminate);
}

GPSPresetManager::~GPSPresetManager()
{
    // The file is whole, and the saves asked for are in it, before the store goes.
    waitForSaves();
}

const ManagedObjectModel *GPSPresetManager::presetModel()
{
    static const ManagedObjectModel model(GPSPresetModelVersion, {GPSPreset::entityDescription()});
    return &model;
}

QString GPSPresetManager::storeFileName()
{
    return stringWithFormat(QStringLiteral("GPSPreset-%@"), {GPSPresetModelVersion}) + QStringLiteral(".storedata");
}

QString GPSPresetManager::storeFilePath() const
{
    const QString folder = m_folder.isEmpty() ? applicationSupportFolder() : m_folder;
    return QDir(folder).filePath(storeFileName());
}

PersistentStoreCoordinator *GPSPresetManager::persistentStoreCoordinator()
{
    if (m_coordinator)
        return m_coordinator.get();
    // A store that could not be opened is not tried again in this run: the merge, the import screen
    // and the editor each ask, and each would read the file, alert and log once more.
    if (m_openRefused)
        return nullptr;
    m_openRefused = true;
    const QString path = storeFilePath();
    // The application's data folder that could not be made was presented with its cause as it was
    // made: no second alert follows for the store that cannot be in it.
    const QString folder = QFileInfo(path).absolutePath();
    if (m_folder.isEmpty() && !QFileInfo(folder).isDir()) {
        m_openFailurePresented = true;
        SystemLog::log(QStringLiteral("The preset store is not open: its folder %1 is missing").arg(folder));
        return nullptr;
    }
    auto coordinator = std::make_unique<PersistentStoreCoordinator>(managedObjectModel());
    PlatformError error;
    if (const QString earlier = QFileInfo(path).dir().filePath(earlierStoreFileName());
        !QFileInfo::exists(path) && QFileInfo::exists(earlier)) {
        // The earlier version's store is read where it is and saved under the current name by the
        // first save, on the store's writing thread. It stays as it is: until a save has written
        // the current file, every start takes it over again.
        if (!coordinator->addPersistentStore(earlier, &error)) {
            const bool tooLarge = error.code == PersistentStoreCoordinator::FileTooLargeError
                || error.code == PersistentStoreCoordinator::TooManyObjectsError;
            if (error.code != PersistentStoreCoordinator::FileReadError && !tooLarge) {
                presentOpenFailure(error);
                return nullptr;
            }
            const QString reason = tooLarge
                ? QStringLiteral("It is too large to be a preset store.")
                : error.userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString();
            SystemLog::log(QStringLiteral("Could not take over the earlier preset store %1: %2").arg(earlier, reason));
            presentOpenFailure(earlierStoreError(earlier, reason));
            return nullptr;
        }
        coordinator->moveStore(path);
        m_openRefused = false;
        m_coordinator = std::move(coordinator);
        return m_coordinator.get();
    }
    bool opened = coordinator->addPersistentStore(path, &error);
    if (!opened
        && (error.code == PersistentStoreCoordinator::FileTooLargeError
            || error.code == PersistentStoreCoordinator::TooManyObjectsError)) {
        // Larger than any set of presets: kept beside under another name, and the presets start
        // again from the factory ones, so that the next start neither reads it nor refuses it again.
        if (const auto kept = setAsideStore(path)) {
            presentOpenFailure(setAsideError(path, *kept, error.code));
            opened = coordinator->addPersistentStore(path, &error);
        }
    }
    if (!opened) {
        presentOpenFailure(error);
        return nullptr;
    }
    m_openRefused = false;
    m_coordinator = std::move(coordinator);
    return m_coordinator.get();
}

ManagedObjectContext *GPSPresetManager::managedObjectContext()
{
    if (m_context)
        return m_context.get();
    PersistentStoreCoordinator *coordinator = persistentStoreCoordinator();
    if (!coordinator) {
        presentOpenFailure(noStoreError());
        return nullptr;
    }
    m_context = std::make_unique<ManagedObjectContext>(coordinator);
    connect(m_context.get(), &ManagedObjectContext::objectsDidChange, this, &GPSPresetManager::scheduleSave);
    connect(m_context.get(), &ManagedObjectContext::saveFinished, this, &GPSPresetManager::saveFinished);
    return m_context.get();
}

void GPSPresetManager::presentOpenFailure(const PlatformError &error)
{
    // The user hears of a store that cannot be opened once, in one alert: the store's own error,
    // which names the file. The errors that follow from it (no context) are not repeated, not even
    // in the log.
    if (m_openFailurePresented)
        return;
    m_openFailurePresented = true;
    ErrorPresenter::present(error);
}

void GPSPresetManager::loadPresets()
{
    ManagedObjectContext *context = managedObjectContext();
    if (!context)
        return;
    const auto tablePath = AppBundle::pathForResource(GPSPresetsFactoryTable, QStringLiteral("plist"));
    const auto table = tablePath ? PropertyList::readDictionary(*tablePath) : std::nullopt;
    if (!table) {
        SystemLog::log(QStringLiteral("No factory preset table"));
        return;
    }

    // The presets the store holds, in the order the lists show them: the order the user last
    // arranged, with the user's own presets among the factory ones.
    // Each table entry finds its preset by GUID in one lookup, as presetWithGUID would (the first
    // in that order): the merge stays linear in the number of presets.
    QList<GPSPreset *> stored;
    QHash<QString, GPSPreset *> byGuid;
    const FetchRequest shownOrder = qmr_fetchRequestForEntityInManagedObjectContext<GPSPreset>(
        context, QList<SortDescriptor> {SortDescriptor::sortDescriptorWithKey(QStringLiteral("sortIndex"))});
    if (const auto objects = context->executeFetchRequest(shownOrder)) {
        stored.reserve(objects->size());
        for (ManagedObject *object : *objects) {
            if (auto *preset = qobject_cast<GPSPreset *>(object)) {
                stored.append(preset);
                if (const QString guid = preset->guid(); !guid.isEmpty() && !byGuid.contains(guid))
                    byGuid.insert(guid, preset);
            }
        }
    }

    // The merge is the store's own business, not a step the user could undo.
    context->disableUndoRegistration();
    QList<GPSPreset *> added;
    for (auto it = table->cbegin(); it != table->cend(); ++it) {
        if (PropertyList::kindOf(it.value()) != PropertyList::Kind::Dictionary) {
            SystemLog::log(QStringLiteral("Factory preset %1 is not a dictionary").arg(it.key()));
            continue;
        }
        GPSPreset *preset = it.key().isEmpty() ? nullptr : byGuid.value(it.key());
        if (!preset) {
            preset = GPSPreset::insertInManagedObjectContext(context);
            if (!preset)
                continue;
            preset->setGuid(it.key());
            added.append(preset);
        }
        preset->updateFromFactoryPreset(it.value().toMap());
    }

    // Equal names fall in the same order in every run: by GUID.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(added.begin(), added.end(), [&](const GPSPreset *a, const GPSPreset *b) {
        const int order = collator.compare(a->name(), b->name());
        return order != 0 ? order < 0 : a->guid() < b->guid();
    });
    // Every stored preset is numbered, the user's too: numbering the factory presets alone from 0
    // would give a user's preset the number of a factory preset that was below it, and the next
    // start would show it below that one. New factory presets follow in name order.
    qint64 number = 0;
    for (GPSPreset *preset : std::as_const(stored))
        preset->setSortIndexValue(number++);
    for (GPSPreset *preset : std::as_const(added))
        preset->setSortIndexValue(number++);
    context->enableUndoRegistration();
}

bool GPSPresetManager::save()
{
    m_saveTimer.stop();
    if (!m_context)
        return false;
    PlatformError error;
    if (m_context->saveInBackground(&error))
        return true;
    saveFinished(false, error);
    return false;
}

bool GPSPresetManager::waitForSaves()
{
    if (!m_context)
        return false;
    m_context->waitForBackgroundSaves();
    return !m_context->hasChanges();
}

bool GPSPresetManager::saveAndWait()
{
    return save() && waitForSaves();
}

void GPSPresetManager::saveFinished(bool saved, const PlatformError &error)
{
    if (saved) {
        m_lastSaveFailed = false;
        return;
    }
    // Saves follow every change; one failing store must not raise an alert per keystroke.
    if (m_lastSaveFailed)
        SystemLog::log(QStringLiteral("Saving the preset store failed again: %1").arg(error.localizedDescription));
    else
        ErrorPresenter::present(error);
    m_lastSaveFailed = true;
}

void GPSPresetManager::applicationWillTerminate()
{
    // The window is gone: the quit may wait for the disk, and nothing pending is lost.
    saveAndWait();
}

void GPSPresetManager::scheduleSave()
{
    if (!m_saveTimer.isActive())
        m_saveTimer.start();
}
