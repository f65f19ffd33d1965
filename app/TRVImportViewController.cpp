/*
 * Drives the import screen: it lists the store's presets and derives the port, port name and Erase
 * choice from the selected preset's settings. It fills the port or service pop-up from the device
 * sources. On Import it writes the choices back into the preset, then opens a save panel and a
 * sheet. Changes pass down a chain: selectedPresetChanged sets the port, selectedPortChanged then
 * sets the port name, and portNameChanged refreshes the lists and the Import button, each link
 * gated by an m_observing flag. Store changes, device notifications and the converter's format
 * list re-enter this chain, and m_importUnderway spans the run-loop turns of one Import.
 */
#include "app/TRVImportViewController.h"

#include "app/TRVImportRefusals.h"
#include "app/TRVImportRunSettings.h"
#include "app/TRVMainViewController.h"
#include "app/TRVPopUpItems.h"
#include "app/TRVSheetStarter.h"
#include "app/TRVTitleListModel.h"
#include "app/sheets/TRVImportSheetViewController.h"
#include "engine/GPSDeviceRecord.h"
#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSRunSettings.h"
#include "engine/formats/GPSOutputFormat.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "platform/ErrorPresenter.h"
#include "platform/FilePanel.h"
#include "platform/Localization.h"
#include "platform/ManagedObjectContext.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "presets/GPSDevicePresetsWindowController.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"
#include "utilities/NSUserDefaultsTrelvane.h"
#include "utilities/QMRAdditions.h"

#include "ui_TRVImportViewController.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStandardItemModel>

#include <algorithm>

namespace {

// The one presets editor of the process, made on first use and kept until the process ends.
GPSDevicePresetsWindowController *s_presetsEditor = nullptr;

} // namespace

// Every control is wired to a setter that first updates the stored value and then its control.
// viewDidLoad runs last, once the ui and the button group exist.
TRVImportViewController::TRVImportViewController(QWidget *parent, Dependencies dependencies)
    : TRVContentViewController(parent)
    , m_dependencies(std::move(dependencies))
    , m_ui(new Ui::TRVImportViewController)
{
    setObjectName(QStringLiteral("TRVImportViewController"));
    m_ui->setupUi(this);
    m_importButton = m_ui->importButton;
    m_presetPopUpButton = m_ui->presetPopUpButton;
    // Titles only: a list of thousands of presets costs a text per row.
    m_presetTitles = new TRVTitleListModel(m_ui->presetPopUpButton);
    m_ui->presetPopUpButton->setModel(m_presetTitles);

    auto *portKinds = new QButtonGroup(this);
    // The button ids are the stored port values, so idClicked hands setSelectedPort the same
    // number that the settings' device key holds.
    portKinds->addButton(m_ui->usbPortButton, GPSRunSettings::value(GPSPortKind::USB));
    portKinds->addButton(m_ui->serialPortButton, GPSRunSettings::value(GPSPortKind::Serial));
    portKinds->addButton(m_ui->wifiPortButton, GPSRunSettings::value(GPSPortKind::WiFi));
    connect(portKinds, &QButtonGroup::idClicked, this, [this](int id) { setSelectedPort(id); });

    // activated fires only on a user's choice, so the index updates made below never come back
    // here. The bounds check drops -1 and rows that no longer match the list.
    connect(m_ui->presetPopUpButton, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < m_presets.size())
            setSelectedPreset(m_presets.at(index));
    });
    connect(m_ui->ttyPopUpButton, &QComboBox::activated, this, [this](int index) {
        // Rows past the entries are the greyed absent item appended after them, and choosing one
        // sets no port name.
        if (index >= 0 && index < m_ports.ttyEntries().size())
            setPortName(TRVImportPortList::portName(m_ports.ttyEntries().at(index)));
    });
    connect(m_ui->netServicePopUpButton, &QComboBox::activated, this, [this](int index) {
        setSelectedNetServiceIndex(index);
        // The service's name is remembered as the port name, which also recomputes the Import button.
        if (m_ports.isService(index))
            setPortName(m_ports.netServices().at(index)->name());
    });
    connect(m_ui->eraseCheckBox, &QCheckBox::toggled, this, [this](bool checked) { setErase(checked); });
    // The tool tip from the form is kept so that updateEraseAvailability can restore it once Erase
    // is available again.
    m_eraseToolTip = m_ui->eraseCheckBox->toolTip();
    connect(m_ui->dataTypePopUpButton, &QComboBox::activated, this,
        [this](int index) { setSelectedDataType(static_cast<quint64>(qMax(index, 0))); });
    connect(m_ui->outputFormatPopUpButton, &QComboBox::activated, this,
        [this](int index) { setSelectedOutputFormat(static_cast<quint64>(qMax(index, 0))); });
    connect(m_ui->importButton, &QPushButton::clicked, this, [this] { convert(); });
    connect(m_ui->resetButton, &QPushButton::clicked, this, [this] { reset(); });
    connect(m_ui->configurePresetsButton, &QPushButton::clicked, this, [this] { configurePresets(); });
    connect(m_ui->presetNotesButton, &QToolButton::clicked, this,
        [this] { showPresetNotesAction(m_ui->presetNotesButton); });
    connect(m_ui->outputNotesButton, &QToolButton::clicked, this,
        [this] { showOutputNotesAction(m_ui->outputNotesButton); });

    viewDidLoad();
}

