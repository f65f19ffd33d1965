#include "app/TRVImportViewController.h"

#include "app/TRVMainViewController.h"
#include "app/TRVPopUpItems.h"
#include "app/TRVSheetStarter.h"
#include "app/sheets/TRVImportSheetViewController.h"
#include "devices/QMRbonjourObserver.h"
#include "devices/QMRserialObserver.h"
#include "devices/QMRusbObserver.h"
#include "engine/GPSHelper.h"
#include "engine/GPSHelperManager.h"
#include "engine/GPSRunSettings.h"
#include "engine/formats/GPSOutputFormat.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "engine/helpers/GPSBabelHelper.h"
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

const QString kSourceDeviceName = QStringLiteral("sourceDeviceName");

// The one presets editor of the process, made on first use and kept until the process ends.
GPSDevicePresetsWindowController *s_presetsEditor = nullptr;

// The port list's text for an entry.
QString entryTitle(const QVariantMap &entry)
{
    const QString source = entry.value(kSourceDeviceName).toString();
    if (source == TRVDirectUSBSourceDeviceName)
        return Localization::localizedString(QStringLiteral("USB device"));
    const QString name = entry.value(QStringLiteral("name")).toString();
    if (name.isEmpty() || name == source)
        return source;
    return QStringLiteral("%1 (%2)").arg(name, source);
}

} // namespace

TRVImportDeviceSources TRVImportDeviceSources::sharedObservers()
{
    TRVImportDeviceSources sources;
    QMRserialObserver *serial = QMRserialObserver::sharedObserver();
    QMRusbObserver *usb = QMRusbObserver::sharedObserver();
    QMRbonjourObserver *bonjour = QMRbonjourObserver::sharedObserver();
    sources.serialObserver = serial;
    sources.usbObserver = usb;
    sources.bonjourObserver = bonjour;
    sources.serialDevices = [serial] { return serial->serialDevices(); };
    sources.usbDevices = [usb] { return usb->usbDevices(); };
    sources.netServices = [bonjour] { return bonjour->netServices(); };
    sources.setServiceName = [bonjour](const std::optional<QString> &type) { bonjour->setServiceName(type); };
    sources.discoveryAvailable = [bonjour] { return bonjour->discoveryAvailable(); };
    return sources;
}

TRVImportViewController::TRVImportViewController(QWidget *parent, Dependencies dependencies)
    : TRVContentViewController(parent)
    , m_dependencies(std::move(dependencies))
    , m_ui(new Ui::TRVImportViewController)
{
    setObjectName(QStringLiteral("TRVImportViewController"));
    m_ui->setupUi(this);
    m_importButton = m_ui->importButton;
    m_presetPopUpButton = m_ui->presetPopUpButton;

    auto *portKinds = new QButtonGroup(this);
    portKinds->addButton(m_ui->usbPortButton, 0);
    portKinds->addButton(m_ui->serialPortButton, 1);
    portKinds->addButton(m_ui->wifiPortButton, 2);
    connect(portKinds, &QButtonGroup::idClicked, this, [this](int id) { setSelectedPort(id); });

    connect(m_ui->presetPopUpButton, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < m_presets.size())
            setSelectedPreset(m_presets.at(index));
    });
    connect(m_ui->ttyPopUpButton, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < m_ttyEntries.size())
            setPortName(m_ttyEntries.at(index).value(kSourceDeviceName).toString());
    });
    connect(m_ui->netServicePopUpButton, &QComboBox::activated, this, [this](int index) {
        setSelectedNetServiceIndex(index);
        // The service's name is remembered as the port name, which also recomputes the Import button.
        if (index >= 0 && index < m_netServices.size())
            setPortName(m_netServices.at(index)->name());
    });
    connect(m_ui->eraseCheckBox, &QCheckBox::toggled, this, [this](bool checked) { setErase(checked); });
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
    return m_dependencies.defaults ? *m_dependencies.defaults : UserDefaults::standard();
}

