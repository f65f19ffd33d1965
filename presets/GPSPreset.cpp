/*
 * Implements a stored device preset. Its string and dictionary attributes are read through
 * primitiveValueForKey and written through setValueForKey inside an undo grouping, and
 * didChangeValueForKey turns each stored key into its change signals, derived ones included. The
 * helper name, protocol and factory settings setters chain into rules while observation is on, so
 * a helper change can pick a protocol, whose rule clears the factory settings and arguments and
 * loads preferred settings. Observation is switched on by awakeFromInsert and awakeFromFetch and
 * off when the object turns into a fault or is destroyed. Factory-table updates, notes lookup,
 * cloning and reset are built on the same setters.
 */
#include "presets/GPSPreset.h"

#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperManager.h"
#include "platform/EntityDescription.h"
#include "platform/Localization.h"
#include "platform/ManagedObjectContext.h"
#include "platform/ManagedObjectModel.h"
#include "platform/PropertyList.h"
#include "utilities/QMRAdditions.h"

#include <QUuid>

namespace {

// Stored attribute keys, shared by the entity description, the accessors and didChangeValueForKey;
// factory table entries use their own keys, such as "helper" in place of "helperName".
const QString kName = QStringLiteral("name");
const QString kHelperName = QStringLiteral("helperName");
const QString kProtocol = QStringLiteral("protocol");
const QString kSettings = QStringLiteral("settings");
const QString kDefaultSettings = QStringLiteral("defaultSettings");
const QString kAddlArguments = QStringLiteral("addlArguments");
const QString kNotes = QStringLiteral("notes");
const QString kGuid = QStringLiteral("guid");
const QString kSortIndex = QStringLiteral("sortIndex");

// An absent optional stays absent rather than becoming an empty QVariant, so setValueForKey
// receives the absent case as such.
std::optional<QVariant> toValue(const std::optional<QString> &text)
{
    return text ? std::optional<QVariant>(*text) : std::nullopt;
}

std::optional<QVariant> toValue(const std::optional<QVariantMap> &map)
{
    return map ? std::optional<QVariant>(QVariant(*map)) : std::nullopt;
}

// A value of any kind other than string, such as a number, reads as absent, so a malformed factory
// entry passes absent to the setter rather than a value of the wrong type.
std::optional<QString> entryString(const QVariantMap &entry, const QString &key)
{
    const QVariant value = entry.value(key);
    if (PropertyList::kindOf(value) != PropertyList::Kind::String)
        return std::nullopt;
    return value.toString();
}

std::optional<QVariantMap> entryDictionary(const QVariantMap &entry, const QString &key)
{
    const QVariant value = entry.value(key);
    if (PropertyList::kindOf(value) != PropertyList::Kind::Dictionary)
        return std::nullopt;
    return value.toMap();
}

// No lookup is made for an absent helper name.
const GPSHelperClass *helperClassFor(const std::optional<QString> &helperName)
{
    return helperName ? GPSHelperManager::helperClassWithName(*helperName) : nullptr;
}

} // namespace

EntityDescription GPSPreset::entityDescription()
{
    using Type = AttributeDescription::Type;
    return EntityDescription(GPSPresetEntityName,
        {
            {kAddlArguments, Type::String},
            {kDefaultSettings, Type::PropertyList},
            {kGuid, Type::String},
            {kHelperName, Type::String},
            {kName, Type::String},
            {kNotes, Type::String},
            {kProtocol, Type::String},
            {kSettings, Type::PropertyList},
            {kSortIndex, Type::Integer64},
        },
        {{QString::fromLatin1(kQMRDefaultSortKey), kSortIndex}}, [] { return new GPSPreset; });
}

const EntityDescription *GPSPreset::entityInManagedObjectContext(const ManagedObjectContext *context)
{
    const ManagedObjectModel *model = context ? context->managedObjectModel() : nullptr;
    return model ? model->entity(GPSPresetEntityName) : nullptr;
}

GPSPreset *GPSPreset::insertInManagedObjectContext(ManagedObjectContext *context)
{
    if (!context)
        return nullptr;
    return qobject_cast<GPSPreset *>(context->insertNewObjectForEntityForName(GPSPresetEntityName));
}