TRVImportViewController::~TRVImportViewController()
{
    // The flags are cleared first, so no setter called during teardown re-enters the change chain.
    // The store is disconnected so no refetch gets scheduled.
    m_observingSelection = m_observingPort = m_observingPortName = false;
    if (m_context)
        disconnect(m_context, nullptr, this, nullptr);
    delete m_ui;
}

QComboBox *TRVImportViewController::ttyPopUpButton() const
{
    return m_ui->ttyPopUpButton;
}

QComboBox *TRVImportViewController::netServicePopUpButton() const
{
    return m_ui->netServicePopUpButton;
}

UserDefaults &TRVImportViewController::defaults() const
{
    // Tests may pass their own defaults; otherwise the standard store is used.
    return m_dependencies.defaults ? *m_dependencies.defaults : UserDefaults::standard();
}

void TRVImportViewController::viewDidLoad()
{
    // An injected context wins over the preset manager's. With no context at all, the list stays
    // empty and no store changes are followed.
    m_context
        = m_dependencies.context ? m_dependencies.context : GPSPresetManager::presetManager()->managedObjectContext();
    // The remembered preset is looked up by GUID. A GUID that matches no preset leaves the choice
    // to the fallback below.
    const std::optional<QString> remembered = defaults().stringForKey(gpsImportSelectedPreset);

    fetchPresets();
    if (m_context) {
        // The list follows the store: presets renamed, added, removed or reordered in the editor.
        connect(m_context, &ManagedObjectContext::objectsDidChange, this, [this] { scheduleRefetch(); });
        if (GPSPreset *preset = GPSPreset::presetWithGUID(remembered, m_context))
            m_selectedPreset = preset;
    }
    // Without a remembered preset the list starts on its first one, as a list that avoids an empty
    // selection does.
    if (!m_selectedPreset && !m_presets.isEmpty())
        m_selectedPreset = m_presets.first();
    updatePresetControls();

    // Which formats and options the installed GPSBabel has is asked off the main thread; the Erase
    // box follows once the answer is there.
    GPSBabelFormatList::whenInstalledReady(this, [this] { updateEraseAvailability(); });

    // Each flag is raised just before its handler runs by hand. selectedPresetChanged sets the
    // port while m_observingPort is still false, so selectedPortChanged runs once, explicitly,
    // after it, and the port name follows the same pattern.
    m_observingSelection = true;
    selectedPresetChanged();
    m_observingPort = true;
    selectedPortChanged();
    m_observingPortName = true;
    portNameChanged();

    // Once the sources are set, the device lists are filled again below.
    m_ports.setSources(
        m_dependencies.deviceSources ? *m_dependencies.deviceSources : TRVImportDeviceSources::sharedObservers());
    // Any notification from one of the three observers, whatever its name, rebuilds the list for
    // the current kind and the Import button.
    observeNotification(QString(), m_ports.sources().serialObserver, [this](const Notification &) {
        updateSourceDeviceNames();
        updateImportButtonEnabled();
    });
    observeNotification(QString(), m_ports.sources().usbObserver, [this](const Notification &) {
        updateSourceDeviceNames();
        updateImportButtonEnabled();
    });
    observeNotification(QString(), m_ports.sources().bonjourObserver, [this](const Notification &) {
        updateSourceDeviceNames();
        updateImportButtonEnabled();
    });

    // Data type and output format are kept in the user defaults, not in the preset.
    setSelectedDataType(static_cast<quint64>(defaults().integerForKey(gpsImportSelectedDataType)));
    setSelectedOutputFormat(static_cast<quint64>(defaults().integerForKey(gpsImportSelectedOutputFormat)));
    updateSourceDeviceNames();
    updateImportButtonEnabled();
}

