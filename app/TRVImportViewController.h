#pragma once

#include "app/TRVContentViewController.h"
#include "app/TRVImportPortList.h"
#include "engine/GPSRunSettings.h"
#include "platform/NetService.h"
#include "presets/GPSPreset.h"

#include <QComboBox>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class ManagedObjectContext;
class TRVTitleListModel;
class UserDefaults;

namespace Ui {
class TRVImportViewController;
}

inline const QString gpsImportSelectedPreset = QStringLiteral("gpsImportSelectedPreset");
inline const QString gpsImportSelectedDataType = QStringLiteral("gpsImportSelectedDataType");
inline const QString gpsImportSelectedOutputFormat = QStringLiteral("gpsImportSelectedOutputFormat");
inline const QString gpsImportOutputDirectory = QStringLiteral("gpsImportOutputDirectory");

// What the import screen works with; each left empty is the application's own.
struct TRVImportDependencies
{
    // The preset store's context; the preset manager's when null.
    ManagedObjectContext *context = nullptr;
    // standard() when null; not owned.
    UserDefaults *defaults = nullptr;
    // The shared observers when absent.
    std::optional<TRVImportDeviceSources> deviceSources;
};

// The screen that starts a device download: the user picks a preset, a port kind (USB, serial,
// Wi-Fi), a port or network service, whether to erase the logger afterwards, the data types and the
// output format, presses Import and names the output file. The screen completes the preset's settings
// for the run (TRVImportRunSettings) and hands them to an import progress page in a navigation sheet.
// Its port and service lists (TRVImportPortList) follow the device observers; what would stop a run
// is told before the save panel (TRVImportRefusals); and it tells the main view which credit line to
// show.
//
// What it shows is derived from the selected preset's settings in one place (selectedPresetChanged),
// again whenever those settings change in the store (Reset Settings, Undo, Redo in the presets
// editor); an Import stores its choices outside the store's undo history. One Import at a time: a
// press is ignored from Import until the run's sheet has begun or the save panel ended without a
// file. The Wi-Fi service is chosen by the remembered name: while that logger is not advertised
// nothing is selected, the name is shown greyed and Import is off; the name changes only when the
// user picks a service, and Import stores the service used. An absent remembered port is greyed
// likewise, in the closed pop-up too, with the reason in its tool tip.
class TRVImportViewController : public TRVContentViewController
{
    Q_OBJECT
    Q_PROPERTY(qint64 selectedPort READ selectedPort WRITE setSelectedPort NOTIFY selectedPortValueChanged)
    Q_PROPERTY(bool erase READ erase WRITE setErase NOTIFY eraseValueChanged)
    Q_PROPERTY(
        qulonglong selectedDataType READ selectedDataType WRITE setSelectedDataType NOTIFY selectedDataTypeValueChanged)
    Q_PROPERTY(qulonglong selectedOutputFormat READ selectedOutputFormat WRITE setSelectedOutputFormat NOTIFY
            selectedOutputFormatValueChanged)
    Q_PROPERTY(bool useWiFi READ useWiFi NOTIFY useWiFiValueChanged)

public:
    using Dependencies = TRVImportDependencies;

    explicit TRVImportViewController(QWidget *parent = nullptr, Dependencies dependencies = {});
    ~TRVImportViewController() override;

    // Properties.
    qint64 selectedPort() const { return m_selectedPort; }
    // Always tells its observers, also when the value is unchanged.
    void setSelectedPort(qint64 port);
    const std::optional<QString> &portName() const { return m_portName; }
    void setPortName(const std::optional<QString> &portName);
    bool erase() const { return m_erase; }
    void setErase(bool erase);
    quint64 selectedDataType() const { return m_selectedDataType; }
    void setSelectedDataType(quint64 dataType);
    quint64 selectedOutputFormat() const { return m_selectedOutputFormat; }
    void setSelectedOutputFormat(quint64 outputFormat);
    std::optional<GPSPortKind> selectedPortKind() const { return GPSRunSettings::portKind(m_selectedPort); }
    bool useWiFi() const { return selectedPortKind() == GPSPortKind::WiFi; }

    // The preset list (in stored order), its selection and the port and service lists.
    const QList<QPointer<GPSPreset>> &presets() const { return m_presets; }
    GPSPreset *selectedPreset() const { return m_selectedPreset; }
    void setSelectedPreset(GPSPreset *preset);
    const QList<QVariantMap> &ttyEntries() const { return m_ports.ttyEntries(); }
    const QList<NetServicePtr> &netServices() const { return m_ports.netServices(); }
    int selectedNetServiceIndex() const { return m_selectedServiceIndex; }
    void setSelectedNetServiceIndex(int index);

    QPushButton *importButton() const { return m_importButton; }
    QComboBox *presetPopUpButton() const { return m_presetPopUpButton; }
    QComboBox *ttyPopUpButton() const;
    QComboBox *netServicePopUpButton() const;

    void selectedPresetChanged();
    void selectedPortChanged();
    void portNameChanged();
    void updateSourceDeviceNames();
    void updateImportButtonEnabled();
    void updateHelperCredit();
    void importWithPreset(GPSPreset *preset, const QVariantMap &settings);
    void startImportWithPreset(GPSPreset *preset, const QVariantMap &settings);

public Q_SLOTS:
    // Import.
    void convert();
    void reset();
    void resetPreset();
    void configurePresets();
    void showPresetNotesAction(QWidget *sender = nullptr);

Q_SIGNALS:
    void selectedPortValueChanged();
    void portNameValueChanged();
    void eraseValueChanged();
    void selectedDataTypeValueChanged();
    void selectedOutputFormatValueChanged();
    void useWiFiValueChanged();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void viewDidLoad();
    void viewDidAppear();
    UserDefaults &defaults() const;
    void fetchPresets();
    void scheduleRefetch();
    // Selects the preset and derives the screen's values from it, also when it is already selected.
    void applySelectedPreset(GPSPreset *preset);
    void updatePresetControls();
    void updatePortControls();
    void updateChoiceControls();
    // The Erase box is offered only where the preset's tool can clear the logger: a GPSBabel driver
    // that takes no erase option disables it, its tool tip saying why.
    void updateEraseAvailability();
    void updateServiceList(const QVariantMap &properties);

    Dependencies m_dependencies;
    TRVImportPortList m_ports;
    QPointer<ManagedObjectContext> m_context;
    Ui::TRVImportViewController *m_ui = nullptr;
    QPushButton *m_importButton = nullptr;
    QComboBox *m_presetPopUpButton = nullptr;

    QList<QPointer<GPSPreset>> m_presets;
    // The preset pop-up's rows: the names of m_presets, in its order.
    TRVTitleListModel *m_presetTitles = nullptr;
    QPointer<GPSPreset> m_selectedPreset;
    int m_selectedServiceIndex = -1;

    qint64 m_selectedPort = 0;
    std::optional<QString> m_portName;
    bool m_erase = false;
    QString m_eraseToolTip; // the Erase box's own tool tip
    // The selected preset's settings the values above were derived from.
    std::optional<QVariantMap> m_derivedSettings;
    quint64 m_selectedDataType = 0;
    quint64 m_selectedOutputFormat = 0;

    bool m_observingSelection = false;
    bool m_observingPort = false;
    bool m_observingPortName = false;
    bool m_refetchPending = false;
    // From Import until the run's sheet has begun or the save panel has ended without a file.
    bool m_importUnderway = false;
};
