#include "app/TRVMainViewController.h"

#include "app/TRVCustomCursorButton.h"
#include "app/TRVTabViewController.h"
#include "platform/Localization.h"
#include "platform/StringFormat.h"
#include "platform/UserDefaults.h"
#include "platform/VolumeMonitor.h"
#include "utilities/FileManagerTrelvane.h"

#include "ui_TRVMainViewController.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMainWindow>
#include <QStringDecoder>
#include <QUrl>

namespace {

const QString kQstarzFormatName = QStringLiteral("qstarz-bin");

QUrl gpsBabelWebsite()
{
    const auto setting = UserDefaults::standard().stringForKey(TRVGPSBabelWebsiteURLKey);
    QUrl url(setting && !setting->isEmpty() ? *setting : TRVGPSBabelDefaultWebsiteURL);
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        url = QUrl(TRVGPSBabelDefaultWebsiteURL);
    return url;
}

// Entries of one folder, not descending, hidden ones skipped, in the file system's order.
QFileInfoList folderEntries(const QString &folder)
{
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
}

// Whether the entry's kind can be read at all (a dangling link still has a kind of its own).
bool kindReadable(const QFileInfo &entry)
{
    return entry.exists() || entry.isSymLink();
}

bool isFolder(const QFileInfo &entry)
{
    return entry.isDir() && !entry.isSymLink();
}

// Whether an entry, links followed, is a FIFO, socket or device: opening one may wait for ever.
bool isSpecialFile(const QFileInfo &entry)
{
    return entry.exists() && !entry.isDir() && !qmr_isRegularFileAtPath(entry.filePath());
}

// A text file with its encoding detected: a byte-order mark, else UTF-8 when valid, else Latin-1.
// Only a regular file is read.
std::optional<QString> contentsOfTextFile(const QString &path)
{
    if (!qmr_isRegularFileAtPath(path))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (const auto encoding = QStringConverter::encodingForData(bytes)) {
        QStringDecoder decoder(*encoding);
        QString text = decoder.decode(bytes);
        if (!decoder.hasError())
            return text;
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

} // namespace

TRVMainViewController::TRVMainViewController(TRVTabViewController *tabViewController, QWidget *parent)
    : QWidget(parent)
    , m_tabViewController(tabViewController)
    , m_ui(new Ui::TRVMainViewController)
{
    m_ui->setupUi(this);
    m_notesTextField = m_ui->notesTextField;
    m_notesButton = m_ui->notesButton;
    if (m_tabViewController) {
        m_tabViewController->setParent(this);
        m_ui->tabContainer->layout()->addWidget(m_tabViewController);
    }
    viewDidLoad();
}

TRVMainViewController::~TRVMainViewController()
{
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
            name, nullptr, [this](const Notification &) { checkForKnownDevices(); }, this));
    }
    checkForKnownDevices();
}

TRVMainViewController *TRVMainViewController::mainViewOf(const QWidget *widget)
{
    if (!widget)
        return nullptr;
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
    if (m_additionalToolCredit) {
        notes = stringWithFormat(QStringLiteral("%@\n%@"), {m_gpsBabelCredit, *m_additionalToolCredit});
        if (m_notesButton) {
            const QCursor *current = QGuiApplication::overrideCursor();
            m_notesButton->setCursor(current ? *current : QCursor(Qt::ArrowCursor));
            m_notesButton->setToolTip(QString());
        }
        QObject::disconnect(m_buttonAction);
        m_buttonAction = {};
    } else {
        notes = stringWithFormat(QStringLiteral("%@\n%@"), {m_gpsBabelCredit, m_gpsBabelDonation});
        if (m_notesButton) {
            m_notesButton->setCursor(QCursor(Qt::PointingHandCursor));
            const QString key = QStringLiteral("Visit ") + gpsBabelWebsite().host();
            m_notesButton->setToolTip(Localization::localizedString(key));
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
    const QStringList volumes = VolumeMonitor::shared().mountedVolumeURLs();
    for (const QString &volume : volumes) {
        std::optional<QString> deviceName;
        std::optional<QStringList> logFiles;
        bool configSeen = false;
        bool sessionSeen = false;
        const QFileInfoList rootEntries = folderEntries(volume);
        for (const QFileInfo &entry : rootEntries) {
            if (kindReadable(entry) && isFolder(entry)) {
                const QString name = entry.fileName();
                if (name == QLatin1String("CONFIG")) {
                    deviceName = contentsOfTextFile(QDir(entry.filePath()).filePath(QStringLiteral("DeviceName.txt")));
                    configSeen = true;
                } else if (name == QLatin1String("SESSION")) {
                    QStringList files;
                    const QFileInfoList logEntries
                        = folderEntries(QDir(entry.filePath()).filePath(QStringLiteral("GPSLog")));
                    for (const QFileInfo &log : logEntries) {
                        if (kindReadable(log) && !isFolder(log) && !isSpecialFile(log)
                            && log.suffix() == QLatin1String("BIN"))
                            files.append(log.filePath());
                    }
                    logFiles = files;
                    sessionSeen = true;
                }
            }
            // Tested after every root entry: a card is announced again for each entry after the pair.
            if (sessionSeen && configSeen && logFiles && !logFiles->isEmpty()) {
                QVariantMap userInfo {
                    {TRVMassStorageDeviceFoundNotificationFormatNameKey, kQstarzFormatName},
                    {TRVMassStorageDeviceFoundNotificationFilePathsKey, *logFiles},
                };
                if (deviceName && !deviceName->isEmpty())
                    userInfo.insert(TRVMassStorageDeviceFoundNotificationDeviceNameKey, *deviceName);
                NotificationCenter::defaultCenter().post(TRVMassStorageDeviceFoundNotificationName, nullptr, userInfo);
            }
        }
    }
}