void TRVImportViewController::fetchPresets()
{
    m_presets.clear();
    if (!m_context)
        return;
    // The fetch is sorted by sortIndex, so the pop-up follows the editor's order.
    const FetchRequest request = qmr_fetchRequestForEntityInManagedObjectContext<GPSPreset>(
        m_context, QList<SortDescriptor> {SortDescriptor::sortDescriptorWithKey(QStringLiteral("sortIndex"))});
    const auto objects = m_context->executeFetchRequest(request);
    // A failed fetch leaves the list empty rather than stale.
    if (!objects)
        return;
    for (ManagedObject *object : *objects) {
        if (auto *preset = qobject_cast<GPSPreset *>(object))
            m_presets.append(preset);
    }
}

void TRVImportViewController::scheduleRefetch()
{
    // objectsDidChange can fire many times in one turn, for example when an edit touches several
    // presets. The pending flag folds those into a single refetch on the next turn.
    if (m_refetchPending)
        return;
    m_refetchPending = true;
    RunLoop::nextTurn(this, [this] {
        m_refetchPending = false;
        // The selection is captured before the refetch replaces m_presets, and it is then found
        // again by pointer comparison.
        GPSPreset *selected = m_selectedPreset;
        fetchPresets();
        const bool stillListed = std::any_of(
            m_presets.cbegin(), m_presets.cend(), [selected](const QPointer<GPSPreset> &p) { return p == selected; });
        updatePresetControls();
        // A preset must be selected whenever there is one: the first takes the place of one that
        // left the list.
        if (!stillListed || !selected)
            applySelectedPreset(m_presets.isEmpty() ? nullptr : m_presets.first().data());
        // The selected preset's settings changed in the store (Reset Settings, Undo or Redo in the
        // presets editor): what the screen shows is derived from them again, so that the next Import
        // does not write the old choices back.
        else if (selected->settingsDictionary() != m_derivedSettings)
            selectedPresetChanged();
    });
}

void TRVImportViewController::setSelectedPreset(GPSPreset *preset)
{
    // Choosing the preset already shown keeps the screen's current, unstored choices.
    // applySelectedPreset skips this check, which the refetch relies on.
    if (m_selectedPreset == preset)
        return;
    applySelectedPreset(preset);
}

void TRVImportViewController::applySelectedPreset(GPSPreset *preset)
{
    m_selectedPreset = preset;
    updatePresetControls();
    // While m_observingSelection is false, only the pop-up moves and nothing is derived from the
    // preset.
    if (m_observingSelection)
        selectedPresetChanged();
}