// An empty or absent GUID never reaches a fetch.
GPSPreset *GPSPreset::presetWithGUID(const std::optional<QString> &guid, ManagedObjectContext *context)
{
    if (!guid || guid->isEmpty() || !context)
        return nullptr;
    FetchRequest request = qmr_fetchRequestForEntityInManagedObjectContext<GPSPreset>(context);
    request.predicate = Predicate::keyEquals(kGuid, QVariant(*guid));
    // Only one match is fetched; if several presets shared a GUID, whichever the fetch returns
    // first is used.
    request.fetchLimit = 1;
    const auto result = context->executeFetchRequest(request);
    if (!result || result->isEmpty())
        return nullptr;
    // Null when the fetched object is not a GPSPreset.
    return qobject_cast<GPSPreset *>(result->first());
}

GPSPreset::~GPSPreset()
{
    stopObserving();
}

GPSPresetID GPSPreset::objectID() const
{
    GPSPresetID id;
    // Fills the base part of the typed ID from the managed object's ID; the rest of GPSPresetID
    // keeps its defaults.
    static_cast<ManagedObjectID &>(id) = ManagedObject::objectID();
    return id;
}

// Attributes

std::optional<QString> GPSPreset::stringValue(const QString &key) const
{
    const auto value = primitiveValueForKey(key);
    if (!value)
        return std::nullopt;
    // Unlike dictionaryValue, the stored kind is not checked; the value is converted with
    // toString.
    return value->toString();
}

bool GPSPreset::setStringValue(const QString &key, const std::optional<QString> &value)
{
    return setValueForKey(key, toValue(value));
}

std::optional<QVariantMap> GPSPreset::dictionaryValue(const QString &key) const
{
    const auto value = primitiveValueForKey(key);
    // A stored value that is not a dictionary reads as absent.
    if (!value || PropertyList::kindOf(*value) != PropertyList::Kind::Dictionary)
        return std::nullopt;
    return value->toMap();
}

QString GPSPreset::name() const
{
    // An absent name reads as an empty string.
    return stringValue(kName).value_or(QString());
}

std::optional<QString> GPSPreset::cleanedName(const QString &name)
{
    QString line = name;
    // "\r\n" is replaced first so that a CRLF becomes one space, not two. For example, " A\r\nB\tC
    // " becomes " A B C " and then trims to "A B C"; runs of spaces inside are kept.
    line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    for (const char16_t separator : {u'\r', u'\n', u'\t', u'\v', u'\f', u'\u2028', u'\u2029', u'\u0085'})
        line.replace(QChar(separator), QLatin1Char(' '));
    line = line.trimmed();
    if (line.isEmpty())
        return std::nullopt;
    return line;
}

void GPSPreset::setName(const QString &name)
{
    const std::optional<QString> cleaned = cleanedName(name);
    if (!cleaned)
        return;
    // The grouping lasts for the scope, so this write and any writes it triggers form one undo
    // step.
    ManagedObjectContext::UndoGrouping group(managedObjectContext());
    setStringValue(kName, cleaned);
}

std::optional<QString> GPSPreset::helperName() const
{
    return stringValue(kHelperName);
}

void GPSPreset::setHelperName(const std::optional<QString> &helperName)
{
    ManagedObjectContext::UndoGrouping group(managedObjectContext());
    // setStringValue reports whether the stored value changed; the rule runs only for a real
    // change while observing.
    if (setStringValue(kHelperName, helperName) && m_isObserving)
        helperNameRule();
}

std::optional<QString> GPSPreset::protocol() const
{
    return stringValue(kProtocol);
}

void GPSPreset::setProtocol(const std::optional<QString> &protocol)
{
    ManagedObjectContext::UndoGrouping group(managedObjectContext());
    if (setStringValue(kProtocol, protocol) && m_isObserving)
        protocolRule();
}

std::optional<QString> GPSPreset::addlArguments() const
{
    return stringValue(kAddlArguments);
}

void GPSPreset::setAddlArguments(const std::optional<QString> &addlArguments)
{
    ManagedObjectContext::UndoGrouping group(managedObjectContext());
    setStringValue(kAddlArguments, addlArguments);
}

std::optional<QString> GPSPreset::notes() const
{
    return stringValue(kNotes);
}

void GPSPreset::setNotes(const std::optional<QString> &notes)
{
    ManagedObjectContext::UndoGrouping group(managedObjectContext());
    setStringValue(kNotes, notes);
}

QString GPSPreset::guid() const
{
    return stringValue(kGuid).value_or(QString());
}

