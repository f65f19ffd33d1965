/*
 * Checks how a GPSPreset takes in a factory preset entry, and what setting its helper, protocol or
 * settings does to its other values. It also covers cloning, reset, notes lookup, lookup by GUID
 * and undo. Each test gets a new coordinator and context built from the preset model in init and
 * released in cleanup, while fake helpers are registered once in initTestCase. makeStored gives
 * the usual start: a preset filled from baseEntry whose settings a user then replaced with
 * kUserSettings. Maps are compared through PropertyList::isEqual, and afresh rebuilds an entry
 * from its property-list data, so the preset never sees the objects it already holds.
 */
#include "FakeHelpers.h"

#include "platform/ManagedObjectContext.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PropertyList.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"
#include "utilities/QMRAdditions.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>
#include <QUndoStack>

#include <memory>

using Map = QVariantMap;
// Lets QTest::addColumn and QFETCH carry optional values as data columns; the data table relies on
// both declarations.
Q_DECLARE_METATYPE(std::optional<QVariantMap>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The notes table: one entry.
class NotesTable : public QTranslator
{
public:
    // A QTranslator with no file loaded counts as empty, so this one reports itself non-empty
    // because it answers lookups from code.
    bool isEmpty() const override { return false; }
    // Answers one lookup only, the notes for one GUID in the GPSPresetsNotesTable context; every
    // other lookup gets an empty string, meaning no notes.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        // Compares the C strings by content, as the context pointer passed in need not be the same
        // pointer as the constant.
        if (qstrcmp(context, GPSPresetsNotesTable) == 0
            && qstrcmp(sourceText, "11111111-2222-3333-4444-555555555555") == 0)
            return QStringLiteral("Hold the button for three seconds.");
        return QString();
    }
};

// Factory settings of the base entry; the rows below expect them laid beneath protocol settings or
// replaced outright.
const Map kFactorySettings {{"device", 1}, {"erase", true}};

// Built anew on each call so data rows can change their own copy: helper fakeA, protocol "second",
// factory settings and extra arguments.
Map baseEntry()
{
    return Map {{"name", "Logger"}, {"helper", "fakeA"}, {"protocol", "second"}, {"defaultSettings", kFactorySettings},
        {"addlArguments", "opt=1"}};
}

// What the user made of the base preset: another port.
const Map kUserSettings {{"device", 0}, {"usbDeviceName", "ttyUSB3"}, {"erase", false}};

// The entry as a table read from disk gives it: equal content, fresh objects.
Map afresh(const Map &entry)
{
    // Round-trips through serialized property-list data, so the result equals the input but shares
    // no objects with it.
    return PropertyList::fromData(PropertyList::toData(entry))->toMap();
}

// Every settings comparison in these tests goes through PropertyList::isEqual, absent maps
// included.
bool sameMap(const std::optional<QVariantMap> &a, const std::optional<QVariantMap> &b)
{
    return PropertyList::isEqual(a, b);
}

QString describe(const std::optional<QVariantMap> &map)
{
    // Text for failure messages: the map's property-list data, or "(absent)" when there is no map.
    return map ? QString::fromUtf8(PropertyList::toData(*map)) : QStringLiteral("(absent)");
}

} // namespace

class TestGPSPreset : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void updateFromFactoryPreset_data();
    void updateFromFactoryPreset();
    void unchangedEntryRunsNothing();
    void clearingHelperClearsEverything();
    void sameHelperNameDoesNothing();
    void comparisonIsStrict();
    void derivedValues();
    void cloneMakesUserPreset();
    void resetAndNotes();
    void presetWithGUID();
    void undoRestoresWithoutRules();

private:
    GPSPreset *makeStored();

    std::unique_ptr<PersistentStoreCoordinator> m_coordinator;
    std::unique_ptr<ManagedObjectContext> m_context;
};

void TestGPSPreset::initTestCase()
{
    FakeHelpers::registerAll();
}

void TestGPSPreset::init()
{
    // The context is built on the coordinator's raw pointer, so the coordinator must exist first.
    m_coordinator = std::make_unique<PersistentStoreCoordinator>(GPSPresetManager::presetModel());
    m_context = std::make_unique<ManagedObjectContext>(m_coordinator.get());
}

void TestGPSPreset::cleanup()
{
    // The context goes first, as it points to the coordinator that is reset next.
    m_context.reset();
    m_coordinator.reset();
}