void TRVImportViewController::updatePresetControls()
{
    // The items are made again only when the list or a name changed: a new selection only moves
    // the current item, which matters in a list of thousands.
    QStringList titles;
    titles.reserve(m_presets.size());
    // This stays -1 when the selected preset is not listed, and the pop-up then has no current
    // item.
    int selected = -1;
    for (int i = 0; i < m_presets.size(); ++i) {
        GPSPreset *preset = m_presets.at(i);
        titles.append(preset ? preset->name() : QString());
        if (preset && preset == m_selectedPreset)
            selected = i;
    }
    // The blocker keeps the pop-up's change signals quiet while its model and index are set.
    const QSignalBlocker blocker(m_ui->presetPopUpButton);
    // After a selection change among, say, 3000 presets, the titles compare equal and the rebuild
    // is skipped.
    if (titles != m_presetTitles->names())
        m_presetTitles->setTitles(titles, TRVPopUpItems::shortenedTitles(m_ui->presetPopUpButton, titles));
    m_ui->presetPopUpButton->setCurrentIndex(selected);
    TRVPopUpItems::showCurrentItem(m_ui->presetPopUpButton);
    // Notes that exist but are empty count as none.
    const bool hasNotes = m_selectedPreset && m_selectedPreset->notes() && !m_selectedPreset->notes()->isEmpty();
    m_ui->presetNotesButton->setEnabled(hasNotes);
}

void TRVImportViewController::setSelectedPort(qint64 port)
{
    // The value is set before the controls and signals, so they all read the new port.
    m_selectedPort = port;
    updatePortControls();
    emit selectedPortValueChanged();
    // useWiFiValueChanged is emitted on every port change, whether or not the Wi-Fi state flipped.
    emit useWiFiValueChanged();
    if (m_observingPort)
        selectedPortChanged();
}

void TRVImportViewController::setPortName(const std::optional<QString> &portName)
{
    m_portName = portName;
    emit portNameValueChanged();
    if (m_observingPortName)
        portNameChanged();
}

void TRVImportViewController::setErase(bool erase)
{
    m_erase = erase;
    {
        // The blocker stops toggled from calling this setter again.
        const QSignalBlocker blocker(m_ui->eraseCheckBox);
        m_ui->eraseCheckBox->setChecked(erase);
    }
    emit eraseValueChanged();
}

void TRVImportViewController::updateEraseAvailability()
{
    const std::optional<QString> reason = TRVImportRefusals::eraseUnavailableReason(m_selectedPreset);
    // A preset whose converter cannot erase has Erase turned off on screen, so the next Import
    // stores false.
    if (reason && m_erase)
        setErase(false);
    m_ui->eraseCheckBox->setEnabled(!reason);
    m_ui->eraseCheckBox->setToolTip(reason.value_or(m_eraseToolTip));
}

void TRVImportViewController::setSelectedDataType(quint64 dataType)
{
    m_selectedDataType = dataType;
    updateChoiceControls();
    emit selectedDataTypeValueChanged();
}

void TRVImportViewController::setSelectedOutputFormat(quint64 outputFormat)
{
    m_selectedOutputFormat = outputFormat;
    updateChoiceControls();
    emit selectedOutputFormatValueChanged();
}

void TRVImportViewController::setSelectedNetServiceIndex(int index)
{
    // Any index outside the current service list becomes -1, meaning no service.
    m_selectedServiceIndex = m_ports.isService(index) ? index : -1;
    QComboBox *list = m_ui->netServicePopUpButton;
    {
        const QSignalBlocker blocker(list);
        // Without a selection the remembered service that is not advertised is shown, when there is one.
        const int absent = list->count() - 1;
        // With services A and B and an absent C, count is 3, so index -1 shows row 2 greyed; a
        // real selection shows its own row.
        list->setCurrentIndex(
            m_selectedServiceIndex < 0 && TRVPopUpItems::isAbsentItem(list, absent) ? absent : m_selectedServiceIndex);
    }
    TRVPopUpItems::showCurrentItem(list);
    updateImportButtonEnabled();
}