void TRVImportViewController::viewDidLoad()
{
    m_context
        = m_dependencies.context ? m_dependencies.context : GPSPresetManager::presetManager()->managedObjectContext();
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

    m_observingSelection = true;
    selectedPresetChanged();
    m_observingPort = true;
    selectedPortChanged();
    m_observingPortName = true;
    portNameChanged();

    m_sources
        = m_dependencies.deviceSources ? *m_dependencies.deviceSources : TRVImportDeviceSources::sharedObservers();
    observeNotification(QString(), m_sources.serialObserver, [this](const Notification &) {
        updateSourceDeviceNames();
        updateImportButtonEnabled();
    });
    observeNotification(QString(), m_sources.usbObserver, [this](const Notification &) {
        updateSourceDeviceNames();
        updateImportButtonEnabled();
    });
    observeNotification(QString(), m_sources.bonjourObserver, [this](const Notification &) {
        updateSourceDeviceNames();
        updateImportButtonEnabled();
    });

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
    const FetchRequest request = qmr_fetchRequestForEntityInManagedObjectContext<GPSPreset>(
        m_context, QList<SortDescriptor> {SortDescriptor::sortDescriptorWithKey(QStringLiteral("sortIndex"))});
    const auto objects = m_context->executeFetchRequest(request);
    if (!objects)
        return;
    for (ManagedObject *object : *objects) {
        if (auto *preset = qobject_cast<GPSPreset *>(object))
            m_presets.append(preset);
    }
}

