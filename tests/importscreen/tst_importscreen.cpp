/*
 * Drives the import screen inside a real main window and checks what it shows, enables and stores.
 * Each test builds presets in a store kept in a temporary directory, opens the screen on the
 * Import tab, picks a preset, and then changes the fake device lists. It posts a notification from
 * the matching observer object so that the screen reads those lists again. init gives every test a
 * fresh store, fresh defaults and fresh device lists. cleanup destroys the window before the
 * preset manager, because the screen reads the manager's context. Save panels and sheets are
 * captured by recorders, and the tests call their completions by hand; error alerts go to a
 * presenter that the test installs for the duration.
 */
#include "convertscreen/ScreenTestSupport.h"

#include "app/TRVContentViewController.h"
#include "app/TRVConvertViewController.h"
#include "app/TRVImportViewController.h"
#include "app/TRVMainViewController.h"
#include "app/TRVMainWindowController.h"
#include "app/TRVTabViewController.h"
#include "app/sheets/TRVImportSheetViewController.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSHelperRegistration.h"
#include "engine/GPSRunSettings.h"
#include "platform/ErrorPresenter.h"
#include "platform/ManagedObjectContext.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "presets/GPSDevicePresetsWindowController.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"
#include "utilities/NSUserDefaultsTrelvane.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QUndoStack>

namespace {

using Map = QVariantMap;

// The service type of the wifi protocol. Choosing a Wi-Fi preset is expected to pass it to
// setServiceName, and every fake NetService in these tests is made with it.
const QString kService = QStringLiteral("_trelvanetest._tcp");

// A download helper whose protocols carry the properties the screen reads:
//   usb-vp: vendor 4660 and product 22136; usb-v: vendor 4660 only; serial: none; wifi: a service type.
const GPSHelperClass &fakeHelperClass()
{
    // Built once by an immediately invoked lambda, so every call returns the same object,
    // including the call made for registration. The inner lambdas capture nothing: they reach the
    // function-local static map directly, and that map lives for the whole process.
    static const GPSHelperClass helperClass = [] {
        // Static so that the capture-less lambdas below can read it after this initializer has
        // returned. A protocol mapped to an empty map, such as serial, still exists; only a name
        // missing from the map has no properties.
        static const QMap<QString, Map> properties {
            {QStringLiteral("usb-vp"), Map {{"vendorID", 4660}, {"productID", 22136}}},
            {QStringLiteral("usb-v"), Map {{"vendorID", 4660}}},
            {QStringLiteral("serial"), Map {}},
            {QStringLiteral("wifi"), Map {{"service", kService}}},
        };
        GPSHelperClass c;
        c.className = QStringLiteral("FakeLoggerHelper");
        c.contract = GPSHelperContract::Download;
        // QMap keys come back sorted, so the list is serial, usb-v, usb-vp, wifi, whatever the
        // order of the initializer.
        c.supportedProtocols = [] { return QStringList(properties.keys()); };
        // Every protocol prefers device 0, whatever its name.
        c.preferredSettingsForProtocol = [](const QString &) -> std::optional<Map> { return Map {{"device", 0}}; };
        // Unknown names give nullopt, which is distinct from the empty map that serial returns.
        c.propertiesForProtocol = [](const QString &name) -> std::optional<Map> {
            if (!properties.contains(name))
                return std::nullopt;
            return properties.value(name);
        };
        // creditLine and creditWhileTheTabIsHidden compare the main view's credit with this exact
        // text.
        c.creditString = [] { return QStringLiteral("Fake tool credit"); };
        return c;
    }();
    return helperClass;
}

// Device lists the test controls, posted as the observers post theirs.
struct FakeDevices
{
    // The three ints are used only for their addresses. Each one is the sender identity of one
    // observer, so a post from one address is told apart from a post from another.
    int serialObject = 0;
    int usbObject = 0;
    int bonjourObject = 0;
    // Serial entries carry ttyDevice, an optional name, and an optional locationID.
    QList<Map> serial;
    // USB entries carry the keys vendor and product. These differ from the vendorID and productID
    // keys in the helper's properties.
    QList<Map> usb;
    QList<NetServicePtr> services;
    // Records every service type the screen asks to browse, in order, so a test can read the
    // latest request with last().
    QList<std::optional<QString>> serviceNames;
    bool discoveryAvailable = true;

    // The lambdas capture this, so the screen always reads the current lists rather than a copy.
    // The object must stay at one address while a screen lives. The member m_devices does, because
    // init assigns a new value in place instead of replacing the object.
    TRVImportDeviceSources sources()
    {
        TRVImportDeviceSources s;
        s.serialObserver = &serialObject;
        s.usbObserver = &usbObject;
        s.bonjourObserver = &bonjourObject;
        s.serialDevices = [this] { return serial; };
        s.usbDevices = [this] { return usb; };
        s.netServices = [this] { return services; };
        s.setServiceName = [this](const std::optional<QString> &type) { serviceNames.append(type); };
        s.discoveryAvailable = [this] { return discoveryAvailable; };
        return s;
    }
    // Posts "changed" with the given object as sender. The screen is expected to reread only the
    // list whose observer address matches.
    void post(const void *object) { NotificationCenter::defaultCenter().post(QStringLiteral("changed"), object); }
};

// Collects the sourceDeviceName of each entry in order. An entry without that key contributes an
// empty string.
QStringList sourceNames(const QList<Map> &entries)
{
    QStringList names;
    for (const Map &entry : entries)
        names.append(entry.value("sourceDeviceName").toString());
    return names;
}

} // namespace

// QTest runs each private slot as a test, in declaration order, calling init before and cleanup
// after each one. A slot with a _data companion runs once for each row that companion adds.
class TestImportScreen : public QObject
{
    Q_OBJECT

private:
    // Kept for the whole run, because initTestCase points XDG_CONFIG_HOME at it once.
    QTemporaryDir m_config;
    // Replaced in every init, so presets made by one test never reach the next.
    std::unique_ptr<QTemporaryDir> m_store;
    std::unique_ptr<GPSPresetManager> m_manager;
    std::unique_ptr<UserDefaults> m_defaults;
    FakeDevices m_devices;
    std::unique_ptr<TRVMainWindowController> m_window;
    // Owned by m_window. This raw pointer is cleared in cleanup, once the window that deleted the
    // screen is gone.
    TRVImportViewController *m_screen = nullptr;

    ManagedObjectContext *context() const { return m_manager->managedObjectContext(); }

    // Inserts a preset into the current store. If factory settings are given, they are set before
    // the user settings.
    GPSPreset *makePreset(const QString &name, const QString &helper, const QString &protocol,
        const std::optional<Map> &settings, const std::optional<Map> &factory = std::nullopt)
    {
        GPSPreset *preset = GPSPreset::insertInManagedObjectContext(context());
        preset->setName(name);
        preset->setHelperName(helper);
        preset->setProtocol(protocol);
        // Sort indices start at -100 and rise with each call. The test's presets therefore sort
        // ahead of any with higher indices, in the order they were made.
        // loadRestoresTheRememberedChoices relies on this when it expects the first preset made to
        // head the list.
        preset->setSortIndexValue(-100 + static_cast<qint64>(m_made++));
        // Only presets given factory settings go back to them on reset;
        // resetReturnsToFactoryValues checks both kinds.
        if (factory)
            preset->setDefaultSettingsDictionary(factory);
        preset->setSettingsDictionary(settings);
        return preset;
    }
    // Feeds the sort indices; init sets it back to zero.
    int m_made = 0;