// Fills the preset from the entry, then overwrites its settings, so later updates can be checked
// for whether they keep or drop a user's edit.
GPSPreset *TestGPSPreset::makeStored()
{
    GPSPreset *preset = GPSPreset::insertInManagedObjectContext(m_context.get());
    preset->updateFromFactoryPreset(baseEntry());
    preset->setSettingsDictionary(kUserSettings);
    return preset;
}

// Columns: whether the preset starts from makeStored, the entry applied, and the expected
// protocol, settings, factory settings and extra arguments.
void TestGPSPreset::updateFromFactoryPreset_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QVariantMap>("entry");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<std::optional<QVariantMap>>("settings");
    QTest::addColumn<std::optional<QVariantMap>>("defaultSettings");
    QTest::addColumn<std::optional<QString>>("addlArguments");

    const std::optional<QVariantMap> factory = kFactorySettings;
    const std::optional<QString> addl = QStringLiteral("opt=1");

    // The first protocol of fakeA gives {device 1}; the entry's protocol "second" gives
    // {device 0, usbDeviceName usb:}; the factory settings are laid beneath, the preferred value wins.
    QTest::newRow("new preset") << false << baseEntry() << "second"
                                << std::optional<Map>(Map {{"device", 0}, {"usbDeviceName", "usb:"}, {"erase", true}})
                                << factory << addl;

    // Only the factory settings differ: the user's values stay (device 0, ttyUSB3, erase false)
    // and the key that is new in the factory settings is added.
    Map factoryChanged = baseEntry();
    factoryChanged["defaultSettings"] = Map {{"device", 1}, {"newKey", "x"}};
    QTest::newRow("stored, only factory settings changed")
        << true << factoryChanged << "second"
        << std::optional<Map>(Map {{"device", 0}, {"usbDeviceName", "ttyUSB3"}, {"erase", false}, {"newKey", "x"}})
        << std::optional<Map>(Map {{"device", 1}, {"newKey", "x"}}) << addl;

    // A new protocol rebuilds the settings: fakeA's "first" gives {device 1}, the factory settings
    // add erase true, and the user's port is gone.
    Map protocolChanged = baseEntry();
    protocolChanged["protocol"] = "first";
    QTest::newRow("stored, protocol changed")
        << true << protocolChanged << "first" << std::optional<Map>(Map {{"device", 1}, {"erase", true}}) << factory
        << addl;

    // fakeB is expected to still list "second", so the protocol stands and the user's settings
    // come through untouched.
    Map helperKeepsProtocol = baseEntry();
    helperKeepsProtocol["helper"] = "fakeB";
    QTest::newRow("stored, helper changed, protocol still supported")
        << true << helperKeepsProtocol << "second" << std::optional<Map>(kUserSettings) << factory << addl;

    // fakeC with "third" rebuilds the settings as {device 2} over the factory settings.
    Map helperDropsProtocol = baseEntry();
    helperDropsProtocol["helper"] = "fakeC";
    helperDropsProtocol["protocol"] = "third";
    QTest::newRow("stored, helper changed, protocol not supported")
        << true << helperDropsProtocol << "third" << std::optional<Map>(Map {{"device", 2}, {"erase", true}}) << factory
        << addl;

    // Without factory settings and arguments both come out absent, the user's settings stay, and
    // the preset turns editable and not resettable.
    Map withoutFactory = baseEntry();
    withoutFactory.remove("defaultSettings");
    withoutFactory.remove("addlArguments");
    QTest::newRow("stored, entry without factory settings")
        << true << withoutFactory << "second" << std::optional<Map>(kUserSettings) << std::optional<Map>()
        << std::optional<QString>();

    // An unknown helper contributes no protocol settings, so a new preset gets just the factory
    // settings, yet its helper name is still stored.
    Map unknownHelper = baseEntry();
    unknownHelper["helper"] = "noSuchHelper";
    QTest::newRow("new preset, unknown helper")
        << false << unknownHelper << "second" << std::optional<Map>(kFactorySettings) << factory << addl;
}