void TRVImportViewController::updateChoiceControls()
{
    {
        const QSignalBlocker blocker(m_ui->dataTypePopUpButton);
        m_ui->dataTypePopUpButton->setCurrentIndex(GPSOutputFormat::dataTypePopUpIndex(m_selectedDataType));
    }
    const QSignalBlocker blocker(m_ui->outputFormatPopUpButton);
    m_ui->outputFormatPopUpButton->setCurrentIndex(GPSOutputFormat::popUpIndex(m_selectedOutputFormat));
}

void TRVImportViewController::updatePortControls()
{
    const std::optional<GPSPortKind> selected = selectedPortKind();
    const QList<QPair<QAbstractButton *, GPSPortKind>> kinds {{m_ui->usbPortButton, GPSPortKind::USB},
        {m_ui->serialPortButton, GPSPortKind::Serial}, {m_ui->wifiPortButton, GPSPortKind::WiFi}};
    for (const auto &[button, kind] : kinds) {
        const QSignalBlocker blocker(button);
        // Exclusivity is turned off around setChecked and then restored, so each button is set on
        // its own to match the selected kind.
        button->setAutoExclusive(false);
        button->setChecked(kind == selected);
        button->setAutoExclusive(true);
    }
    m_ui->ttyPopUpButton->setVisible(!useWiFi());
    m_ui->netServicePopUpButton->setVisible(useWiFi());
}

void TRVImportViewController::selectedPresetChanged()
{
    // The settings the screen was derived from are kept, so scheduleRefetch can tell when the
    // store has changed them.
    m_derivedSettings = m_selectedPreset ? m_selectedPreset->settingsDictionary() : std::nullopt;
    const QVariantMap settings = m_derivedSettings.value_or(QVariantMap());
    // Setting the port can cascade into the port name, the device lists and the Import button when
    // the observing flags are up.
    setSelectedPort(TRVImportRunSettings::storedPort(settings));
    setErase(settings.value(GPSRunSettingsEraseKey).toBool());
    // This runs after setErase, so a stored true is turned off when the driver cannot erase.
    updateEraseAvailability();
    updateHelperCredit();
    updatePresetControls();
}

void TRVImportViewController::selectedPortChanged()
{
    const QVariantMap settings
        = m_selectedPreset ? m_selectedPreset->settingsDictionary().value_or(QVariantMap()) : QVariantMap();
    // Each kind has its own name key, so switching from USB to serial and back restores each
    // kind's remembered port.
    setPortName(TRVImportRunSettings::storedPortName(settings, m_selectedPort));
}

void TRVImportViewController::portNameChanged()
{
    updateSourceDeviceNames();
    updateImportButtonEnabled();
}

void TRVImportViewController::updateSourceDeviceNames()
{
    const QVariantMap properties
        = m_selectedPreset ? m_selectedPreset->properties().value_or(QVariantMap()) : QVariantMap();
    // In Wi-Fi mode the tty pop-up is hidden and left as it is.
    if (useWiFi()) {
        updateServiceList(properties);
        return;
    }

    const std::optional<GPSPortKind> kind = selectedPortKind();
    m_ports.updatePorts(kind, properties);
    QComboBox *ports = m_ui->ttyPopUpButton;
    const QSignalBlocker blocker(ports);
    ports->clear();
    for (const QVariantMap &entry : m_ports.ttyEntries())
        TRVPopUpItems::addItem(ports, TRVImportPortList::entryTitle(entry));
    // indexOfPort gives -1 for no name, which leaves the pop-up without a current item unless the
    // absent item is added below.
    int selected = m_ports.indexOfPort(m_portName);
    // A remembered port that is not attached is still named, greyed (in the closed pop-up too), so
    // the user sees which port the preset expects and why Import is off; it is no entry of the port
    // list and cannot be chosen.
    if (selected < 0 && m_portName && !m_portName->isEmpty()
        && (kind == GPSPortKind::USB || kind == GPSPortKind::Serial)) {
        TRVPopUpItems::addAbsentItem(
            ports, TRVImportPortList::portTitle(*m_portName), TRVImportPortList::absentPortReason(*m_portName));
        selected = ports->count() - 1;
    }
    ports->setCurrentIndex(selected);
    TRVPopUpItems::showCurrentItem(ports);
}

