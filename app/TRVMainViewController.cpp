/*
 * Builds the main view from its form, puts the tab controller into the tab container and fills the
 * notes line. updateNotes sets the notes line and the donation button from the GPSBabel texts and
 * the optional helper credit. Volume rename, mount and unmount notifications go through a
 * single-shot timer to checkForKnownDevices, which hands the mounted local volumes to the
 * memory-card scanner. Each finding the scanner reports is posted again as a mass-storage-found
 * notification on the default center.
 */
#include "app/TRVMainViewController.h"

#include "app/TRVCustomCursorButton.h"
#include "app/TRVTabViewController.h"
#include "platform/Localization.h"
#include "platform/StringFormat.h"
#include "platform/UserDefaults.h"
#include "platform/VolumeMonitor.h"

#include "ui_TRVMainViewController.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QMainWindow>
#include <QUrl>

namespace {

// A missing or empty setting gives the default address, and so does one that does not parse or is
// not https, such as an http address; the button therefore opens only https addresses.
QUrl gpsBabelWebsite()
{
    const auto setting = UserDefaults::standard().stringForKey(TRVGPSBabelWebsiteURLKey);
    QUrl url(setting && !setting->isEmpty() ? *setting : TRVGPSBabelDefaultWebsiteURL);
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        url = QUrl(TRVGPSBabelDefaultWebsiteURL);
    return url;
}

} // namespace

TRVMainViewController::TRVMainViewController(TRVTabViewController *tabViewController, QWidget *parent)
    : QWidget(parent)
    , m_tabViewController(tabViewController)
    , m_scanner(new TRVMemoryCardScanner(this))
    , m_ui(new Ui::TRVMainViewController)
{
    m_volumeChangeTimer.setSingleShot(true);
    m_volumeChangeTimer.setInterval(kVolumeChangeDelayMs);
    connect(&m_volumeChangeTimer, &QTimer::timeout, this, &TRVMainViewController::checkForKnownDevices);
    // Each finding's user info is posted unchanged, one notification per card.
    connect(m_scanner, &TRVMemoryCardScanner::volumeScanned, this,
        [](const QString &, const TRVMemoryCardScanner::Findings &findings) {
            for (const QVariantMap &userInfo : findings)
                NotificationCenter::defaultCenter().post(TRVMassStorageDeviceFoundNotificationName, nullptr, userInfo);
        });
    // The form is set up before its widgets are taken and before viewDidLoad, which writes into
    // them.
    m_ui->setupUi(this);
    m_notesTextField = m_ui->notesTextField;
    m_notesButton = m_ui->notesButton;
    if (m_tabViewController) {
        // Reparented so the tab controller is deleted with this view.
        m_tabViewController->setParent(this);
        m_ui->tabContainer->layout()->addWidget(m_tabViewController);
    }
    viewDidLoad();
}

TRVMainViewController::~TRVMainViewController()
{
    // The observers capture this, so they are removed before the view goes.
    for (NotificationCenter::Token token : m_volumeObservations)
        VolumeMonitor::notificationCenter().removeObserver(token);
    delete m_ui;
}

void TRVMainViewController::viewDidLoad()
{
    m_gpsBabelCredit = QStringLiteral("Trelvane uses the open-source command line tool GPSBabel.");
    m_gpsBabelDonation
        = QStringLiteral("Please show your support by making a donation to the GPSBabel project. Thank you.");
    updateNotes();

    NotificationCenter &workspace = VolumeMonitor::notificationCenter();
    for (const QString &name :
        {NSWorkspaceDidRenameVolumeNotification, NSWorkspaceDidMountNotification, NSWorkspaceDidUnmountNotification}) {
        m_volumeObservations.push_back(workspace.addObserver(
            name, nullptr, [this](const Notification &) { scheduleCheckForKnownDevices(); }, this));
    }
    // A first search at load, without waiting for a volume change.
    checkForKnownDevices();
}

TRVMainViewController *TRVMainViewController::mainViewOf(const QWidget *widget)
{
    if (!widget)
        return nullptr;
    // Only a QMainWindow whose central widget is this class counts; any other window gives null.
    if (auto *window = qobject_cast<QMainWindow *>(widget->window()))
        return qobject_cast<TRVMainViewController *>(window->centralWidget());
    return nullptr;
}

void TRVMainViewController::setAdditionalToolCredit(const std::optional<QString> &credit)
{
    m_additionalToolCredit = credit;
    updateNotes();
}

void TRVMainViewController::updateNotes()
{
    QString notes;
    // With a helper credit the button is inert: its cursor follows any override cursor or else is
    // the arrow, and its click connection is cut.
    if (m_additionalToolCredit) {
        notes = stringWithFormat(QStringLiteral("%@\n%@"), {m_gpsBabelCredit, *m_additionalToolCredit});
        if (m_notesButton) {
            const QCursor *current = QGuiApplication::overrideCursor();
            m_notesButton->setCursor(current ? *current : QCursor(Qt::ArrowCursor));
            m_notesButton->setToolTip(QString());
            // It does nothing while a credit is shown, and looks so.
            m_notesButton->setEnabled(false);
        }
        QObject::disconnect(m_buttonAction);
        m_buttonAction = {};
    } else {
        notes = stringWithFormat(QStringLiteral("%@\n%@"), {m_gpsBabelCredit, m_gpsBabelDonation});
        if (m_notesButton) {
            m_notesButton->setCursor(QCursor(Qt::PointingHandCursor));
            m_notesButton->setEnabled(true);
            // The tool tip is the localized "Visit <host>" for the configured address.
            const QString key = QStringLiteral("Visit ") + gpsBabelWebsite().host();
            m_notesButton->setToolTip(Localization::localizedString(key));
            // Connects only once, so repeated updateNotes calls do not open the site several times
            // per click.
            if (!m_buttonAction)
                m_buttonAction = connect(
                    m_notesButton, &QPushButton::clicked, this, &TRVMainViewController::gpsBabelDonationAction);
        }
    }
    if (m_notesTextField)
        m_notesTextField->setText(notes);
}

void TRVMainViewController::gpsBabelDonationAction()
{
    QDesktopServices::openUrl(gpsBabelWebsite());
}

void TRVMainViewController::checkForKnownDevices()
{
    // Stopping the timer lets a direct search take the place of a pending scheduled one.
    m_volumeChangeTimer.stop();
    m_scanner->scan(VolumeMonitor::shared().mountedLocalVolumeURLs());
}

void TRVMainViewController::scheduleCheckForKnownDevices()
{
    // A running timer is not restarted: the first change sets when the search runs, and later
    // changes during the wait share it.
    if (!m_volumeChangeTimer.isActive())
        m_volumeChangeTimer.start();
}