    // Builds a fresh screen on the current store, defaults and fake devices, puts it on the Import
    // tab, and waits for the window to be exposed. Tests that check isVisible depend on that wait.
    void openScreen()
    {
        // Destroying the earlier window also deletes its screen. Reopening therefore reads the
        // remembered choices from the defaults afresh, which loadRestoresTheRememberedChoices and
        // importOverWiFiAndCancelledPanel depend on.
        m_window.reset();
        TRVImportViewController::Dependencies dependencies;
        dependencies.context = context();
        dependencies.defaults = m_defaults.get();
        dependencies.deviceSources = m_devices.sources();
        m_screen = new TRVImportViewController(nullptr, dependencies);
        m_window = std::make_unique<TRVMainWindowController>(m_screen, new TRVContentViewController);
        m_window->tabViewController()->selectTabViewItemWithIdentifier(TRVImportTabIdentifier);
        m_window->show();
        // A generous timeout, since slow display servers may take long to map the first window.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get(), 120000));
    }

    // Selects through the screen's setter rather than by driving the pop-up.
    void choose(GPSPreset *preset) { m_screen->setSelectedPreset(preset); }

private Q_SLOTS:
    // The config home must be set before anything creates settings, so that the defaults written
    // by these tests land in the temporary directory.
    void initTestCase()
    {
        qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
        registerGPSHelpers();
        // The fake is registered under "fakeLogger", the name every makePreset call uses. The real
        // helpers are registered first, so presets naming gpsbabel, iTrackU or iGotU resolve too.
        GPSHelperManager::registerHelperClass(fakeHelperClass(), QStringLiteral("fakeLogger"));
    }

    void init()
    {
        m_store = std::make_unique<QTemporaryDir>();
        m_manager = std::make_unique<GPSPresetManager>(m_store->path());
        // Registering the factory defaults gives each key a value that is not persistent.
        // resetReturnsToFactoryValues and wifiImportWithoutServicesDoesNotRun tell stored values
        // from these through persistentObjectForKey.
        m_defaults = std::make_unique<UserDefaults>();
        m_defaults->registerDefaults(factoryDefaults());
        // Assignment keeps the object's address, which the lambdas from sources() hold.
        m_devices = FakeDevices();
        m_made = 0;
    }

    // The window goes first, while the manager whose context the screen reads still exists. The
    // store and defaults stay until the next init replaces them.
    void cleanup()
    {
        m_window.reset();
        m_screen = nullptr;
        m_manager.reset();
    }

    // Covers three cases: nothing remembered, a remembered preset with its data type and output
    // format, and a remembered GUID that matches no preset.
    void loadRestoresTheRememberedChoices()
    {
        GPSPreset *first = makePreset("First", "fakeLogger", "serial", Map {{"device", 1}});
        GPSPreset *second = makePreset("Second", "fakeLogger", "serial", Map {{"device", 1}});
        Q_UNUSED(first)
        // Nothing remembered: the list starts on its first preset.
        openScreen();
        QCOMPARE(m_screen->presets().first().data(), first);
        QCOMPARE(m_screen->selectedPreset(), first);
        // With nothing stored, the data type equals the registered factory default.
        QCOMPARE(
            m_screen->selectedDataType(), quint64(factoryDefaults().value(gpsImportSelectedDataType).toULongLong()));

        // The setters take the value first and the key second.
        m_defaults->setObject(second->guid(), gpsImportSelectedPreset);
        m_defaults->setInteger(1, gpsImportSelectedDataType);
        m_defaults->setInteger(2, gpsImportSelectedOutputFormat);
        openScreen();
        QCOMPARE(m_screen->selectedPreset(), second);
        QCOMPARE(m_screen->presetPopUpButton()->currentText(), QStringLiteral("Second"));
        QCOMPARE(m_screen->selectedDataType(), quint64(1));
        QCOMPARE(m_screen->selectedOutputFormat(), quint64(2));

        // No preset has this GUID, so the screen falls back to the head of the list.
        m_defaults->setObject(QStringLiteral("NO-SUCH-GUID"), gpsImportSelectedPreset);
        openScreen();
        QCOMPARE(m_screen->selectedPreset(), first);
    }

    void portKindAndNameFollowThePreset()
    {
        // The settings hold a name for each of the three kinds. As the checks below show, device 0
        // reads usbDeviceName, 1 reads serialDeviceName, and 2 reads wifiDeviceName with Wi-Fi on.
        GPSPreset *stored = makePreset("Stored", "fakeLogger", "usb-v",
            Map {{"device", 1}, {"erase", true}, {"usbDeviceName", "usb:"}, {"serialDeviceName", "ttyS0"},
                {"wifiDeviceName", "Logger"}});
        GPSPreset *bare = makePreset("Bare", "fakeLogger", "usb-v", std::nullopt);
        // A stored value beyond 32 bits is read whole, as the helpers read it: it names no kind.
        GPSPreset *wide = makePreset("Wide", "fakeLogger", "usb-v", Map {{"device", qlonglong(4294967298)}});
        openScreen();
        // Kept to its low 32 bits, this value would be 2, the Wi-Fi kind. useWiFi staying false,
        // and the exact 64-bit value coming back, show that the value is used whole.
        choose(wide);
        QCOMPARE(m_screen->selectedPort(), qint64(4294967298));
        QVERIFY(!m_screen->useWiFi());
        // A kind that names no port lists no entries.
        QVERIFY(m_screen->ttyEntries().isEmpty());
        choose(stored);
        QCOMPARE(m_screen->selectedPort(), qint64(1));
        QVERIFY(m_screen->erase());
        QCOMPARE(m_screen->portName(), std::optional<QString>("ttyS0"));
        // The three kinds keep separate names.
        m_screen->setSelectedPort(0);
        QCOMPARE(m_screen->portName(), std::optional<QString>("usb:"));
        m_screen->setSelectedPort(2);
        QVERIFY(m_screen->useWiFi());
        QCOMPARE(m_screen->portName(), std::optional<QString>("Logger"));
        // 7 is outside the three kinds, so there is neither a name nor entries.
        m_screen->setSelectedPort(7);
        QCOMPARE(m_screen->portName(), std::nullopt);
        QVERIFY(m_screen->ttyEntries().isEmpty());
        // Settings without "device": USB, erase off, no port name.
        choose(bare);
        QCOMPARE(m_screen->selectedPort(), qint64(0));
        QVERIFY(!m_screen->erase());
        QCOMPARE(m_screen->portName(), std::nullopt);
        // Kind 0 is USB, and no USB device is attached, so Import stays off.
        QVERIFY(!m_screen->importButton()->isEnabled());
    }

    void portListsByKind()
    {
        // ttyS0 has no locationID and ttyUSB0 has one. The checks below show the serial ports
        // split on that key between the USB and serial kinds.
        m_devices.serial = {Map {{"ttyDevice", "ttyS0"}, {"name", "Built-in port"}},
            Map {{"ttyDevice", "ttyUSB0"}, {"name", "Adapter"}, {"locationID", "1-2"}}};
        GPSPreset *usb = makePreset("USB", "fakeLogger", "usb-v", Map {{"device", 0}});
        GPSPreset *plain = makePreset("Plain", "fakeLogger", "serial", Map {{"device", 0}});
        openScreen();
        choose(usb);
        // usb-v has a vendor number, so a "usb:" entry leads, followed by the ports that have a
        // locationID. The second entry keeps its descriptive name.
        QCOMPARE(sourceNames(m_screen->ttyEntries()), (QStringList {"usb:", "ttyUSB0"}));
        QCOMPARE(m_screen->ttyEntries().at(1).value("name").toString(), QStringLiteral("Adapter"));
        // No vendor number: only the ports that sit on a USB device.
        choose(plain);
        QCOMPARE(sourceNames(m_screen->ttyEntries()), QStringList {"ttyUSB0"});
        // The serial kind lists only the port without a locationID, and the tty pop-up holds
        // exactly that entry.
        m_screen->setSelectedPort(1);
        QCOMPARE(sourceNames(m_screen->ttyEntries()), QStringList {"ttyS0"});
        QCOMPARE(m_screen->ttyPopUpButton()->count(), 1);
    }

