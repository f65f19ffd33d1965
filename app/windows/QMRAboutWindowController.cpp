#include "app/windows/QMRAboutWindowController.h"

#include "platform/AppBundle.h"
#include "platform/Localization.h"
#include "platform/SideWindow.h"
#include "platform/StringFormat.h"
#include "platform/WindowShortcuts.h"

#include "ui_QMRAboutWindowController.h"

#include <QFile>
#include <QLayout>
#include <QStringDecoder>

namespace {

QString infoString(const QString &key)
{
    return AppBundle::objectForInfoDictionaryKey(key).toString();
}

} // namespace

QMRAboutWindowController::QMRAboutWindowController(QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(nibName());
    WindowShortcuts::installClose(this, WindowShortcuts::Kind::Panel);
}

QMRAboutWindowController::~QMRAboutWindowController()
{
    // m_ui stays null until loadWindow() runs, and deleting a null pointer does nothing, so a
    // window that was never shown needs no check here.
    delete m_ui;
}

std::optional<QString> QMRAboutWindowController::readRichText(const std::optional<QString> &path)
{
    if (!path)
        return std::nullopt;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // The encoding comes from the HTML itself (a byte-order mark or a declared charset); without
    // either, the bytes are taken as UTF-8.
    QStringDecoder decoder(QStringConverter::encodingForHtml(bytes).value_or(QStringConverter::Utf8));
    QString text = decoder.decode(bytes);
    // A decoding error drops the whole text, so the pane shows empty rather than partly garbled
    // HTML; a Latin-1 file with no declared charset, for example, ends here.
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void QMRAboutWindowController::loadWindow()
{
    // The show methods call this every time, so it must do nothing after the first load.
    if (m_ui)
        return;
    m_ui = new Ui::QMRAboutWindowController;
    m_ui->setupUi(this);
    // Guarded pointers become null when their widget is deleted, as the licence and
    // acknowledgments buttons can be by the path setters.
    m_placeHolderView = m_ui->placeHolderView;
    m_creditsView = m_ui->creditsView;
    m_licenseAgreementView = m_ui->licenseAgreementView;
    m_acknowledgmentsView = m_ui->acknowledgmentsView;
    m_creditsTextView = m_ui->creditsTextView;
    m_licenseAgreementTextView = m_ui->licenseAgreementTextView;
    m_acknowledgmentsTextView = m_ui->acknowledgmentsTextView;
    m_creditsButton = m_ui->creditsButton;
    m_licenseAgreementButton = m_ui->licenseAgreementButton;
    m_acknowledgmentsButton = m_ui->acknowledgmentsButton;
    // The panes wait, hidden, until showView() puts one into the placeholder.
    for (QWidget *pane : {m_creditsView.data(), m_licenseAgreementView.data(), m_acknowledgmentsView.data()})
        pane->hide();
    // The pane store is where showView() parks panes that are not shown; it stays hidden so they
    // never appear on their own.
    m_ui->paneStore->hide();
    connect(m_creditsButton, &QPushButton::clicked, this, &QMRAboutWindowController::showCredits);
    connect(m_licenseAgreementButton, &QPushButton::clicked, this, &QMRAboutWindowController::showLicenseAgreement);
    connect(m_acknowledgmentsButton, &QPushButton::clicked, this, &QMRAboutWindowController::showAcknowledgments);
    // The icon is set only when the resource exists; scaling keeps the aspect ratio, so a 512×256
    // image becomes 96×48.
    if (const auto icon = AppBundle::pathForResource(QStringLiteral("AppIcon"), QStringLiteral("png")))
        m_ui->iconView->setPixmap(QPixmap(*icon).scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // Runs last because windowDidLoad() uses the buttons and browsers fetched above.
    windowDidLoad();
}

void QMRAboutWindowController::windowDidLoad()
{
    // Only unset values are filled, so anything given through a setter before loading is kept.
    if (!m_appName)
        m_appName = infoString(QStringLiteral("CFBundleName"));
    if (!m_appVersion) {
        m_appVersion = stringWithFormat(Localization::localizedString(QStringLiteral("Version %@ (Build %@)")),
            {infoString(QStringLiteral("CFBundleShortVersionString")), infoString(QStringLiteral("CFBundleVersion"))});
    }
    if (!m_appCopyright)
        m_appCopyright
            = Localization::localizedString(infoString(QStringLiteral("NSHumanReadableCopyright")), "InfoPlist");
    m_creditsButton->setText(Localization::localizedString(QStringLiteral("Credits")));
    m_licenseAgreementButton->setText(Localization::localizedString(QStringLiteral("License Agreement")));
    m_acknowledgmentsButton->setText(Localization::localizedString(QStringLiteral("Acknowledgments")));
    // When the bundle has no License.html, the lookup yields no path and the setter deletes the
    // licence button; the same holds for acknowledgments below.
    if (!m_licenseAgreementPath)
        setLicenseAgreementPath(AppBundle::pathForResource(QStringLiteral("License"), QStringLiteral("html")));
    if (!m_acknowledgmentsPath)
        setAcknowledgmentsPath(AppBundle::pathForResource(QStringLiteral("Acknowledgments"), QStringLiteral("html")));
    // Credits have no path setter, so the file is read directly; an unreadable file leaves them
    // unset and the pane empty.
    if (!m_appCredits)
        m_appCredits = readRichText(AppBundle::pathForResource(QStringLiteral("Credits"), QStringLiteral("html")));
    for (QTextBrowser *view :
        {m_creditsTextView.data(), m_licenseAgreementTextView.data(), m_acknowledgmentsTextView.data()}) {
        view->setReadOnly(true);
        view->setOpenExternalLinks(true);
    }
    updateBindings();
}

// Absent values show as empty text; before loading there is nothing to fill, and windowDidLoad()
// pushes the stored values later.
void QMRAboutWindowController::updateBindings()
{
    if (!m_ui)
        return;
    m_ui->appNameField->setText(m_appName.value_or(QString()));
    m_ui->appVersionField->setText(m_appVersion.value_or(QString()));
    m_ui->appCopyrightField->setText(m_appCopyright.value_or(QString()));
    m_creditsTextView->setHtml(m_appCredits.value_or(QString()));
    m_licenseAgreementTextView->setHtml(m_licenseAgreementString.value_or(QString()));
    m_acknowledgmentsTextView->setHtml(m_acknowledgmentsString.value_or(QString()));
}

// Every call lands on the credits pane, so reopening the window resets whatever pane was chosen
// before.
void QMRAboutWindowController::showWindow(QObject *sender)
{
    Q_UNUSED(sender)
    loadWindow();
    SideWindow::belongToMainWindow(this);
    show();
    raise();
    activateWindow();
    showCredits();
}

// Disables the chosen button and enables the others; the null check skips buttons that the path
// setters have deleted.
void QMRAboutWindowController::chooseButton(QPushButton *chosen)
{
    for (QPushButton *button :
        {m_creditsButton.data(), m_licenseAgreementButton.data(), m_acknowledgmentsButton.data()}) {
        if (button)
            button->setEnabled(button != chosen);
    }
}

// Calling loadWindow() first lets the pane be chosen before the window has ever been shown.
void QMRAboutWindowController::showCredits()
{
    loadWindow();
    showView(m_creditsView);
    chooseButton(m_creditsButton);
}

void QMRAboutWindowController::showLicenseAgreement()
{
    loadWindow();
    showView(m_licenseAgreementView);
    chooseButton(m_licenseAgreementButton);
}

void QMRAboutWindowController::showAcknowledgments()
{
    loadWindow();
    showView(m_acknowledgmentsView);
    chooseButton(m_acknowledgmentsButton);
}

void QMRAboutWindowController::showView(QWidget *view)
{
    QWidget *placeHolder = m_placeHolderView.data();
    // Missing widgets, or a request for the pane already shown, change nothing.
    if (!view || !placeHolder || view == m_activeView)
        return;
    if (QWidget *active = m_activeView.data()) {
        // The previous pane leaves the layout, is hidden and is reparented into the hidden store,
        // so it survives for later reuse.
        placeHolder->layout()->removeWidget(active);
        active->hide();
        active->setParent(m_ui->paneStore);
    }
    // The pane fills the placeholder and follows its size; a white ground with a grey border.
    view->setParent(placeHolder);
    // The geometry is set before the pane enters the layout so it fills the placeholder at once.
    view->setGeometry(placeHolder->rect());
    placeHolder->layout()->addWidget(view);
    // A plain QWidget paints a style-sheet background only with this attribute set.
    view->setAttribute(Qt::WA_StyledBackground, true);
    // The object-name selector applies the white ground and border to the pane alone, not to the
    // widgets inside it.
    view->setStyleSheet(
        QStringLiteral("#%1 { background-color: white; border: 1px solid gray; }").arg(view->objectName()));
    view->show();
    m_activeView = view;
}

void QMRAboutWindowController::setAppName(const std::optional<QString> &value)
{
    m_appName = value;
    updateBindings();
}

void QMRAboutWindowController::setAppVersion(const std::optional<QString> &value)
{
    m_appVersion = value;
    updateBindings();
}

void QMRAboutWindowController::setAppCopyright(const std::optional<QString> &value)
{
    m_appCopyright = value;
    updateBindings();
}

void QMRAboutWindowController::setAppCredits(const std::optional<QString> &html)
{
    m_appCredits = html;
    updateBindings();
}

void QMRAboutWindowController::setLicenseAgreementString(const std::optional<QString> &html)
{
    m_licenseAgreementString = html;
    updateBindings();
}

void QMRAboutWindowController::setAcknowledgmentsString(const std::optional<QString> &html)
{
    m_acknowledgmentsString = html;
    updateBindings();
}

// A given path is read at once; an unreadable file leaves the text absent but keeps the button. No
// path deletes the button, which cannot be restored.
void QMRAboutWindowController::setLicenseAgreementPath(const std::optional<QString> &path)
{
    m_licenseAgreementPath = path;
    if (path) {
        setLicenseAgreementString(readRichText(path));
    } else if (m_licenseAgreementButton) {
        delete m_licenseAgreementButton.data();
        m_licenseAgreementButton = nullptr;
    }
}

void QMRAboutWindowController::setAcknowledgmentsPath(const std::optional<QString> &path)
{
    m_acknowledgmentsPath = path;
    if (path) {
        setAcknowledgmentsString(readRichText(path));
    } else if (m_acknowledgmentsButton) {
        delete m_acknowledgmentsButton.data();
        m_acknowledgmentsButton = nullptr;
    }
}

QWidget *QMRAboutWindowController::placeHolderView() const
{
    return m_placeHolderView.data();
}

QWidget *QMRAboutWindowController::creditsView() const
{
    return m_creditsView.data();
}

QWidget *QMRAboutWindowController::licenseAgreementView() const
{
    return m_licenseAgreementView.data();
}

QWidget *QMRAboutWindowController::acknowledgmentsView() const
{
    return m_acknowledgmentsView.data();
}

QTextBrowser *QMRAboutWindowController::creditsTextView() const
{
    return m_creditsTextView.data();
}

QTextBrowser *QMRAboutWindowController::licenseAgreementTextView() const
{
    return m_licenseAgreementTextView.data();
}

QTextBrowser *QMRAboutWindowController::acknowledgmentsTextView() const
{
    return m_acknowledgmentsTextView.data();
}

QPushButton *QMRAboutWindowController::creditsButton() const
{
    return m_creditsButton.data();
}

QPushButton *QMRAboutWindowController::licenseAgreementButton() const
{
    return m_licenseAgreementButton.data();
}

QPushButton *QMRAboutWindowController::acknowledgmentsButton() const
{
    return m_acknowledgmentsButton.data();
}

// Null until showView() has shown a first pane.
QWidget *QMRAboutWindowController::activeView() const
{
    return m_activeView.data();
}