void TRVImportViewController::updateServiceList(const QVariantMap &properties)
{
    // The service selected before the rebuild is passed on, so updateServices can keep it when
    // several services share the remembered name.
    const NetServicePtr previous
        = m_ports.isService(m_selectedServiceIndex) ? m_ports.netServices().at(m_selectedServiceIndex) : nullptr;
    const int selected = m_ports.updateServices(properties, previous, m_portName);
    // An empty name counts as none, so no greyed item is shown.
    const bool remembers = m_portName && !m_portName->isEmpty();
    {
        QComboBox *list = m_ui->netServicePopUpButton;
        const QSignalBlocker blocker(list);
        list->clear();
        for (const NetServicePtr &service : m_ports.netServices())
            TRVPopUpItems::addItem(list, service->name());
        if (remembers && selected < 0)
            TRVPopUpItems::addAbsentItem(list, *m_portName,
                Localization::localizedString(
                    QStringLiteral("“%1” is not on the network now. Switch it on, or choose another logger."))
                    .arg(*m_portName));
        // The placeholder shows while nothing is current: either the search is still running or
        // discovery is unavailable.
        list->setPlaceholderText(m_ports.discoveryAvailable()
                ? Localization::localizedString(QStringLiteral("Looking for devices…"))
                : Localization::localizedString(QStringLiteral("Network discovery is not available")));
    }
    // This runs after the blocker ends; it sets the current row, shows it, and updates the Import
    // button.
    setSelectedNetServiceIndex(selected);
}

void TRVImportViewController::updateImportButtonEnabled()
{
    bool enabled = false;
    if (!m_selectedPreset) {
        enabled = false;
    } else if (useWiFi()) {
        enabled = m_ports.isService(m_selectedServiceIndex);
    } else if (!m_portName) {
        enabled = false;
    } else if (*m_portName == GPSRunSettingsDirectUSBPortName) {
        enabled = m_ports.directUSBLoggerAttached(m_selectedPreset->properties().value_or(QVariantMap()));
    } else {
        enabled = m_ports.indexOfPort(m_portName) >= 0;
    }
    m_importButton->setEnabled(enabled);
}

void TRVImportViewController::showEvent(QShowEvent *event)
{
    TRVContentViewController::showEvent(event);
    // Spontaneous show events come from the window system. Only shows caused by the application
    // itself refresh the credit.
    if (!event->spontaneous())
        viewDidAppear();
}

void TRVImportViewController::viewDidAppear()
{
    updateHelperCredit();
}

void TRVImportViewController::updateHelperCredit()
{
    // Only the screen in view speaks for the notes line.
    if (!isVisible())
        return;
    TRVMainViewController *mainView = TRVMainViewController::mainViewOf(this);
    if (!mainView)
        return;
    std::optional<QString> credit;
    const std::optional<QString> helperName = m_selectedPreset ? m_selectedPreset->helperName() : std::nullopt;
    const GPSHelperClass *helperClass = helperName ? GPSHelperManager::helperClassWithName(*helperName) : nullptr;
    // A credit is given only by helpers that are not converters and that provide a credit string;
    // otherwise an empty credit is passed.
    if (helperClass && !helperClass->isConverterHelper() && helperClass->respondsToCreditString())
        credit = helperClass->creditString();
    mainView->setAdditionalToolCredit(credit);
}