void TestGPSPreset::updateFromFactoryPreset()
{
    QFETCH(bool, stored);
    QFETCH(QVariantMap, entry);
    QFETCH(QString, protocol);
    QFETCH(std::optional<QVariantMap>, settings);
    QFETCH(std::optional<QVariantMap>, defaultSettings);
    QFETCH(std::optional<QString>, addlArguments);

    // Stored rows begin from the user-edited preset, new rows from an empty inserted one.
    GPSPreset *preset = stored ? makeStored() : GPSPreset::insertInManagedObjectContext(m_context.get());
    // A fresh copy, so equal content must be found equal by value and not by shared objects.
    preset->updateFromFactoryPreset(afresh(entry));

    QCOMPARE(preset->name(), QStringLiteral("Logger"));
    QCOMPARE(preset->helperName(), std::optional<QString>(entry.value("helper").toString()));
    QCOMPARE(preset->protocol(), std::optional<QString>(protocol));
    QVERIFY2(sameMap(preset->settingsDictionary(), settings), qPrintable(describe(preset->settingsDictionary())));
    QVERIFY2(sameMap(preset->defaultSettingsDictionary(), defaultSettings),
        qPrintable(describe(preset->defaultSettingsDictionary())));
    QCOMPARE(preset->addlArguments(), addlArguments);
    // Resettable holds exactly when factory settings exist; editable is always the opposite.
    QCOMPARE(preset->isResettable(), defaultSettings.has_value());
    QCOMPARE(preset->isEditable(), !defaultSettings.has_value());
}

void TestGPSPreset::unchangedEntryRunsNothing()
{
    GPSPreset *preset = makeStored();
    QSignalSpy settings(preset, &GPSPreset::settingsChanged);
    QSignalSpy anyValue(preset, &ManagedObject::valueChanged);
    // Recorded before the update so the check below shows that it added no undo step.
    const int steps = m_context->undoManager()->count();

    // The same entry rebuilt anew must count as no change: the user's settings stay, and no signal
    // or undo step follows.
    preset->updateFromFactoryPreset(afresh(baseEntry()));

    QVERIFY(sameMap(preset->settingsDictionary(), kUserSettings));
    QCOMPARE(settings.count(), 0);
    QCOMPARE(anyValue.count(), 0);
    QCOMPARE(m_context->undoManager()->count(), steps);
}

void TestGPSPreset::clearingHelperClearsEverything()
{
    GPSPreset *preset = makeStored();
    // Clearing the helper empties everything derived from it, the user's settings included.
    preset->setHelperName(std::nullopt);
    QCOMPARE(preset->protocol(), std::nullopt);
    QCOMPARE(preset->addlArguments(), std::nullopt);
    QVERIFY(!preset->defaultSettingsDictionary());
    QVERIFY(!preset->settingsDictionary());
    QVERIFY(!preset->supportedProtocols());
    QVERIFY(!preset->properties());
}

void TestGPSPreset::sameHelperNameDoesNothing()
{
    GPSPreset *preset = makeStored();
    // A protocol fakeA does not list, set on purpose to show that the next call leaves it alone.
    preset->setProtocol(QStringLiteral("notOfThisHelper"));
    preset->setSettingsDictionary(kUserSettings);
    // The name equals the current one, so no protocol or settings rule runs.
    preset->setHelperName(QStringLiteral("fakeA"));
    QCOMPARE(preset->protocol(), std::optional<QString>(QStringLiteral("notOfThisHelper")));
    QVERIFY(sameMap(preset->settingsDictionary(), kUserSettings));

    // An empty list of protocols leaves the protocol absent.
    preset->setHelperName(QStringLiteral("fakeEmpty"));
    // fakeEmpty lists no protocols: the protocol is absent, while the list is present and empty,
    // not absent.
    QCOMPARE(preset->protocol(), std::nullopt);
    QCOMPARE(preset->supportedProtocols(), std::optional<QStringList>(QStringList()));
}

void TestGPSPreset::comparisonIsStrict()
{
    GPSPreset *preset = makeStored();
    QSignalSpy changed(preset, &GPSPreset::defaultSettingsChanged);

    // The factory settings read afresh are no change; 1 in place of true is one.
    preset->setDefaultSettingsDictionary(afresh(kFactorySettings));
    QCOMPARE(changed.count(), 0);
    // 1 in place of true counts as a change, and the stored value keeps its Int kind rather than
    // being turned back into a bool.
    preset->setDefaultSettingsDictionary(Map {{"device", 1}, {"erase", 1}});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(preset->defaultSettingsDictionary()->value("erase").typeId(), QMetaType::Int);

    // An empty dictionary is not an absent one.
    preset->setSettingsDictionary(std::nullopt);
    // Spy made after the clearing, so it counts only the empty-map set.
    QSignalSpy settings(preset, &GPSPreset::settingsChanged);
    preset->setSettingsDictionary(Map {});
    QCOMPARE(settings.count(), 1);
    QVERIFY(preset->settingsDictionary().has_value());

    // A caller that changes its own dictionary afterwards does not change the preset.
    Map own {{"device", 1}};
    preset->setSettingsDictionary(own);
    // QVariantMap copies on write, so the insert changes only the caller's map and the preset
    // keeps {device 1}.
    own.insert("outPath", "/tmp/x.gpx");
    QVERIFY(!preset->settingsDictionary()->contains("outPath"));
}