void GPSPreset::setGuid(const QString &guid)
{
    ManagedObjectContext::UndoGrouping group(managedObjectContext());
    // A null string is stored as absent, while an empty but non-null string is stored as an empty
    // string.
    setStringValue(kGuid, guid.isNull() ? std::nullopt : std::optional<QString>(guid));
}

std::optional<qint64> GPSPreset::sortIndex() const
{
    const auto value = primitiveValueForKey(kSortIndex);
    if (!value)
        return std::nullopt;
    return value->toLongLong();
}

void GPSPreset::setSortIndex(const std::optional<qint64> &sortIndex)
{
    ManagedObjectContext::UndoGrouping group(managedObjectContext());
    // Stored as a qlonglong variant to match the Integer64 attribute; absent clears it.
    setValueForKey(
        kSortIndex, sortIndex ? std::optional<QVariant>(QVariant::fromValue<qlonglong>(*sortIndex)) : std::nullopt);
}

void GPSPreset::setSortIndexValue(qint64 value)
{
    setSortIndex(value);
}

qint64 GPSPreset::primitiveSortIndexValue() const
{
    // An absent sort index reads as 0 here.
    return sortIndexValue();
}

void GPSPreset::setPrimitiveSortIndexValue(qint64 value)
{
    // Writes the raw value without going through setValueForKey, so it opens no undo grouping.
    setPrimitiveValueForKey(kSortIndex, QVariant::fromValue<qlonglong>(value));
}

std::optional<QVariantMap> GPSPreset::settingsDictionary() const
{
    return dictionaryValue(kSettings);
}

void GPSPreset::setSettingsDictionary(const std::optional<QVariantMap> &settings)
{
    ManagedObjectContext::UndoGrouping group(managedObjectContext());
    setValueForKey(kSettings, toValue(settings));
}

std::optional<QVariantMap> GPSPreset::defaultSettingsDictionary() const
{
    return dictionaryValue(kDefaultSettings);
}

void GPSPreset::setDefaultSettingsDictionary(const std::optional<QVariantMap> &settings)
{
    ManagedObjectContext::UndoGrouping group(managedObjectContext());
    // New factory settings are merged beneath the settings in use only when they differ and the
    // rules are on.
    if (setValueForKey(kDefaultSettings, toValue(settings)) && m_isObserving)
        factorySettingsRule();
}

// Derived values

std::optional<QStringList> GPSPreset::supportedProtocols() const
{
    const GPSHelperClass *helperClass = helperClassFor(helperName());
    if (!helperClass || !helperClass->supportedProtocols)
        return std::nullopt;
    return helperClass->supportedProtocols();
}

std::optional<QVariantMap> GPSPreset::properties() const
{
    const GPSHelperClass *helperClass = helperClassFor(helperName());
    const auto currentProtocol = protocol();
    if (!helperClass || !helperClass->propertiesForProtocol || !currentProtocol)
        return std::nullopt;
    return helperClass->propertiesForProtocol(*currentProtocol);
}

void GPSPreset::didChangeValueForKey(const QString &key)
{
    // The base class is notified first. A helper change also signals supportedProtocols and
    // properties, a protocol change signals properties, and factory settings signal isEditable and
    // isResettable, because those values are derived from them.
    ManagedObject::didChangeValueForKey(key);
    if (key == kName) {
        emit nameChanged();
    } else if (key == kHelperName) {
        emit helperNameChanged();
        emit supportedProtocolsChanged();
        emit propertiesChanged();
    } else if (key == kProtocol) {
        emit protocolChanged();
        emit propertiesChanged();
    } else if (key == kSettings) {
        emit settingsChanged();
        emit settingsDictionaryChanged();
    } else if (key == kDefaultSettings) {
        emit defaultSettingsChanged();
        emit defaultSettingsDictionaryChanged();
        emit isEditableChanged();
        emit isResettableChanged();
    } else if (key == kAddlArguments) {
        emit addlArgumentsChanged();
    } else if (key == kNotes) {
        emit notesChanged();
    } else if (key == kGuid) {
        emit guidChanged();
    } else if (key == kSortIndex) {
        emit sortIndexChanged();
        emit sortIndexValueChanged();
    }
}

// Rules