void TRVImportViewController::convert()
{
    QWidget *window = this->window();
    // The screen needs a window of its own to host the panel and the sheet; shown as its own top
    // level, it does nothing.
    if (!window || window == this)
        return;
    // The preset is held as a QPointer because it may be deleted from the store before the next
    // turn.
    QPointer<GPSPreset> preset = m_selectedPreset.data();
    if (!preset || m_importUnderway)
        return;
    const qint64 port = m_selectedPort;
    // A Wi-Fi run needs a chosen service; without one nothing is started and nothing is stored.
    const bool hasService = m_ports.isService(m_selectedServiceIndex);
    if (GPSRunSettings::portKind(port) == GPSPortKind::WiFi && !hasService)
        return;

    // The index was already checked by hasService above.
    const NetServicePtr service = GPSRunSettings::portKind(port) == GPSPortKind::WiFi
        ? m_ports.netServices().at(m_selectedServiceIndex)
        : nullptr;
    // The name stored is that of the service the run uses.
    if (service)
        setPortName(service->name());
    QVariantMap settings = TRVImportRunSettings::storedSettings(
        preset->settingsDictionary().value_or(QVariantMap()), port, m_erase, m_portName);

    // The preset and the output choices are remembered in the user defaults even if the panel is
    // later cancelled.
    defaults().setObject(preset->guid(), gpsImportSelectedPreset);
    defaults().setInteger(static_cast<qint64>(m_selectedDataType), gpsImportSelectedDataType);
    defaults().setInteger(static_cast<qint64>(m_selectedOutputFormat), gpsImportSelectedOutputFormat);

    {
        // The choices an Import stores are no step of the presets editor's undo history.
        ManagedObjectContext *context = m_context.data();
        if (context)
            context->disableUndoRegistration();
        preset->setSettingsDictionary(settings);
        if (context)
            context->enableUndoRegistration();
    }
    // m_derivedSettings now matches the store, so the objectsDidChange caused by this write does
    // not derive the screen again.
    m_derivedSettings = preset->settingsDictionary();

    // The service belongs to this run only; it is never stored in the preset.
    if (service)
        settings = TRVImportRunSettings::withService(settings, service);

    // Until its sheet has begun (the sheet then blocks the window) or its save panel was cancelled,
    // a further press is ignored: it would open a second panel and start a second run on the same
    // logger.
    m_importUnderway = true;
    // The run starts on the next turn, after this click has been handled. If the preset is gone by
    // then, only the guard is released.
    RunLoop::nextTurn(this, [this, preset, settings] {
        if (preset)
            importWithPreset(preset, settings);
        else
            m_importUnderway = false;
    });
}

