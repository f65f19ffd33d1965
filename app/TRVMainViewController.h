#pragma once

#include "app/TRVCustomCursorButton.h"
#include "app/TRVMemoryCardScanner.h"
#include "platform/NotificationCenter.h"

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <optional>

class TRVTabViewController;

namespace Ui {
class TRVMainViewController;
}

// Posted on the default center, with no object, for each mounted memory card of a Qstarz logger
// that holds log files.
inline const QString TRVMassStorageDeviceFoundNotificationName
    = QStringLiteral("TRVMassStorageDeviceFoundNotificationName");
// The converter format name of the log files: "qstarz-bin".
inline const QString TRVMassStorageDeviceFoundNotificationFormatNameKey
    = QStringLiteral("TRVMassStorageDeviceFoundNotificationFormatNameKey");
// The full paths of the log files (a QStringList, never empty), in the folder's listing order.
inline const QString TRVMassStorageDeviceFoundNotificationFilePathsKey
    = QStringLiteral("TRVMassStorageDeviceFoundNotificationFilePathsKey");
// The device name; present only when it is a non-empty text.
inline const QString TRVMassStorageDeviceFoundNotificationDeviceNameKey
    = QStringLiteral("TRVMassStorageDeviceFoundNotificationDeviceNameKey");

// The setting that holds the converter project's web address, opened by the donation button.
inline const QString TRVGPSBabelWebsiteURLKey = QStringLiteral("GPSBabelWebsiteURL");
inline const QString TRVGPSBabelDefaultWebsiteURL = QStringLiteral("https://www.gpsbabel.org");

// The main view: the tab controller with the screens, and a notes line that credits GPSBabel and
// either the current screen's external tool or asks for a donation to the GPSBabel project. It also
// looks for memory-card loggers on the mounted volumes when it loads and after volume changes; the
// search runs off the main thread and its notifications are posted on the main thread.
class TRVMainViewController : public QWidget
{
    Q_OBJECT
public:
    // Takes ownership of tabViewController.
    explicit TRVMainViewController(TRVTabViewController *tabViewController, QWidget *parent = nullptr);
    ~TRVMainViewController() override;

    TRVTabViewController *tabViewController() const { return m_tabViewController; }
    QLabel *notesTextField() const { return m_notesTextField; }
    TRVCustomCursorButton *notesButton() const { return m_notesButton; }

    const QString &gpsBabelCredit() const { return m_gpsBabelCredit; }
    const QString &gpsBabelDonation() const { return m_gpsBabelDonation; }
    const std::optional<QString> &additionalToolCredit() const { return m_additionalToolCredit; }

    // The credit of the current screen's helper, none for helpers without one.
    void setAdditionalToolCredit(const std::optional<QString> &credit);
    void updateNotes();
    // Starts a search of the mounted volumes on local block devices; the memory-card notification is
    // posted for each card found, in volume order, as the volumes answer. A volume that does not
    // answer within the scanner's deadline is skipped.
    void checkForKnownDevices();
    // A search after a volume change: changes within kVolumeChangeDelayMs of each other share one.
    void scheduleCheckForKnownDevices();
    static constexpr int kVolumeChangeDelayMs = 250;

    TRVMemoryCardScanner *memoryCardScanner() const { return m_scanner; }

    // The main view of the window that holds widget, if that window has one.
    static TRVMainViewController *mainViewOf(const QWidget *widget);

public Q_SLOTS:
    // Opens the converter project's web site in the user's browser.
    void gpsBabelDonationAction();

private:
    void viewDidLoad();

    QString m_gpsBabelCredit;
    QString m_gpsBabelDonation;
    std::optional<QString> m_additionalToolCredit;
    QPointer<QLabel> m_notesTextField;
    QPointer<TRVCustomCursorButton> m_notesButton;
    TRVTabViewController *m_tabViewController = nullptr;
    QMetaObject::Connection m_buttonAction;
    std::vector<NotificationCenter::Token> m_volumeObservations;
    TRVMemoryCardScanner *m_scanner = nullptr;
    QTimer m_volumeChangeTimer;
    Ui::TRVMainViewController *m_ui = nullptr;
};