void GPSPreset::helperNameRule()
{
    // Example: the helper supports ["A","B"]. Current "B" is kept; current "C" or absent becomes
    // "A". With no helper class or an empty list the protocol becomes absent, and that change can
    // in turn run protocolRule.
    const auto currentProtocol = protocol();
    const auto protocols = supportedProtocols();
    if (currentProtocol && protocols && protocols->contains(*currentProtocol))
        return;
    setProtocol(protocols && !protocols->isEmpty() ? std::optional<QString>(protocols->first()) : std::nullopt);
}

void GPSPreset::protocolRule()
{
    const GPSHelperClass *helperClass = helperClassFor(helperName());
    const auto newProtocol = protocol();
    std::optional<QVariantMap> preferred;
    if (helperClass && helperClass->preferredSettingsForProtocol && newProtocol)
        preferred = helperClass->preferredSettingsForProtocol(*newProtocol);
    // Clearing the factory settings can run factorySettingsRule, which rewrites the settings from
    // the current ones; the preferred settings are written last so they are what remains. With no
    // helper class, hook or protocol the settings end up absent.
    setDefaultSettingsDictionary(std::nullopt);
    setAddlArguments(std::nullopt);
    setSettingsDictionary(preferred);
}

void GPSPreset::factorySettingsRule()
{
    // Existing settings win over factory values. Example: factory {a:1, b:2} and current {b:5}
    // give {a:1, b:5}.
    QVariantMap merged = defaultSettingsDictionary().value_or(QVariantMap());
    const QVariantMap current = settingsDictionary().value_or(QVariantMap());
    for (auto it = current.cbegin(); it != current.cend(); ++it)
        merged.insert(it.key(), it.value());
    setSettingsDictionary(merged);
}

// Operations

void GPSPreset::updateFromFactoryPreset(const QVariantMap &entry)
{
    // One grouping makes the whole entry a single undo step.
    ManagedObjectContext::UndoGrouping group(managedObjectContext());
    const auto entryName = entryString(entry, QStringLiteral("name"));
    // A missing or non-string name becomes an empty string, which setName refuses, so the preset
    // keeps its name.
    setName(entryName.value_or(QString()));
    setHelperName(entryString(entry, QStringLiteral("helper")));
    // Protocol is set after helper so the entry's protocol replaces any the helper rule picked.
    // Factory settings and arguments come after protocol because protocolRule clears both.
    setProtocol(entryString(entry, QStringLiteral("protocol")));
    setDefaultSettingsDictionary(entryDictionary(entry, QStringLiteral("defaultSettings")));
    setAddlArguments(entryString(entry, QStringLiteral("addlArguments")));
    updateNotes();
}

void GPSPreset::updateNotes()
{
    const QString key = guid();
    const QString text = Localization::localizedString(key, GPSPresetsNotesTable);
    // Text that is empty or equal to the GUID key counts as no table entry; the notes are then set
    // to their own current value.
    if (!text.isEmpty() && text != key)
        setNotes(text);
    else
        setNotes(notes());
}

GPSPreset *GPSPreset::clone() const
{
    ManagedObjectContext *context = managedObjectContext();
    if (!context)
        return nullptr;
    ManagedObjectContext::UndoGrouping group(context);
    // The new preset gets its own fresh GUID and has its rules on, so the setters below run the
    // helper and protocol rules.
    GPSPreset *copy = insertInManagedObjectContext(context);
    if (!copy)
        return nullptr;
    copy->setName(name());
    copy->setHelperName(helperName());
    copy->setProtocol(protocol());
    // Settings and arguments are set after the protocol, so they replace what protocolRule cleared
    // or loaded. Factory settings and sort index are not copied, so the copy is editable.
    copy->setSettingsDictionary(settingsDictionary());
    copy->setAddlArguments(addlArguments());
    return copy;
}

void GPSPreset::reset()
{
    // Without factory settings nothing changes.
    if (const auto factory = defaultSettingsDictionary())
        setSettingsDictionary(*factory);
}

// Life cycle

void GPSPreset::awakeFromInsert()
{
    ManagedObject::awakeFromInsert();
    // The GUID is a new UUID in upper case without braces, set before observation starts.
    setGuid(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    startObserving();
}

void GPSPreset::awakeFromFetch()
{
    ManagedObject::awakeFromFetch();
    startObserving();
}

void GPSPreset::didTurnIntoFault()
{
    ManagedObject::didTurnIntoFault();
    // A faulted preset no longer runs its rules.
    stopObserving();
}

void GPSPreset::startObserving()
{
    m_isObserving = true;
}

void GPSPreset::stopObserving()
{
    m_isObserving = false;
}