    // Each row names a protocol, the USB devices attached after the screen opens, and whether
    // Import should then be enabled. One matching device among others is enough, as the first row
    // shows by putting a mismatch first.
    void importButtonFollowsTheDevices_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QList<Map>>("attached");
        QTest::addColumn<bool>("enabled");
        const Map matching {{"vendor", 4660}, {"product", 22136}};
        const Map otherProduct {{"vendor", 4660}, {"product", 1}};
        const Map otherVendor {{"vendor", 1}, {"product", 22136}};
        QTest::newRow("vendor and product match") << "usb-vp" << QList<Map> {otherVendor, matching} << true;
        QTest::newRow("product differs") << "usb-vp" << QList<Map> {otherProduct} << false;
        QTest::newRow("vendor alone suffices") << "usb-v" << QList<Map> {otherProduct} << true;
        QTest::newRow("vendor differs") << "usb-v" << QList<Map> {otherVendor} << false;
        QTest::newRow("nothing attached") << "usb-v" << QList<Map> {} << false;
    }

    // Import starts off with no USB device attached. It then follows the posted list, and clearing
    // the list turns it off again.
    void importButtonFollowsTheDevices()
    {
        QFETCH(QString, protocol);
        QFETCH(QList<Map>, attached);
        QFETCH(bool, enabled);
        GPSPreset *preset = makePreset("USB", "fakeLogger", protocol, Map {{"device", 0}, {"usbDeviceName", "usb:"}});
        openScreen();
        choose(preset);
        QVERIFY(!m_screen->importButton()->isEnabled());
        m_devices.usb = attached;
        // The post comes from usbObject's address, so the screen rereads the USB list.
        m_devices.post(&m_devices.usbObject);
        QCOMPARE(m_screen->importButton()->isEnabled(), enabled);
        // Detaching is followed at once.
        m_devices.usb.clear();
        m_devices.post(&m_devices.usbObject);
        QVERIFY(!m_screen->importButton()->isEnabled());
    }

    // The preset expects ttyS3. Import is enabled only while that port is attached, and the pop-up
    // then selects it as its first entry.
    void serialPortComesAndGoes()
    {
        GPSPreset *preset
            = makePreset("Serial", "fakeLogger", "serial", Map {{"device", 1}, {"serialDeviceName", "ttyS3"}});
        openScreen();
        choose(preset);
        QVERIFY(!m_screen->importButton()->isEnabled());
        m_devices.serial = {Map {{"ttyDevice", "ttyS3"}}};
        m_devices.post(&m_devices.serialObject);
        QVERIFY(m_screen->importButton()->isEnabled());
        QCOMPARE(m_screen->ttyPopUpButton()->currentIndex(), 0);
        m_devices.serial.clear();
        m_devices.post(&m_devices.serialObject);
        QVERIFY(!m_screen->importButton()->isEnabled());
        // Notifications of other senders are not the screen's.
        m_devices.serial = {Map {{"ttyDevice", "ttyS3"}}};
        // A local int has an address that differs from all three observers.
        int stranger = 0;
        // The serial list already holds ttyS3, so a reread would enable Import. Import staying off
        // proves that the stranger's post was ignored.
        m_devices.post(&stranger);
        QVERIFY(!m_screen->importButton()->isEnabled());
    }

    void wifiServices()
    {
        // Each service carries the wifi protocol's type in the local domain, so it matches what
        // the screen browses for.
        auto service = [](const QString &name) { return std::make_shared<NetService>(name, kService, "local."); };
        const NetServicePtr zulu = service("Zulu");
        const NetServicePtr alpha = service("Alpha");
        GPSPreset *preset = makePreset("Wi-Fi", "fakeLogger", "wifi", Map {{"device", 2}, {"wifiDeviceName", "Zulu"}});
        openScreen();
        choose(preset);
        QVERIFY(m_screen->useWiFi());
        // Choosing a Wi-Fi preset asks the browser for the wifi protocol's service type.
        QCOMPARE(m_devices.serviceNames.last(), std::optional<QString>(kService));
        QVERIFY(!m_screen->importButton()->isEnabled());

        m_devices.services = {zulu, alpha};
        m_devices.post(&m_devices.bonjourObject);
        // The services are posted as Zulu then Alpha but listed by name, so Alpha comes first.
        QCOMPARE(m_screen->netServices(), (QList<NetServicePtr> {alpha, zulu}));
        // The remembered service is chosen again by its name.
        QCOMPARE(m_screen->selectedNetServiceIndex(), 1);
        QVERIFY(m_screen->importButton()->isEnabled());
        // The Wi-Fi kind shows the service pop-up and hides the tty pop-up.
        QVERIFY(m_screen->netServicePopUpButton()->isVisible());
        QVERIFY(!m_screen->ttyPopUpButton()->isVisible());

        m_devices.services.clear();
        m_devices.post(&m_devices.bonjourObject);
        QVERIFY(!m_screen->importButton()->isEnabled());
    }

    // Follows a full import: the preset and the choices are written when Import is pressed, the
    // save panel opens afterwards, and the sheet receives the run settings built from the preset
    // plus the panel's answer.
    void importHandsTheRunToTheSheet()
    {
        PanelRecorder panels;
        SheetRecorder sheets;
        GPSPreset *preset = makePreset("Logger", "fakeLogger", "serial",
            Map {{"device", 0}, {"usbDeviceName", "usb:"}, {"serialDeviceName", "ttyOld"}, {"custom", "kept"}});
        preset->setAddlArguments(QStringLiteral("-x"));
        m_devices.serial = {Map {{"ttyDevice", "ttyS1"}}};
        // The remembered output directory is offered to the panel.
        m_defaults->setObject(QStringLiteral("/somewhere"), gpsImportOutputDirectory);
        openScreen();
        choose(preset);
        // Switches to the serial kind with ttyS1, which is attached, so Import is enabled.
        m_screen->setSelectedPort(1);
        m_screen->setPortName(QStringLiteral("ttyS1"));
        m_screen->setErase(true);
        m_screen->setSelectedDataType(5);
        m_screen->setSelectedOutputFormat(1);
        QVERIFY(m_screen->importButton()->isEnabled());
        // convert writes synchronously; the checks below run before any event is processed.
        m_screen->convert();

        // Stored at once: the preset's settings and the choices.
        const Map stored = preset->settingsDictionary().value_or(Map());
        // device changes to 1 and the serial name changes to ttyS1, while the USB name and the
        // unknown key stay as they were.
        QCOMPARE(stored.value("device").toInt(), 1);
        QCOMPARE(stored.value("erase"), QVariant(true));
        QCOMPARE(stored.value("serialDeviceName").toString(), QStringLiteral("ttyS1"));
        QCOMPARE(stored.value("usbDeviceName").toString(), QStringLiteral("usb:"));
        QCOMPARE(stored.value("custom").toString(), QStringLiteral("kept"));
        QCOMPARE(m_defaults->stringForKey(gpsImportSelectedPreset), std::optional<QString>(preset->guid()));
        QCOMPARE(m_defaults->integerForKey(gpsImportSelectedDataType), 5);
        QCOMPARE(m_defaults->integerForKey(gpsImportSelectedOutputFormat), 1);

        // The panel opens on the next turn.
        QVERIFY(panels.savePanels.empty());
        QTRY_COMPARE(panels.savePanels.size(), size_t(1));
        const FilePanel::SavePanelOptions &options = panels.savePanels[0].options;
        // Output format 1 offers nmea and log. The suggested name is a UTC timestamp ending in
        // +0000, followed by the first type's extension.
        QCOMPARE(options.allowedFileTypes, (QStringList {"nmea", "log"}));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000\\.nmea$"))
                    .match(options.nameFieldStringValue)
                    .hasMatch());
        QCOMPARE(options.directory, std::optional<QString>("/somewhere"));

        // Answering OK with a file stores that file's directory as the next output directory.
        panels.savePanels[0].completion(FilePanel::kResponseOK, QUrl::fromLocalFile("/tmp/out/log.nmea"));
        QCOMPARE(m_defaults->stringForKey(gpsImportOutputDirectory), std::optional<QString>("/tmp/out"));
        QTRY_COMPARE(sheets.sheets.size(), size_t(1));
        auto *page = sheets.page<TRVImportSheetViewController>();
        QVERIFY(page);
        QCOMPARE(page->helperName(), QStringLiteral("fakeLogger"));
        QCOMPARE(page->protocol(), QStringLiteral("serial"));
        QCOMPARE(page->addlArguments(), std::optional<QString>("-x"));
        const Map run = page->settings();
        // The run holds the preset's settings, with custom included, plus the output format, the
        // data types and the output path. Data type 5 gives t and w here.
        QCOMPARE(run.value(GPSRunSettingsSerialDeviceNameKey).toString(), QStringLiteral("ttyS1"));
        QCOMPARE(run.value("custom").toString(), QStringLiteral("kept"));
        QCOMPARE(run.value(GPSRunSettingsOutFormatKey).toString(), QStringLiteral("nmea"));
        QCOMPARE(run.value(GPSRunSettingsDataTypesKey).toStringList(), (QStringList {"t", "w"}));
        QCOMPARE(run.value(GPSRunSettingsOutPathKey).toString(), QStringLiteral("/tmp/out/log.nmea"));
        // A serial run carries no Wi-Fi service key.
        QVERIFY(!run.contains(GPSRunSettingsWifiServiceKey));
        // The run's own keys never reach the preset.
        QVERIFY(!preset->settingsDictionary()->contains("outPath"));
    }

    // GPSBabel goes on, and reports success, without an erase option its driver does not take: the
    // Erase box is offered only where the installed GPSBabel's driver takes it, and says why not.
    void eraseOfferedWhereTheDriverTakesIt()
    {
        PanelRecorder panels;
        SheetRecorder sheets;
        GPSPreset *garmin = makePreset(
            "Garmin", "gpsbabel", "garmin", Map {{"device", 1}, {"erase", true}, {"serialDeviceName", "ttyS1"}});
        GPSPreset *holux = makePreset("Holux", "gpsbabel", "m241", Map {{"device", 1}, {"erase", true}});
        GPSPreset *script = makePreset("Script", "fakeLogger", "serial", Map {{"device", 1}, {"erase", true}});
        openScreen();
        // Found by object name, so the screen must keep the name eraseCheckBox on its box.
        auto *box = m_screen->findChild<QCheckBox *>(QStringLiteral("eraseCheckBox"));
        QVERIFY(box);
        choose(holux);
        // Holux's tool tip is taken as the box's ordinary tip; the later checks compare against
        // it.
        const QString ownTip = box->toolTip();
        choose(garmin);
        // Once the installed GPSBabel has answered.
        QTRY_VERIFY(!box->isEnabled());
        // Disabling also unchecks the box, and erase() reads false although the preset stored
        // true.
        QVERIFY(!box->isChecked());
        QVERIFY(!m_screen->erase());
        // The tool tip names the driver taken from the preset's protocol.
        QCOMPARE(box->toolTip(),
            QStringLiteral(
                "The installed GPSBabel cannot clear this logger: its driver garmin takes no erase option."));
        // The GPSBabel m241 preset and the fakeLogger preset both keep erase on, with the ordinary
        // tip.
        for (GPSPreset *erases : {holux, script}) {
            choose(erases);
            QVERIFY2(box->isEnabled(), qPrintable(erases->name()));
            QVERIFY(m_screen->erase());
            QVERIFY(box->isChecked());
            QCOMPARE(box->toolTip(), ownTip);
        }

        // A Garmin run does not ask GPSBabel to erase.
        choose(garmin);
        m_screen->convert();
        QTRY_COMPARE(panels.savePanels.size(), size_t(1));
        panels.savePanels[0].completion(FilePanel::kResponseOK, QUrl::fromLocalFile("/tmp/out/garmin.gpx"));
        QTRY_COMPARE(sheets.sheets.size(), size_t(1));
        auto *page = sheets.page<TRVImportSheetViewController>();
        QVERIFY(page);
        // The run asks for no erase, although the garmin preset stored erase true.
        QCOMPARE(page->settings().value(GPSRunSettingsEraseKey), QVariant(false));
    }

    // What would stop the run is told before the save panel: a logger tool missing from the bundle
    // (the staged bundle holds GPSBabel alone), a driver the installed GPSBabel lacks.
    void refusedBeforeTheSavePanel_data()
    {
        QTest::addColumn<QString>("helper");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("reason"); // a regular expression; empty: the panel opens
        // Helper and protocol names are those of the real helpers registered in initTestCase. The
        // expected messages assume their tools are absent from the running bundle.
        QTest::newRow("iTrackU scripts missing") << "iTrackU"
                                                 << "s"
                                                 << "^The logger tool \\S+ is missing: it is expected at /.+\\.$";
        QTest::newRow("igotu2gpx missing") << "iGotU"
                                           << "igotu"
                                           << "^The logger tool igotu2gpx is missing: it is expected at /.+\\.$";
        QTest::newRow("no such GPSBabel driver")
            << "gpsbabel"
            << "nosuchdriver"
            << "^The installed GPSBabel has no driver nosuchdriver for this logger\\.$";
        // An empty reason means the panel opens and no error is shown.
        QTest::newRow("GPSBabel driver") << "gpsbabel"
                                         << "m241" << QString();
    }
    void refusedBeforeTheSavePanel()
    {
        QFETCH(QString, helper);
        QFETCH(QString, protocol);
        QFETCH(QString, reason);
        QList<PlatformError> shown;
        // The presenter captures the local list by reference. It is cleared again before any
        // check, so that a failing check, which returns from the test early, cannot leave a
        // presenter pointing at a dead list.
        ErrorPresenter::setPresenter([&shown](const PlatformError &error) { shown.append(error); });
        PanelRecorder panels;
        GPSPreset *preset = makePreset("Logger", helper, protocol, Map {{"device", 1}, {"serialDeviceName", "ttyS1"}});
        openScreen();
        choose(preset);
        m_screen->convert();
        // Gives the deferred panel, or the refusal, a chance to happen.
        spinEventLoop();
        ErrorPresenter::setPresenter({});
        if (reason.isEmpty()) {
            QVERIFY(shown.isEmpty());
            QCOMPARE(panels.savePanels.size(), size_t(1));
            // Cancelling ends the attempt, so the next row starts with no panel pending.
            panels.savePanels[0].completion(FilePanel::kResponseCancel, QUrl());
            return;
        }
        QVERIFY(panels.savePanels.empty());
        QCOMPARE(shown.size(), 1);
        // The alert's title is fixed, and the specific cause is in the failure-reason entry of
        // userInfo.
        QCOMPARE(shown.first().localizedDescription, QStringLiteral("Failed to import GPS data"));
        const QString text = shown.first().userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString();
        QVERIFY2(QRegularExpression(reason).match(text).hasMatch(), qPrintable(text));
        // A later press is taken again.
        ErrorPresenter::setPresenter([&shown](const PlatformError &error) { shown.append(error); });
        // A second press after a refusal is refused again with its own alert, rather than being
        // swallowed.
        m_screen->convert();
        spinEventLoop();
        ErrorPresenter::setPresenter({});
        QCOMPARE(shown.size(), 2);
    }

    void importOverWiFiAndCancelledPanel()
    {
        PanelRecorder panels;
        SheetRecorder sheets;
        const NetServicePtr logger = std::make_shared<NetService>("Logger", kService, "local.");
        m_devices.services = {logger};
        GPSPreset *preset = makePreset("Wi-Fi", "fakeLogger", "wifi", Map {{"device", 2}});
        // With metric units on, the kml output format gains units=m.
        m_defaults->setBool(true, KMLUseMetricUnits);
        openScreen();
        choose(preset);
        // Output format 2 offers only kml, and data type 0 gives the single data type t.
        m_screen->setSelectedOutputFormat(2);
        m_screen->setSelectedDataType(0);
        // Choosing the service remembers its name as the port name.
        m_screen->netServicePopUpButton()->activated(0);
        QCOMPARE(m_screen->portName(), std::optional<QString>("Logger"));
        m_screen->convert();
        QTRY_COMPARE(panels.savePanels.size(), size_t(1));
        QCOMPARE(panels.savePanels[0].options.allowedFileTypes, QStringList {"kml"});
        QVERIFY(panels.savePanels[0].options.nameFieldStringValue.endsWith(".kml"));
        panels.savePanels[0].completion(FilePanel::kResponseOK, QUrl::fromLocalFile("/tmp/out/w.kml"));
        QTRY_COMPARE(sheets.sheets.size(), size_t(1));
        auto *page = sheets.page<TRVImportSheetViewController>();
        QVERIFY(page);
        const Map run = page->settings();
        const QVariant chosen = run.value(GPSRunSettingsWifiServiceKey);
        // The service travels as a NetServicePtr inside the QVariant. It is compared by pointer to
        // show that it is the very object posted.
        QVERIFY(chosen.canConvert<NetServicePtr>());
        QCOMPARE(chosen.value<NetServicePtr>().get(), logger.get());
        QCOMPARE(run.value(GPSRunSettingsWifiDeviceNameKey).toString(), QStringLiteral("Logger"));
        QCOMPARE(run.value(GPSRunSettingsOutFormatKey).toString(), QStringLiteral("kml,units=m"));
        QCOMPARE(run.value(GPSRunSettingsDataTypesKey).toStringList(), QStringList {"t"});
        // The run's service object is never written into the preset.
        QVERIFY(!preset->settingsDictionary()->contains("wifiService"));

        // A cancelled panel starts nothing, but what was chosen is kept for the next start.
        m_screen->setSelectedDataType(1);
        m_screen->convert();
        QTRY_COMPARE(panels.savePanels.size(), size_t(2));
        panels.savePanels[1].completion(FilePanel::kResponseCancel, QUrl());
        spinEventLoop();
        // Still the one sheet from the earlier run: a cancelled panel starts no run.
        QCOMPARE(sheets.sheets.size(), size_t(1));
        openScreen();
        QCOMPARE(m_screen->selectedPreset(), preset);
        QCOMPARE(m_screen->selectedDataType(), quint64(1));
        QCOMPARE(m_screen->selectedOutputFormat(), quint64(2));
    }

    // Import pressed again before its save panel has opened, or after the panel but before the sheet
    // has begun: one panel and one run, not two downloads from the same logger. A cancelled panel
    // and a begun sheet end the attempt; the next press starts afresh.
    void importPressedAgainStartsNoSecondRun()
    {
        PanelRecorder panels;
        SheetRecorder sheets;
        GPSPreset *preset
            = makePreset("Logger", "fakeLogger", "serial", Map {{"device", 1}, {"serialDeviceName", "ttyS1"}});
        m_devices.serial = {Map {{"ttyDevice", "ttyS1"}}};
        openScreen();
        choose(preset);
        QVERIFY(m_screen->importButton()->isEnabled());
        // Two clicks in a row, before the event loop has run, so the panel from the first has not
        // opened yet.
        QTest::mouseClick(m_screen->importButton(), Qt::LeftButton);
        QTest::mouseClick(m_screen->importButton(), Qt::LeftButton);
        QTRY_COMPARE(panels.savePanels.size(), size_t(1));
        // Even after the loop has run again, there is still just one panel.
        spinEventLoop();
        QCOMPARE(panels.savePanels.size(), size_t(1));

        panels.savePanels[0].completion(FilePanel::kResponseOK, QUrl::fromLocalFile("/tmp/out/a.gpx"));
        // A press between OK and the sheet beginning starts nothing new.
        m_screen->convert();
        QTRY_COMPARE(sheets.sheets.size(), size_t(1));
        spinEventLoop();
        QCOMPARE(panels.savePanels.size(), size_t(1));
        QCOMPARE(sheets.sheets.size(), size_t(1));

        // Once the sheet has begun, the attempt is over, and a press opens a new panel.
        m_screen->convert();
        QTRY_COMPARE(panels.savePanels.size(), size_t(2));
        panels.savePanels[1].completion(FilePanel::kResponseCancel, QUrl());
        // After a cancel, the next press opens a third panel; no new sheet appears because that
        // panel is never answered.
        m_screen->convert();
        QTRY_COMPARE(panels.savePanels.size(), size_t(3));
        spinEventLoop();
        QCOMPARE(sheets.sheets.size(), size_t(1));
    }

    // The preset uses device 1, the serial kind. Clearing the port name deletes serialDeviceName
    // from the stored settings rather than storing an empty value; device stays 1.
    void absentPortNameRemovesTheKey()
    {
        PanelRecorder panels;
        GPSPreset *preset
            = makePreset("Logger", "fakeLogger", "usb-v", Map {{"device", 1}, {"serialDeviceName", "ttyS9"}});
        openScreen();
        choose(preset);
        m_screen->setPortName(std::nullopt);
        m_screen->convert();
        QVERIFY(!preset->settingsDictionary()->contains("serialDeviceName"));
        QCOMPARE(preset->settingsDictionary()->value("device").toInt(), 1);
    }

    void resetReturnsToFactoryValues()
    {
        // The factory settings differ from the user settings in kind, erase, and the presence of a
        // serial name.
        GPSPreset *factory = makePreset("Factory", "fakeLogger", "usb-v",
            Map {{"device", 1}, {"serialDeviceName", "ttyS1"}}, Map {{"device", 2}, {"erase", true}});
        GPSPreset *copy = makePreset("Copy", "fakeLogger", "usb-v", Map {{"device", 1}, {"serialDeviceName", "ttyS1"}});
        openScreen();
        choose(factory);
        m_screen->setSelectedDataType(0);
        m_screen->setSelectedOutputFormat(2);
        // Reset copies the factory settings over the preset's settings. It returns the data type
        // and output format to their registered defaults, and it removes the stored value instead
        // of writing the default.
        m_screen->reset();
        QCOMPARE(factory->settingsDictionary(), std::optional<Map>(Map {{"device", 2}, {"erase", true}}));
        QCOMPARE(m_screen->selectedPort(), qint64(2));
        QVERIFY(m_screen->erase());
        QCOMPARE(m_screen->selectedDataType(), factoryDefaults().value(gpsImportSelectedDataType).toULongLong());
        QCOMPARE(
            m_screen->selectedOutputFormat(), factoryDefaults().value(gpsImportSelectedOutputFormat).toULongLong());
        // No persistent value remains, only the registered default.
        QVERIFY(!m_defaults->persistentObjectForKey(gpsImportSelectedDataType));

        // A preset without factory settings keeps its own: only the screen's choices go back, and
        // the preset's values are derived again.
        choose(copy);
        m_screen->setSelectedPort(2);
        m_screen->setSelectedOutputFormat(2);
        m_screen->reset();
        // The settings are unchanged, and the port kind and name are read from them again, undoing
        // the setSelectedPort(2) above.
        QCOMPARE(copy->settingsDictionary(), std::optional<Map>(Map {{"device", 1}, {"serialDeviceName", "ttyS1"}}));
        QCOMPARE(m_screen->selectedPort(), qint64(1));
        QCOMPARE(m_screen->portName(), std::optional<QString>("ttyS1"));
        QCOMPARE(
            m_screen->selectedOutputFormat(), factoryDefaults().value(gpsImportSelectedOutputFormat).toULongLong());
    }

    // Reset Settings, Undo and Redo in the presets editor change the selected preset's settings in
    // the store: the screen shows them, and the next Import (even a cancelled one) stores what it
    // shows, not what it showed before. The Import's own write is no step of the editor's Undo.
    void screenFollowsTheStore()
    {
        PanelRecorder panels;
        m_devices.serial = {Map {{"ttyDevice", "ttyS1"}}};
        // The user settings select Wi-Fi with erase on and name a service that is never posted.
        // The factory settings select serial on ttyS1, which is attached.
        GPSPreset *preset = makePreset("Factory", "fakeLogger", "usb-v",
            Map {{"device", 2}, {"erase", true}, {"wifiDeviceName", "Zulu"}},
            Map {{"device", 1}, {"serialDeviceName", "ttyS1"}});
        openScreen();
        choose(preset);
        QCOMPARE(m_screen->selectedPort(), qint64(2));
        QVERIFY(m_screen->erase());
        QUndoStack *undo = context()->undoManager();
        // Cleared so that only the editor's reset is counted on the stack.
        undo->clear();

        // The editor works on the same context as the screen, so its changes reach the screen
        // through the store.
        GPSDevicePresetsWindowController editor(context());
        editor.showWindow();
        const int row = static_cast<int>(editor.arrangedObjects().indexOf(preset));
        QVERIFY(row >= 0);
        editor.setSelectionIndexes({row});
        editor.resetPreset();
        // QTRY is needed because the screen catches up only after the store's change reaches it.
        // With the factory values, the port is ttyS1, which is attached, so Import is enabled.
        const auto showsFactory = [&] {
            QTRY_COMPARE(m_screen->selectedPort(), qint64(1));
            QVERIFY(!m_screen->erase());
            QVERIFY(!m_screen->findChild<QCheckBox *>("eraseCheckBox")->isChecked());
            QCOMPARE(m_screen->portName(), std::optional<QString>("ttyS1"));
            QVERIFY(m_screen->importButton()->isEnabled());
        };
        showsFactory();
        // The editor's reset is a single undo step.
        QCOMPARE(undo->count(), 1);

        undo->undo();
        QTRY_COMPARE(m_screen->selectedPort(), qint64(2));
        QVERIFY(m_screen->erase());
        QCOMPARE(m_screen->portName(), std::optional<QString>("Zulu"));
        // The Wi-Fi kind with no services posted leaves Import off.
        QVERIFY(!m_screen->importButton()->isEnabled());
        undo->redo();
        showsFactory();

        // An Import whose panel is cancelled stores what the screen shows, outside the undo history.
        m_screen->convert();
        QTRY_COMPARE(panels.savePanels.size(), size_t(1));
        panels.savePanels[0].completion(FilePanel::kResponseCancel, QUrl());
        spinEventLoop();
        // The Import adds erase false to what the screen showed.
        QCOMPARE(preset->settingsDictionary(),
            std::optional<Map>(Map {{"device", 1}, {"erase", false}, {"serialDeviceName", "ttyS1"}}));
        // Neither the count nor the index moves, so the Import's write stayed out of the undo
        // history.
        QCOMPARE(undo->count(), 1);
        QCOMPARE(undo->index(), 1);
    }

    // The presets editor opens on the preset the screen shows, not on the first row. (The editor is
    // made once per process, on the store of the first call: this is the only test that opens it.)
    void editorOpensOnTheSelectedPreset()
    {
        makePreset("First", "fakeLogger", "usb-v", Map {{"device", 0}});
        GPSPreset *second = makePreset("Second", "fakeLogger", "usb-v", Map {{"device", 0}});
        GPSPreset *third = makePreset("Third", "fakeLogger", "usb-v", Map {{"device", 0}});
        openScreen();
        for (GPSPreset *preset : {second, third}) {
            choose(preset);
            // Asks the screen to open the presets editor. The editor is then looked up among the
            // top-level widgets, taking the last match.
            m_screen->configurePresets();
            GPSDevicePresetsWindowController *editor = nullptr;
            for (QWidget *top : QApplication::topLevelWidgets())
                if (auto *found = qobject_cast<GPSDevicePresetsWindowController *>(top))
                    editor = found;
            QVERIFY(editor);
            QVERIFY(editor->isVisible());
            QCOMPARE(editor->selectedObjects(), QList<GPSPreset *> {preset});
            // Hidden so that the next round shows it being made visible again.
            editor->hide();
        }
    }

    // A long preset name is shortened in the pop-up (the whole name in its tool tip): the window
    // stays within its screen, with every control on it.
    void longNamesKeepTheWindowOnItsScreen_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("150") << 150;
        QTest::newRow("5000") << 5000;
    }

    void longNamesKeepTheWindowOnItsScreen()
    {
        QFETCH(int, length);
        // Repeats "Logger " and cuts it to length. For 150, that is 150/7+1 = 22 copies, or 154
        // characters, cut to 150.
        const QString name = QStringLiteral("Logger ").repeated(length / 7 + 1).left(length);
        // The name also serves as the serial port name, so the tty pop-up gets the long text too.
        GPSPreset *preset = makePreset(name, "fakeLogger", "serial", Map {{"device", 1}, {"serialDeviceName", name}});
        openScreen();
        choose(preset);
        // A short wait lets the window settle on its new size before it is measured.
        QTest::qWait(50);
        const QRect screen = m_window->screen()->availableGeometry();
        QVERIFY2(m_window->frameGeometry().width() <= screen.width(),
            qPrintable(QStringLiteral("%1 px wide").arg(m_window->frameGeometry().width())));
        for (QWidget *control :
            {static_cast<QWidget *>(m_screen->importButton()), static_cast<QWidget *>(m_screen->presetPopUpButton()),
                static_cast<QWidget *>(m_screen->ttyPopUpButton())}) {
            // Each control's rectangle in global coordinates, checked against the screen's
            // available area.
            const QRect global(control->mapToGlobal(QPoint(0, 0)), control->size());
            QVERIFY2(screen.contains(global), qPrintable(control->objectName()));
        }
        QCOMPARE(m_screen->presetPopUpButton()->toolTip(), name);
        // The shown text is shortened below 60 characters, while the tool tip keeps the whole
        // name.
        QVERIFY(m_screen->presetPopUpButton()->currentText().size() < 60);
        // When IMPORTSCREEN_GRAB is set, its value serves as a file prefix, and the window is
        // saved as prefix plus length plus .png.
        if (!qEnvironmentVariableIsEmpty("IMPORTSCREEN_GRAB"))
            m_window->grab().save(qEnvironmentVariable("IMPORTSCREEN_GRAB") + QString::number(length) + ".png");
    }

    void creditLine()
    {
        GPSPreset *fake = makePreset("Fake", "fakeLogger", "usb-v", Map {{"device", 0}});
        GPSPreset *babel = makePreset("Babel", "gpsbabel", "garmin", Map {{"device", 0}});
        GPSPreset *unknown = makePreset("Unknown", "noSuchHelper", "x", Map {{"device", 0}});
        openScreen();
        TRVMainViewController *mainView = m_window->mainViewController();
        // The fake helper supplies a credit, while gpsbabel and an unregistered helper give none.
        choose(fake);
        QCOMPARE(mainView->additionalToolCredit(), std::optional<QString>("Fake tool credit"));
        choose(babel);
        QCOMPARE(mainView->additionalToolCredit(), std::nullopt);
        choose(fake);
        // Choosing fake first shows that an unknown helper clears the credit rather than keeping
        // the previous one.
        choose(unknown);
        QCOMPARE(mainView->additionalToolCredit(), std::nullopt);
    }

    void noImportWithoutAPreset()
    {
        // Deletes every preset already in the store, so that removing the two made below leaves it
        // empty.
        const auto factory
            = context()->executeFetchRequest(FetchRequest::fetchRequestWithEntityName(GPSPresetEntityName));
        for (ManagedObject *object : factory.value_or(QList<ManagedObject *>()))
            context()->deleteObject(object);
        m_devices.serial = {Map {{"ttyDevice", "ttyS3"}}};
        GPSPreset *first = makePreset("First", "fakeLogger", "serial", Map {{"device", 1}, {"serialDeviceName", "x"}});
        GPSPreset *second
            = makePreset("Second", "fakeLogger", "serial", Map {{"device", 1}, {"serialDeviceName", "ttyS3"}});
        openScreen();
        choose(second);
        QVERIFY(m_screen->importButton()->isEnabled());
        // The selected preset leaves the list: the first one is selected in its place.
        context()->deleteObject(second);
        // The screen notices the deletion through the store, hence the QTRY.
        QTRY_COMPARE(m_screen->selectedPreset(), first);
        QCOMPARE(m_screen->presetPopUpButton()->currentText(), QStringLiteral("First"));
        // With no preset at all, a listed port does not enable Import, and Import does nothing.
        PanelRecorder panels;
        // Naming the attached ttyS3 makes First importable before it too is deleted.
        m_screen->setPortName(QStringLiteral("ttyS3"));
        QVERIFY(m_screen->importButton()->isEnabled());
        context()->deleteObject(first);
        QTRY_VERIFY(m_screen->presets().isEmpty());
        QCOMPARE(m_screen->selectedPreset(), nullptr);
        // The port is attached and listed, yet Import stays off because no preset is selected.
        m_screen->setSelectedPort(1);
        m_screen->setPortName(QStringLiteral("ttyS3"));
        QCOMPARE(sourceNames(m_screen->ttyEntries()), QStringList {"ttyS3"});
        QVERIFY(!m_screen->importButton()->isEnabled());
        m_screen->convert();
        spinEventLoop();
        // convert without a preset opens no panel.
        QVERIFY(panels.savePanels.empty());
    }

    // The preset remembers ttyS9 while only ttyS0 is attached.
    void rememberedPortIsShownWhenAbsent()
    {
        m_devices.serial = {Map {{"ttyDevice", "ttyS0"}}};
        GPSPreset *preset
            = makePreset("Serial", "fakeLogger", "serial", Map {{"device", 1}, {"serialDeviceName", "ttyS9"}});
        openScreen();
        choose(preset);
        // The pop-up names the port the preset expects, greyed: it cannot be chosen while absent.
        QComboBox *ports = m_screen->ttyPopUpButton();
        QCOMPARE(ports->currentText(), QStringLiteral("ttyS9"));
        // Two entries: the attached ttyS0 and the absent ttyS9, which is shown but greyed.
        QCOMPARE(ports->count(), 2);
        auto *model = qobject_cast<QStandardItemModel *>(ports->model());
        QVERIFY(model);
        // The pop-up's model is a QStandardItemModel, whose items carry the enabled flag.
        QVERIFY(!model->item(ports->currentIndex())->isEnabled());
        QCOMPARE(sourceNames(m_screen->ttyEntries()), QStringList {"ttyS0"});
        QVERIFY(!m_screen->importButton()->isEnabled());
        // The closed pop-up is greyed too, and its tool tip says why Import is off.
        const QPalette normal = m_screen->presetPopUpButton()->palette();
        // The closed pop-up draws its active text in the disabled text colour of an ordinary
        // pop-up.
        QCOMPARE(
            ports->palette().color(QPalette::Active, QPalette::Text), normal.color(QPalette::Disabled, QPalette::Text));
        QCOMPARE(ports->toolTip(), QStringLiteral("The port ttyS9 is not attached now."));
        // Once attached it is an ordinary entry.
        m_devices.serial.append(Map {{"ttyDevice", "ttyS9"}});
        m_devices.post(&m_devices.serialObject);
        // Still two entries: the absent entry becomes the attached one, with no duplicate.
        QCOMPARE(ports->count(), 2);
        QCOMPARE(ports->currentText(), QStringLiteral("ttyS9"));
        QVERIFY(model->item(ports->currentIndex())->isEnabled());
        QVERIFY(m_screen->importButton()->isEnabled());
        QCOMPARE(
            ports->palette().color(QPalette::Active, QPalette::Text), normal.color(QPalette::Active, QPalette::Text));
        QCOMPARE(ports->toolTip(), QString());
        // No remembered port: the pop-up asks for one.
        m_screen->setPortName(std::nullopt);
        // With no name, nothing is selected, and both attached ports stay listed.
        QCOMPARE(ports->currentIndex(), -1);
        QCOMPARE(ports->count(), 2);
    }

    // Loggers are announced one by one: the remembered one may come after others. It is waited for
    // (greyed in the pop-up, Import off), never replaced by another, and selected when it comes; the
    // name changes only when the user picks a service, and Import stores the service used.
    void rememberedServiceIsKeptUntilTheUserChooses()
    {
        PanelRecorder panels;
        SheetRecorder sheets;
        auto service = [](const QString &name) { return std::make_shared<NetService>(name, kService, "local."); };
        const NetServicePtr mike = service("Mike");
        const NetServicePtr alpha = service("Alpha");
        const NetServicePtr zulu = service("Zulu");
        const Map stored {{"device", 2}, {"wifiDeviceName", "Zulu"}};
        GPSPreset *preset = makePreset("Wi-Fi", "fakeLogger", "wifi", stored);
        openScreen();
        choose(preset);
        QComboBox *list = m_screen->netServicePopUpButton();
        // The ordinary text colour, taken from the preset pop-up, serves as the baseline for the
        // greyed checks.
        const QColor normalText = m_screen->presetPopUpButton()->palette().color(QPalette::Active, QPalette::Text);
        // Two rounds, each without Zulu, the remembered service: Mike alone, then Mike and Alpha.
        for (const QList<NetServicePtr> &others : {QList<NetServicePtr> {mike}, QList<NetServicePtr> {mike, alpha}}) {
            m_devices.services = others;
            m_devices.post(&m_devices.bonjourObject);
            QCOMPARE(m_screen->selectedNetServiceIndex(), -1);
            QCOMPARE(m_screen->portName(), std::optional<QString>("Zulu"));
            QVERIFY(!m_screen->importButton()->isEnabled());
            // One entry more than the services posted, for the Zulu being waited for.
            QCOMPARE(list->count(), others.size() + 1);
            QCOMPARE(list->currentText(), QStringLiteral("Zulu"));
            QVERIFY(list->toolTip().contains(QStringLiteral("not on the network")));
            QVERIFY(list->palette().color(QPalette::Active, QPalette::Text) != normalText);
            auto *model = qobject_cast<QStandardItemModel *>(list->model());
            QVERIFY(model && !model->item(list->currentIndex())->isEnabled());
            // The stored settings are left alone while the screen waits.
            QCOMPARE(preset->settingsDictionary(), std::optional<Map>(stored));
        }
        // It comes: it is selected.
        m_devices.services = {mike, alpha, zulu};
        m_devices.post(&m_devices.bonjourObject);
        // The services are sorted by name, so Zulu is at index 2.
        QCOMPARE(m_screen->netServices(), (QList<NetServicePtr> {alpha, mike, zulu}));
        QCOMPARE(m_screen->selectedNetServiceIndex(), 2);
        QCOMPARE(list->count(), 3);
        QVERIFY(m_screen->importButton()->isEnabled());
        QCOMPARE(list->palette().color(QPalette::Active, QPalette::Text), normalText);
        // Gone for a moment and back: the same.
        m_devices.services = {mike, alpha};
        m_devices.post(&m_devices.bonjourObject);
        QCOMPARE(m_screen->portName(), std::optional<QString>("Zulu"));
        // Zulu is posted first, but after sorting it sits at index 2 again.
        m_devices.services = {zulu, mike, alpha};
        m_devices.post(&m_devices.bonjourObject);
        QCOMPARE(m_screen->selectedNetServiceIndex(), 2);

        // The user picks another: that one is remembered, and stored by the Import.
        list->activated(1);
        QCOMPARE(m_screen->portName(), std::optional<QString>("Mike"));
        m_screen->convert();
        // convert writes the new name into the preset at once, before the panel.
        QCOMPARE(preset->settingsDictionary()->value("wifiDeviceName").toString(), QStringLiteral("Mike"));
        QTRY_COMPARE(panels.savePanels.size(), size_t(1));
        panels.savePanels[0].completion(FilePanel::kResponseOK, QUrl::fromLocalFile("/tmp/out/w.gpx"));
        QTRY_COMPARE(sheets.sheets.size(), size_t(1));
        auto *page = sheets.page<TRVImportSheetViewController>();
        QVERIFY(page);
        QCOMPARE(page->settings().value(GPSRunSettingsWifiServiceKey).value<NetServicePtr>().get(), mike.get());

        // Another preset's remembered service wins over the choice made for the first.
        GPSPreset *other = makePreset("Other", "fakeLogger", "wifi", Map {{"device", 2}, {"wifiDeviceName", "Alpha"}});
        choose(other);
        // Alpha is index 0 in the sorted list.
        QCOMPARE(m_screen->selectedNetServiceIndex(), 0);
        QCOMPARE(m_screen->portName(), std::optional<QString>("Alpha"));
    }

    // With no name remembered (a preset never used over Wi-Fi), the first service is offered, and
    // the Import stores the one used.
    void withoutARememberedServiceTheFirstIsOffered()
    {
        PanelRecorder panels;
        const NetServicePtr mike = std::make_shared<NetService>("Mike", kService, "local.");
        // The settings have no wifiDeviceName.
        GPSPreset *preset = makePreset("Wi-Fi", "fakeLogger", "wifi", Map {{"device", 2}});
        openScreen();
        choose(preset);
        m_devices.services = {mike};
        m_devices.post(&m_devices.bonjourObject);
        // The first, and only, service is selected, and Import is enabled.
        QCOMPARE(m_screen->selectedNetServiceIndex(), 0);
        QVERIFY(m_screen->importButton()->isEnabled());
        m_screen->convert();
        // The name of the service used is written into the preset.
        QCOMPARE(preset->settingsDictionary()->value("wifiDeviceName").toString(), QStringLiteral("Mike"));
    }

    // Unlike an import that can run, a refused Wi-Fi import writes neither the preset's settings
    // nor the selected-preset default.
    void wifiImportWithoutServicesDoesNotRun()
    {
        PanelRecorder panels;
        GPSPreset *preset = makePreset("Wi-Fi", "fakeLogger", "wifi", Map {{"device", 2}, {"wifiDeviceName", "Zulu"}});
        openScreen();
        choose(preset);
        QVERIFY(!m_screen->importButton()->isEnabled());
        m_screen->convert();
        spinEventLoop();
        QVERIFY(panels.savePanels.empty());
        QCOMPARE(preset->settingsDictionary(), std::optional<Map>(Map {{"device", 2}, {"wifiDeviceName", "Zulu"}}));
        // No persistent selected-preset value exists, so the press stored nothing.
        QVERIFY(!m_defaults->persistentObjectForKey(gpsImportSelectedPreset));
    }

    void serviceListSaysWhenDiscoveryIsUnavailable()
    {
        GPSPreset *preset = makePreset("Wi-Fi", "fakeLogger", "wifi", Map {{"device", 2}});
        openScreen();
        choose(preset);
        QComboBox *services = m_screen->netServicePopUpButton();
        // The placeholder text follows discoveryAvailable, which is read again on each post from
        // the Bonjour observer.
        QCOMPARE(services->placeholderText(), QStringLiteral("Looking for devices…"));
        m_devices.discoveryAvailable = false;
        m_devices.post(&m_devices.bonjourObject);
        QCOMPARE(services->placeholderText(), QStringLiteral("Network discovery is not available"));
        // Nothing is selected, and Import is off while discovery is unavailable.
        QCOMPARE(services->currentIndex(), -1);
        QVERIFY(!m_screen->importButton()->isEnabled());
        m_devices.discoveryAvailable = true;
        m_devices.post(&m_devices.bonjourObject);
        QCOMPARE(services->placeholderText(), QStringLiteral("Looking for devices…"));
    }

    // Only the screen in view speaks for the main view's credit line.
    void creditWhileTheTabIsHidden()
    {
        GPSPreset *fake = makePreset("Fake", "fakeLogger", "usb-v", Map {{"device", 0}});
        GPSPreset *babel = makePreset("Babel", "gpsbabel", "garmin", Map {{"device", 0}});
        openScreen();
        TRVMainViewController *mainView = m_window->mainViewController();
        choose(babel);
        // Switching to the Convert tab hides this screen.
        m_window->tabViewController()->selectTabViewItemWithIdentifier(TRVConvertTabIdentifier);
        QVERIFY(!m_screen->isVisible());
        mainView->setAdditionalToolCredit(QStringLiteral("Other screen"));
        // Choosing a preset while hidden leaves the credit set by the other screen untouched.
        choose(fake);
        QCOMPARE(mainView->additionalToolCredit(), std::optional<QString>("Other screen"));
        // Shown again, the screen sets the credit of the preset chosen meanwhile.
        m_window->tabViewController()->selectTabViewItemWithIdentifier(TRVImportTabIdentifier);
        QCOMPARE(mainView->additionalToolCredit(), std::optional<QString>("Fake tool credit"));
    }

    // Each shipped preset, new in the store, opens on the port kind its table entry gives it.
    void factoryPresetsOpenOnTheirOwnPortKind()
    {
        // Opens on the store as the manager seeded it; this test adds no presets of its own.
        openScreen();
        int factory = 0;
        // presets() holds QPointers, so entries for deleted presets come back null and are
        // skipped.
        for (const QPointer<GPSPreset> &preset : m_screen->presets()) {
            // Presets without factory settings, which cannot be reset, are skipped.
            if (!preset || !preset->isResettable())
                continue;
            ++factory;
            choose(preset);
            // The kind selected must equal the device value in the factory settings, and the
            // failure message names the preset.
            QVERIFY2(m_screen->selectedPort() == preset->defaultSettingsDictionary()->value("device").toLongLong(),
                qPrintable(preset->name()));
        }
        // Guards against a pass with an empty loop: more than ten shipped presets must have been
        // checked.
        QVERIFY(factory > 10);
    }

    void listFollowsTheStore()
    {
        GPSPreset *first = makePreset("First", "fakeLogger", "serial", Map {{"device", 1}});
        openScreen();
        choose(first);
        // Made after the screen opened, followed by a rename; the screen picks up both through the
        // store.
        GPSPreset *added = makePreset("Added", "fakeLogger", "serial", Map {{"device", 1}});
        first->setName(QStringLiteral("Renamed"));
        QTRY_VERIFY(m_screen->presets().contains(added));
        QCOMPARE(m_screen->presetPopUpButton()->currentText(), QStringLiteral("Renamed"));
        // The selection stays on the renamed preset.
        QCOMPARE(m_screen->selectedPreset(), first);
    }
};

// QTEST_MAIN creates the QApplication needed for widgets and runs every slot. The moc include is
// needed because the Q_OBJECT class lives in this .cpp file.
QTEST_MAIN(TestImportScreen)
#include "tst_importscreen.moc"