void TRVImportViewController::importWithPreset(GPSPreset *preset, const QVariantMap &settings)
{
    QWidget *window = this->window();
    if (!window || window == this || !preset) {
        m_importUnderway = false;
        return;
    }
    // What would stop the run is told now, before the user names a file.
    if (const std::optional<QString> refusal = TRVImportRefusals::importRefusal(*preset)) {
        // The guard is released before the error is shown, so the user can press Import again.
        m_importUnderway = false;
        PlatformError error;
        error.domain = QStringLiteral("TRVImport");
        error.code = 1;
        error.localizedDescription = Localization::localizedString(QStringLiteral("Failed to import GPS data"));
        error.userInfo.insert(PlatformError::kLocalizedFailureReasonKey, *refusal);
        ErrorPresenter::present(error, window);
        return;
    }
    QVariantMap run = TRVImportRunSettings::withOutput(
        settings, m_selectedOutputFormat, defaults().boolForKey(KMLUseMetricUnits), m_selectedDataType);
    const QStringList types = GPSOutputFormat::allowedFileTypes(m_selectedOutputFormat);

    FilePanel::SavePanelOptions options;
    options.allowedFileTypes = types;
    options.canSelectHiddenExtension = true;
    options.canCreateDirectories = true;
    // The default name is the current UTC time in the pattern shown, then " +0000." and the first
    // allowed extension.
    options.nameFieldStringValue = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        + QStringLiteral(" +0000.") + types.first();
    options.directory = defaults().stringForKey(gpsImportOutputDirectory);

    // The panel can outlive the screen or the preset, and the QPointers make the callback do
    // nothing once either is gone.
    QPointer<TRVImportViewController> self(this);
    QPointer<GPSPreset> kept(preset);
    FilePanel::beginSavePanel(window, options, [self, kept, run](int response, const QUrl &url) mutable {
        TRVImportViewController *screen = self.data();
        if (!screen)
            return;
        // A cancel or a non-local URL ends this Import attempt and releases the guard.
        if (response != FilePanel::kResponseOK || !url.isLocalFile()) {
            screen->m_importUnderway = false;
            return;
        }
        const QString path = url.toLocalFile();
        // The folder, not the file, is remembered for the next panel.
        screen->defaults().setObject(QFileInfo(path).path(), gpsImportOutputDirectory);
        run.insert(GPSRunSettingsOutPathKey, path);
        // The sheet begins on a further turn, after the save panel has closed. The guard is
        // released right before the sheet takes over the window.
        RunLoop::nextTurn(screen, [self, kept, run] {
            TRVImportViewController *later = self.data();
            if (!later)
                return;
            later->m_importUnderway = false;
            if (kept)
                later->startImportWithPreset(kept, run);
        });
    });
}

void TRVImportViewController::startImportWithPreset(GPSPreset *preset, const QVariantMap &settings)
{
    QWidget *window = this->window();
    if (!window || window == this || !preset)
        return;
    // The page gets the preset's helper, protocol and extra arguments along with the run's
    // settings, and is handed over to TRVSheetStarter.
    auto page = std::make_unique<TRVImportSheetViewController>();
    page->setHelperName(preset->helperName().value_or(QString()));
    page->setProtocol(preset->protocol().value_or(QString()));
    page->setAddlArguments(preset->addlArguments());
    page->setSettings(settings);
    TRVSheetStarter::beginSheet(window, std::move(page));
}

void TRVImportViewController::resetPreset()
{
    // Only a factory preset has settings to go back to; the user's own keep theirs (their port kind,
    // erase choice and remembered ports would be lost for good otherwise).
    if (m_selectedPreset)
        m_selectedPreset->reset();
    // The screen is derived again even without a preset, which sets the USB port and turns Erase
    // off.
    selectedPresetChanged();
}

void TRVImportViewController::reset()
{
    resetPreset();
    // The factory values are registered on a separate UserDefaults object and read back from it.
    UserDefaults factory;
    factory.registerDefaults(factoryDefaults());
    setSelectedDataType(static_cast<quint64>(factory.integerForKey(gpsImportSelectedDataType)));
    setSelectedOutputFormat(static_cast<quint64>(factory.integerForKey(gpsImportSelectedOutputFormat)));
}

void TRVImportViewController::configurePresets()
{
    // The editor is made with the context of the screen that first asks for it.
    if (!s_presetsEditor)
        s_presetsEditor = new GPSDevicePresetsWindowController(m_context);
    // It opens on the preset this screen shows.
    if (const qsizetype row = s_presetsEditor->arrangedObjects().indexOf(m_selectedPreset.data()); row >= 0)
        s_presetsEditor->setSelectionIndexes({static_cast<int>(row)});
    s_presetsEditor->showWindow(this);
}

void TRVImportViewController::showPresetNotesAction(QWidget *sender)
{
    // When called with null, the object that sent the current signal is used instead.
    if (!sender)
        sender = qobject_cast<QWidget *>(QObject::sender());
    const std::optional<QString> notes = m_selectedPreset ? m_selectedPreset->notes() : std::nullopt;
    // A preset without notes shows an empty text.
    showHelpText(notes.value_or(QString()), sender);
}