void TestGPSPreset::derivedValues()
{
    GPSPreset *preset = GPSPreset::insertInManagedObjectContext(m_context.get());
    // A new preset reads sortIndexValue 0 even though it has no sort index set.
    QCOMPARE(preset->sortIndexValue(), 0);
    QVERIFY(!preset->supportedProtocols());
    QSignalSpy protocols(preset, &GPSPreset::supportedProtocolsChanged);
    QSignalSpy properties(preset, &GPSPreset::propertiesChanged);
    QSignalSpy editable(preset, &GPSPreset::isEditableChanged);

    preset->setHelperName(QStringLiteral("fakeA"));
    // fakeA lists "first" then "second"; the properties first come out as {vendorID 1111}.
    QCOMPARE(preset->supportedProtocolList(), (QStringList {"first", "second"}));
    QVERIFY(sameMap(preset->properties(), Map {{"vendorID", 1111}}));
    // At least one signal, as the rule may emit more than once while it sets the helper.
    QVERIFY(protocols.count() >= 1);
    const int propertiesAfterHelper = properties.count();
    QVERIFY(propertiesAfterHelper >= 1);
    // Changing the protocol alone emits exactly one more properties signal, and the properties
    // become those of "second".
    preset->setProtocol(QStringLiteral("second"));
    QCOMPARE(properties.count(), propertiesAfterHelper + 1);
    QVERIFY(sameMap(preset->properties(), Map {{"vendorID", 2222}, {"productID", 7}}));

    preset->setDefaultSettingsDictionary(kFactorySettings);
    // Gaining factory settings flips isEditable once and makes the preset resettable.
    QCOMPARE(editable.count(), 1);
    QVERIFY(preset->isResettable());
    // isResettable can also be read through the QObject property system.
    QCOMPARE(preset->property("isResettable").toBool(), true);
}

void TestGPSPreset::cloneMakesUserPreset()
{
    GPSPreset *original = makeStored();
    original->setNotes(QStringLiteral("Some notes"));
    original->setSortIndexValue(4);
    // Recorded before the clone so the single undo step it adds can be counted.
    const int steps = m_context->undoManager()->count();

    // Copies name, helper, protocol, settings and arguments; drops the factory settings, notes and
    // sort index, and gets a new GUID of uppercase hex in 8-4-4-4-12 groups.
    GPSPreset *copy = original->clone();
    QVERIFY(copy);
    QCOMPARE(copy->name(), original->name());
    QCOMPARE(copy->helperName(), original->helperName());
    QCOMPARE(copy->protocol(), original->protocol());
    QVERIFY(sameMap(copy->settingsDictionary(), kUserSettings));
    QCOMPARE(copy->addlArguments(), std::optional<QString>(QStringLiteral("opt=1")));
    QVERIFY(!copy->defaultSettingsDictionary());
    QVERIFY(copy->isEditable());
    QCOMPARE(copy->notes(), std::nullopt);
    QCOMPARE(copy->sortIndex(), std::nullopt);
    QCOMPARE(copy->sortIndexValue(), 0);
    QVERIFY(copy->guid() != original->guid());
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                .match(copy->guid())
                .hasMatch());

    // One undo step takes the copy away again.
    QCOMPARE(m_context->undoManager()->count(), steps + 1);
    const QString copyGuid = copy->guid();
    // Undo takes the copy out of the context, so its GUID no longer finds it, and the original's
    // settings stay as they were.
    m_context->undoManager()->undo();
    QVERIFY(!GPSPreset::presetWithGUID(copyGuid, m_context.get()));
    QVERIFY(sameMap(original->settingsDictionary(), kUserSettings));
    // Redo brings back the same object, found again by its GUID.
    m_context->undoManager()->redo();
    QCOMPARE(GPSPreset::presetWithGUID(copyGuid, m_context.get()), copy);
}

