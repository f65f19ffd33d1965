#pragma once

#include "platform/ManagedObject.h"
#include "presets/GPSPresetID.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class EntityDescription;
class ManagedObjectContext;

inline const QString GPSPresetEntityName = QStringLiteral("GPSPreset");
// The notes table, keyed by preset GUID.
inline constexpr auto GPSPresetsNotesTable = "GPSPresets";

// One device preset: which download helper runs with which protocol, settings and additional
// arguments. Factory presets carry their factory settings (defaultSettings); the user's presets have
// none.
//
// While observation is on (always for presets of a context), three rules run inside the setters,
// after the new value is stored and only when it differs by content from the old one:
//  - a new helperName picks the helper's first protocol when the current one is absent or unsupported;
//  - a new protocol clears the factory settings and the additional arguments and loads the protocol's
//    preferred settings from the helper class;
//  - new factory settings are merged beneath the settings in use.
// Each outermost assignment, with everything its rules set off, is one undo step; undo and redo put
// the recorded values back without running the rules.
class GPSPreset : public ManagedObject
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString guid READ guid NOTIFY guidChanged)
    Q_PROPERTY(bool isEditable READ isEditable NOTIFY isEditableChanged)
    Q_PROPERTY(bool isResettable READ isResettable NOTIFY isResettableChanged)
    Q_PROPERTY(QStringList supportedProtocols READ supportedProtocolList NOTIFY supportedProtocolsChanged)
    Q_PROPERTY(qint64 sortIndexValue READ sortIndexValue WRITE setSortIndexValue NOTIFY sortIndexValueChanged)

public:
    static QString entityName() { return GPSPresetEntityName; }
    // The entity as the object model holds it: the nine attributes, "defaultSortKey" = "sortIndex".
    static EntityDescription entityDescription();
    static const EntityDescription *entityInManagedObjectContext(const ManagedObjectContext *context);
    // A new preset in the context, with a fresh upper-case GUID and its rules on; null without a context.
    static GPSPreset *insertInManagedObjectContext(ManagedObjectContext *context);
    // The preset with that guid; null for an absent or empty GUID, no match or a failed fetch.
    static GPSPreset *presetWithGUID(const std::optional<QString> &guid, ManagedObjectContext *context);

    ~GPSPreset() override;

    GPSPresetID objectID() const;

    // Stored attributes. A null guid is stored as absent.
    QString name() const;
    // A name is one line of text: line ends and tabs become spaces, and spaces at either end go. A
    // name left empty is refused (the preset keeps its name).
    void setName(const QString &name);
    // The name setName() keeps for name; none for one that is empty.
    static std::optional<QString> cleanedName(const QString &name);
    std::optional<QString> helperName() const;
    void setHelperName(const std::optional<QString> &helperName);
    std::optional<QString> protocol() const;
    void setProtocol(const std::optional<QString> &protocol);
    std::optional<QString> addlArguments() const;
    void setAddlArguments(const std::optional<QString> &addlArguments);
    std::optional<QString> notes() const;
    void setNotes(const std::optional<QString> &notes);
    QString guid() const;
    void setGuid(const QString &guid);
    std::optional<qint64> sortIndex() const;
    void setSortIndex(const std::optional<qint64> &sortIndex);

    std::optional<QVariantMap> settings() const { return settingsDictionary(); }
    void setSettings(const std::optional<QVariantMap> &settings) { setSettingsDictionary(settings); }
    std::optional<QVariantMap> defaultSettings() const { return defaultSettingsDictionary(); }
    void setDefaultSettings(const std::optional<QVariantMap> &settings) { setDefaultSettingsDictionary(settings); }

    // The dictionaries are values: a caller that goes on changing its own copy does not change the preset.
    std::optional<QVariantMap> settingsDictionary() const;
    void setSettingsDictionary(const std::optional<QVariantMap> &settings);
    std::optional<QVariantMap> defaultSettingsDictionary() const;
    void setDefaultSettingsDictionary(const std::optional<QVariantMap> &settings);

    qint64 sortIndexValue() const { return sortIndex().value_or(0); }
    void setSortIndexValue(qint64 value);
    qint64 primitiveSortIndexValue() const;
    void setPrimitiveSortIndexValue(qint64 value);

    // Derived values.
    bool isEditable() const { return !defaultSettingsDictionary().has_value(); }
    bool isResettable() const { return defaultSettingsDictionary().has_value(); }
    // Absent when no helper class is registered under helperName.
    std::optional<QStringList> supportedProtocols() const;
    QStringList supportedProtocolList() const { return supportedProtocols().value_or(QStringList()); }
    std::optional<QVariantMap> properties() const;

    // Applies one entry of the factory preset table ("name", "helper", "protocol", "defaultSettings",
    // "addlArguments"; a missing key or a value of the wrong kind is absent), then updateNotes().
    void updateFromFactoryPreset(const QVariantMap &entry);
    // Notes from the notes table entry for guid; without an entry the notes stay as they are.
    void updateNotes();
    // A user preset in the same context with this one's name, helper, protocol, settings and
    // additional arguments; one undo step.
    GPSPreset *clone() const;
    // Settings := the factory settings, when there are any.
    void reset();

    void startObserving();
    void stopObserving();
    bool isObserving() const { return m_isObserving; }
    void setIsObserving(bool observing) { m_isObserving = observing; }

signals:
    void nameChanged();
    void helperNameChanged();
    void protocolChanged();
    void settingsChanged();
    void settingsDictionaryChanged();
    void defaultSettingsChanged();
    void defaultSettingsDictionaryChanged();
    void addlArgumentsChanged();
    void notesChanged();
    void guidChanged();
    void sortIndexChanged();
    void sortIndexValueChanged();
    void isEditableChanged();
    void isResettableChanged();
    void supportedProtocolsChanged();
    void propertiesChanged();

protected:
    void awakeFromInsert() override;
    void awakeFromFetch() override;
    void didTurnIntoFault() override;
    void didChangeValueForKey(const QString &key) override;

private:
    std::optional<QString> stringValue(const QString &key) const;
    bool setStringValue(const QString &key, const std::optional<QString> &value);
    std::optional<QVariantMap> dictionaryValue(const QString &key) const;

    void helperNameRule();
    void protocolRule();
    void factorySettingsRule();

    bool m_isObserving = false;
};