void TRVImportViewController::scheduleRefetch()
{
    if (m_refetchPending)
        return;
    m_refetchPending = true;
    RunLoop::nextTurn(this, [this] {
        m_refetchPending = false;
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
    if (m_selectedPreset == preset)
        return;
    applySelectedPreset(preset);
}

void TRVImportViewController::applySelectedPreset(GPSPreset *preset)
{
    m_selectedPreset = preset;
    updatePresetControls();
    if (m_observingSelection)
        selectedPresetChanged();
}

void TRVImportViewController::updatePresetControls()
{
    const QSignalBlocker blocker(m_ui->presetPopUpButton);
    m_ui->presetPopUpButton->clear();
    int selected = -1;
    for (int i = 0; i < m_presets.size(); ++i) {
        GPSPreset *preset = m_presets.at(i);
        TRVPopUpItems::addItem(m_ui->presetPopUpButton, preset ? preset->name() : QString());
        if (preset && preset == m_selectedPreset)
            selected = i;
    }
    m_ui->presetPopUpButton->setCurrentIndex(selected);
    TRVPopUpItems::showCurrentItem(m_ui->presetPopUpButton);
    const bool hasNotes = m_selectedPreset && m_selectedPreset->notes() && !m_selectedPreset->notes()->isEmpty();
    m_ui->presetNotesButton->setEnabled(hasNotes);
}

void TRVImportViewController::setSelectedPort(qint64 port)
{
    m_selectedPort = port;
    updatePortControls();
    emit selectedPortValueChanged();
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
        const QSignalBlocker blocker(m_ui->eraseCheckBox);
        m_ui->eraseCheckBox->setChecked(erase);
    }
    emit eraseValueChanged();
}

std::optional<QString> TRVImportViewController::eraseUnavailableReason() const
{
    const std::optional<QString> helperName = m_selectedPreset ? m_selectedPreset->helperName() : std::nullopt;
    const GPSHelperClass *helperClass = helperName ? GPSHelperManager::helperClassWithName(*helperName) : nullptr;
    if (!helperClass || !helperClass->isKindOf(GPSBabelHelper::classDescriptor()))
        return std::nullopt;
    // GPSBabel goes on without an option its driver does not take: the logger would keep its log
    // while the run reported success.
    const GPSBabelFormatList *installed = GPSBabelFormatList::installedIfReady();
    const QString protocol = m_selectedPreset->protocol().value_or(QString());
    if (!installed || installed->isEmpty() || installed->takesOption(protocol, QStringLiteral("erase")))
        return std::nullopt;
    return Localization::localizedString(
        QStringLiteral("The installed GPSBabel cannot clear this logger: its driver %1 takes no erase option."))
        .arg(protocol);
}

void TRVImportViewController::updateEraseAvailability()
{
    const std::optional<QString> reason = eraseUnavailableReason();
    if (reason && m_erase)
        setErase(false);
    m_ui->eraseCheckBox->setEnabled(!reason);
    m_ui->eraseCheckBox->setToolTip(reason.value_or(m_eraseToolTip));
}

std::optional<QString> TRVImportViewController::importRefusal(GPSPreset *preset) const
{
    const std::optional<QString> helperName = preset->helperName();
    const GPSHelperClass *helperClass = helperName ? GPSHelperManager::helperClassWithName(*helperName) : nullptr;
    if (!helperClass || !helperClass->makeDownloadHelper)
        return std::nullopt;
    if (const std::unique_ptr<GPSHelper> helper = helperClass->makeDownloadHelper()) {
        if (auto missing = helper->missingTool())
            return missing;
    }
    if (!helperClass->isKindOf(GPSBabelHelper::classDescriptor()))
        return std::nullopt;
    const GPSBabelFormatList &installed = GPSBabelFormatList::installed();
    const QString protocol = preset->protocol().value_or(QString());
    if (installed.isEmpty() || installed.hasFormat(protocol))
        return std::nullopt;
    return Localization::localizedString(QStringLiteral("The installed GPSBabel has no driver %1 for this logger."))
        .arg(protocol);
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
    m_selectedServiceIndex = index >= 0 && index < m_netServices.size() ? index : -1;
    QComboBox *list = m_ui->netServicePopUpButton;
    {
        const QSignalBlocker blocker(list);
        // Without a selection the remembered service that is not advertised is shown, when there is one.
        const int absent = list->count() - 1;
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
        m_ui->dataTypePopUpButton->setCurrentIndex(m_selectedDataType <= 1 ? static_cast<int>(m_selectedDataType) : 2);
    }
    const QSignalBlocker blocker(m_ui->outputFormatPopUpButton);
    m_ui->outputFormatPopUpButton->setCurrentIndex(GPSOutputFormat::popUpIndex(m_selectedOutputFormat));
}

void TRVImportViewController::updatePortControls()
{
    const QList<QAbstractButton *> kinds {m_ui->usbPortButton, m_ui->serialPortButton, m_ui->wifiPortButton};
    for (int i = 0; i < kinds.size(); ++i) {
        const QSignalBlocker blocker(kinds[i]);
        kinds[i]->setAutoExclusive(false);
        kinds[i]->setChecked(i == m_selectedPort);
        kinds[i]->setAutoExclusive(true);
    }
    m_ui->ttyPopUpButton->setVisible(!useWiFi());
    m_ui->netServicePopUpButton->setVisible(useWiFi());
}

void TRVImportViewController::selectedPresetChanged()
{
    m_derivedSettings = m_selectedPreset ? m_selectedPreset->settingsDictionary() : std::nullopt;
    const QVariantMap settings = m_derivedSettings.value_or(QVariantMap());
    setSelectedPort(settings.contains(GPSRunSettingsDeviceKey) ? settings.value(GPSRunSettingsDeviceKey).toInt()
                                                               : GPSRunSettings::value(GPSPortKind::USB));
    setErase(settings.value(GPSRunSettingsEraseKey).toBool());
    updateEraseAvailability();
    updateHelperCredit();
    updatePresetControls();
}

void TRVImportViewController::selectedPortChanged()
{
    const auto key = GPSRunSettings::portNameKey(m_selectedPort);
    const QVariantMap settings
        = m_selectedPreset ? m_selectedPreset->settingsDictionary().value_or(QVariantMap()) : QVariantMap();
    if (key && settings.contains(*key) && settings.value(*key).typeId() == QMetaType::QString)
        setPortName(settings.value(*key).toString());
    else
        setPortName(std::nullopt);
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
    if (useWiFi()) {
        std::optional<QString> type;
        if (properties.value(QStringLiteral("service")).typeId() == QMetaType::QString)
            type = properties.value(QStringLiteral("service")).toString();
        if (m_sources.setServiceName)
            m_sources.setServiceName(type);
        const NetServicePtr previous
            = m_selectedServiceIndex >= 0 ? m_netServices.value(m_selectedServiceIndex) : nullptr;
        QList<NetServicePtr> services = m_sources.netServices ? m_sources.netServices() : QList<NetServicePtr>();
        services.removeIf([](const NetServicePtr &service) { return !service; });
        std::stable_sort(services.begin(), services.end(),
            [](const NetServicePtr &a, const NetServicePtr &b) { return a->name() < b->name(); });
        m_netServices = services;
        // The service of the remembered name (the chosen one when several share it). While it is
        // not advertised nothing is selected, and the name stays what it was: loggers are announced
        // one by one, and the remembered one may come after others. Only without a remembered name
        // does the list take the chosen service, else its first one.
        const int chosen = previous ? static_cast<int>(m_netServices.indexOf(previous)) : -1;
        const bool remembers = m_portName && !m_portName->isEmpty();
        int selected = -1;
        if (remembers) {
            if (chosen >= 0 && m_netServices.at(chosen)->name() == *m_portName)
                selected = chosen;
            for (int i = 0; i < m_netServices.size() && selected < 0; ++i) {
                if (m_netServices.at(i)->name() == *m_portName)
                    selected = i;
            }
        } else {
            selected = chosen;
            if (selected < 0 && !m_netServices.isEmpty())
                selected = 0;
        }
        const bool available = !m_sources.discoveryAvailable || m_sources.discoveryAvailable();
        {
            QComboBox *list = m_ui->netServicePopUpButton;
            const QSignalBlocker blocker(list);
            list->clear();
            for (const NetServicePtr &service : std::as_const(m_netServices))
                TRVPopUpItems::addItem(list, service->name());
            if (remembers && selected < 0)
                TRVPopUpItems::addAbsentItem(list, *m_portName,
                    Localization::localizedString(
                        QStringLiteral("“%1” is not on the network now. Switch it on, or choose another logger."))
                        .arg(*m_portName));
            list->setPlaceholderText(available
                    ? Localization::localizedString(QStringLiteral("Looking for devices…"))
                    : Localization::localizedString(QStringLiteral("Network discovery is not available")));
        }
        setSelectedNetServiceIndex(selected);
        return;
    }

    QList<QVariantMap> entries;
    const std::optional<GPSPortKind> kind = selectedPortKind();
    if (kind == GPSPortKind::USB || kind == GPSPortKind::Serial) {
        if (kind == GPSPortKind::USB && properties.value(QStringLiteral("vendorID")).toLongLong() > 0)
            entries.append(QVariantMap {{kSourceDeviceName, TRVDirectUSBSourceDeviceName}});
        const QList<QVariantMap> serial = m_sources.serialDevices ? m_sources.serialDevices() : QList<QVariantMap>();
        // Serial kind: the ports that do not sit on a USB device; USB kind: those that do (adapters).
        const bool wantsLocation = kind == GPSPortKind::USB;
        for (QVariantMap record : serial) {
            if (record.contains(QStringLiteral("locationID")) != wantsLocation)
                continue;
            record.insert(kSourceDeviceName, record.value(QStringLiteral("ttyDevice")));
            entries.append(record);
        }
    }
    m_ttyEntries = entries;
    QComboBox *ports = m_ui->ttyPopUpButton;
    const QSignalBlocker blocker(ports);
    ports->clear();
    int selected = -1;
    for (int i = 0; i < m_ttyEntries.size(); ++i) {
        TRVPopUpItems::addItem(ports, entryTitle(m_ttyEntries.at(i)));
        if (m_portName && m_ttyEntries.at(i).value(kSourceDeviceName).toString() == *m_portName)
            selected = i;
    }
    // A remembered port that is not attached is still named, greyed (in the closed pop-up too), so
    // the user sees which port the preset expects and why Import is off; it is no entry of the port
    // list and cannot be chosen.
    if (selected < 0 && m_portName && !m_portName->isEmpty()
        && (kind == GPSPortKind::USB || kind == GPSPortKind::Serial)) {
        const QString title = entryTitle(QVariantMap {{kSourceDeviceName, *m_portName}});
        TRVPopUpItems::addAbsentItem(ports, title,
            *m_portName == TRVDirectUSBSourceDeviceName
                ? Localization::localizedString(QStringLiteral("The logger is not attached by USB now."))
                : Localization::localizedString(QStringLiteral("The port %1 is not attached now.")).arg(*m_portName));
        selected = ports->count() - 1;
    }
    ports->setCurrentIndex(selected);
    TRVPopUpItems::showCurrentItem(ports);
}

void TRVImportViewController::updateImportButtonEnabled()
{
    bool enabled = false;
    if (!m_selectedPreset) {
        enabled = false;
    } else if (useWiFi()) {
        enabled = m_selectedServiceIndex >= 0 && m_selectedServiceIndex < m_netServices.size();
    } else if (!m_portName) {
        enabled = false;
    } else if (*m_portName == TRVDirectUSBSourceDeviceName) {
        const QVariantMap properties
            = m_selectedPreset ? m_selectedPreset->properties().value_or(QVariantMap()) : QVariantMap();
        const qint64 vendor = properties.value(QStringLiteral("vendorID")).toLongLong();
        const bool matchProduct = properties.contains(QStringLiteral("productID"));
        const qint64 product = properties.value(QStringLiteral("productID")).toLongLong();
        const QList<QVariantMap> devices = m_sources.usbDevices ? m_sources.usbDevices() : QList<QVariantMap>();
        enabled = std::any_of(devices.cbegin(), devices.cend(), [&](const QVariantMap &device) {
            return device.value(QStringLiteral("vendor")).toLongLong() == vendor
                && (!matchProduct || device.value(QStringLiteral("product")).toLongLong() == product);
        });
    } else {
        enabled = std::any_of(m_ttyEntries.cbegin(), m_ttyEntries.cend(),
            [this](const QVariantMap &entry) { return entry.value(kSourceDeviceName).toString() == *m_portName; });
    }
    m_importButton->setEnabled(enabled);
}

void TRVImportViewController::showEvent(QShowEvent *event)
{
    TRVContentViewController::showEvent(event);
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
    if (helperClass && !helperClass->isKindOf(GPSBabelHelper::classDescriptor())
        && helperClass->respondsToCreditString())
        credit = helperClass->creditString();
    mainView->setAdditionalToolCredit(credit);
}

void TRVImportViewController::convert()
{
    QWidget *window = this->window();
    if (!window || window == this)
        return;
    QPointer<GPSPreset> preset = m_selectedPreset.data();
    if (!preset || m_importUnderway)
        return;
    const qint64 port = m_selectedPort;
    // A Wi-Fi run needs a chosen service; without one nothing is started and nothing is stored.
    const bool hasService = m_selectedServiceIndex >= 0 && m_selectedServiceIndex < m_netServices.size();
    if (GPSRunSettings::portKind(port) == GPSPortKind::WiFi && !hasService)
        return;

    QVariantMap settings = preset->settingsDictionary().value_or(QVariantMap());
    settings.insert(GPSRunSettingsDeviceKey, QVariant(qlonglong(port)));
    settings.insert(GPSRunSettingsEraseKey, QVariant(m_erase));
    if (GPSRunSettings::portKind(port) == GPSPortKind::WiFi) {
        // The name stored is that of the service the run uses.
        setPortName(m_netServices.at(m_selectedServiceIndex)->name());
    }
    if (const auto key = GPSRunSettings::portNameKey(port)) {
        if (m_portName)
            settings.insert(*key, *m_portName);
        else
            settings.remove(*key);
    }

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
    m_derivedSettings = preset->settingsDictionary();

    if (GPSRunSettings::portKind(port) == GPSPortKind::WiFi) {
        // The service belongs to this run only; it is never stored in the preset.
        settings.insert(GPSRunSettingsWifiServiceKey, QVariant::fromValue(m_netServices.at(m_selectedServiceIndex)));
    }

    // Until its sheet has begun (the sheet then blocks the window) or its save panel was cancelled,
    // a further press is ignored: it would open a second panel and start a second run on the same
    // logger.
    m_importUnderway = true;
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
    if (const std::optional<QString> refusal = importRefusal(preset)) {
        m_importUnderway = false;
        PlatformError error;
        error.domain = QStringLiteral("TRVImport");
        error.code = 1;
        error.localizedDescription = Localization::localizedString(QStringLiteral("Failed to import GPS data"));
        error.userInfo.insert(QStringLiteral("NSLocalizedFailureReason"), *refusal);
        ErrorPresenter::present(error, window);
        return;
    }
    QVariantMap run = settings;
    run.insert(GPSRunSettingsOutFormatKey,
        GPSOutputFormat::formatName(m_selectedOutputFormat, defaults().boolForKey(KMLUseMetricUnits)));
    run.insert(GPSRunSettingsDataTypesKey, GPSOutputFormat::dataTypes(m_selectedDataType));
    const QStringList types = GPSOutputFormat::allowedFileTypes(m_selectedOutputFormat);

    FilePanel::SavePanelOptions options;
    options.allowedFileTypes = types;
    options.canSelectHiddenExtension = true;
    options.canCreateDirectories = true;
    options.nameFieldStringValue = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        + QStringLiteral(" +0000.") + types.first();
    options.directory = defaults().stringForKey(gpsImportOutputDirectory);

    QPointer<TRVImportViewController> self(this);
    QPointer<GPSPreset> kept(preset);
    FilePanel::beginSavePanel(window, options, [self, kept, run](int response, const QUrl &url) mutable {
        TRVImportViewController *screen = self.data();
        if (!screen)
            return;
        if (response != FilePanel::kResponseOK || !url.isLocalFile()) {
            screen->m_importUnderway = false;
            return;
        }
        const QString path = url.toLocalFile();
        screen->defaults().setObject(QFileInfo(path).path(), gpsImportOutputDirectory);
        run.insert(GPSRunSettingsOutPathKey, path);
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
    selectedPresetChanged();
}

void TRVImportViewController::reset()
{
    resetPreset();
    UserDefaults factory;
    factory.registerDefaults(factoryDefaults());
    setSelectedDataType(static_cast<quint64>(factory.integerForKey(gpsImportSelectedDataType)));
    setSelectedOutputFormat(static_cast<quint64>(factory.integerForKey(gpsImportSelectedOutputFormat)));
}

void TRVImportViewController::configurePresets()
{
    if (!s_presetsEditor)
        s_presetsEditor = new GPSDevicePresetsWindowController(m_context);
    // It opens on the preset this screen shows.
    if (const qsizetype row = s_presetsEditor->arrangedObjects().indexOf(m_selectedPreset.data()); row >= 0)
        s_presetsEditor->setSelectionIndexes({static_cast<int>(row)});
    s_presetsEditor->showWindow(this);
}

void TRVImportViewController::showPresetNotesAction(QWidget *sender)
{
    if (!sender)
        sender = qobject_cast<QWidget *>(QObject::sender());
    const std::optional<QString> notes = m_selectedPreset ? m_selectedPreset->notes() : std::nullopt;
    showHelpText(notes.value_or(QString()), sender);
}