void TestGPSPreset::resetAndNotes()
{
    GPSPreset *preset = GPSPreset::insertInManagedObjectContext(m_context.get());
    preset->updateFromFactoryPreset(baseEntry());
    // Reset sets the settings to the factory settings alone, dropping the {device 0, usb:} that
    // protocol "second" laid over them.
    preset->reset();
    QVERIFY(sameMap(preset->settingsDictionary(), kFactorySettings));

    // A clone has no factory settings, so reset below leaves the user's settings in place.
    GPSPreset *user = preset->clone();
    user->setSettingsDictionary(kUserSettings);
    user->reset();
    QVERIFY(sameMap(user->settingsDictionary(), kUserSettings));

    NotesTable notesTable;
    // The translator is installed for the whole process and removed before it goes out of scope.
    QCoreApplication::installTranslator(&notesTable);
    preset->setNotes(QStringLiteral("Kept"));
    // The preset's GUID is not in the table, so the empty answer keeps the notes already set.
    preset->updateNotes();
    QCOMPARE(preset->notes(), std::optional<QString>(QStringLiteral("Kept")));
    preset->setGuid(QStringLiteral("11111111-2222-3333-4444-555555555555"));
    // With the GUID the table knows, the notes are replaced by its text.
    preset->updateNotes();
    QCOMPARE(preset->notes(), std::optional<QString>(QStringLiteral("Hold the button for three seconds.")));
    QCoreApplication::removeTranslator(&notesTable);
}

void TestGPSPreset::presetWithGUID()
{
    GPSPreset *preset = makeStored();
    // Lookup matches the GUID exactly: lower case, empty or absent GUIDs and a null context all
    // give nullptr.
    QCOMPARE(GPSPreset::presetWithGUID(preset->guid(), m_context.get()), preset);
    QCOMPARE(GPSPreset::presetWithGUID(preset->guid().toLower(), m_context.get()), nullptr);
    QCOMPARE(GPSPreset::presetWithGUID(QString(), m_context.get()), nullptr);
    QCOMPARE(GPSPreset::presetWithGUID(std::nullopt, m_context.get()), nullptr);
    QCOMPARE(GPSPreset::presetWithGUID(preset->guid(), nullptr), nullptr);
    // The preset's default fetch request sorts by sortIndex.
    QCOMPARE(qmr_fetchRequestForEntityInManagedObjectContext<GPSPreset>(m_context.get()).sortDescriptors,
        (QList<SortDescriptor> {SortDescriptor::sortDescriptorWithKey(QStringLiteral("sortIndex"))}));
}

void TestGPSPreset::undoRestoresWithoutRules()
{
    GPSPreset *preset = makeStored();
    QUndoStack *undo = m_context->undoManager();
    const int steps = undo->count();

    // One action: the protocol, and what its rule did to factory settings, arguments and settings.
    preset->setProtocol(QStringLiteral("first"));
    QCOMPARE(undo->count(), steps + 1);
    // Switching to "first" set settings to {device 1} and dropped the factory settings.
    QVERIFY(sameMap(preset->settingsDictionary(), Map {{"device", 1}}));
    QVERIFY(!preset->defaultSettingsDictionary());

    // Spy made after the change, so it counts only what undo emits.
    QSignalSpy protocolSignals(preset, &GPSPreset::protocolChanged);
    // Undo restores the protocol, settings, factory settings and arguments in one step, with a
    // single protocol signal.
    undo->undo();
    QCOMPARE(protocolSignals.count(), 1);
    QCOMPARE(preset->protocol(), std::optional<QString>(QStringLiteral("second")));
    QVERIFY2(sameMap(preset->settingsDictionary(), kUserSettings), qPrintable(describe(preset->settingsDictionary())));
    QVERIFY(sameMap(preset->defaultSettingsDictionary(), kFactorySettings));
    QCOMPARE(preset->addlArguments(), std::optional<QString>(QStringLiteral("opt=1")));

    // Redo puts back what the rule produced and adds no new undo step.
    undo->redo();
    QCOMPARE(preset->protocol(), std::optional<QString>(QStringLiteral("first")));
    QVERIFY(sameMap(preset->settingsDictionary(), Map {{"device", 1}}));
    QCOMPARE(preset->addlArguments(), std::nullopt);
    QCOMPARE(undo->count(), steps + 1);
}

QTEST_MAIN(TestGPSPreset)
#include "tst_gpspreset.moc"
