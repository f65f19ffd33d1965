#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTextBrowser>
#include <QWidget>

#include <optional>

namespace Ui {
class QMRAboutWindowController;
}

// The About window: the application's name, version line and copyright, and three panes of rich
// text (credits, licence agreement, acknowledgments), one shown at a time, chosen by three buttons.
// The licence and acknowledgments buttons go when their texts are missing from the bundle. Rich
// texts are HTML. The window is loaded the first time it is shown.
class QMRAboutWindowController : public QWidget
{
    Q_OBJECT
public:
    static QString nibName() { return QStringLiteral("QMRAboutWindowController"); }

    explicit QMRAboutWindowController(QWidget *parent = nullptr);
    ~QMRAboutWindowController() override;

    bool isWindowLoaded() const { return m_ui != nullptr; }
    // Loads the window from its interface file (once) and runs windowDidLoad().
    void loadWindow();
    // Shows the window (loading it the first time), then the credits pane.
    void showWindow(QObject *sender = nullptr);

    void showCredits();
    void showLicenseAgreement();
    void showAcknowledgments();
    void showView(QWidget *view);

    const std::optional<QString> &appName() const { return m_appName; }
    void setAppName(const std::optional<QString> &value);
    const std::optional<QString> &appVersion() const { return m_appVersion; }
    // Nothing here sets these three (the window fills them from the bundle); kept as its interface.
    void setAppVersion(const std::optional<QString> &value);
    const std::optional<QString> &appCopyright() const { return m_appCopyright; }
    void setAppCopyright(const std::optional<QString> &value);
    const std::optional<QString> &appCredits() const { return m_appCredits; }
    void setAppCredits(const std::optional<QString> &html);
    const std::optional<QString> &licenseAgreementPath() const { return m_licenseAgreementPath; }
    void setLicenseAgreementPath(const std::optional<QString> &path);
    const std::optional<QString> &acknowledgmentsPath() const { return m_acknowledgmentsPath; }
    void setAcknowledgmentsPath(const std::optional<QString> &path);
    const std::optional<QString> &licenseAgreementString() const { return m_licenseAgreementString; }
    void setLicenseAgreementString(const std::optional<QString> &html);
    const std::optional<QString> &acknowledgmentsString() const { return m_acknowledgmentsString; }
    void setAcknowledgmentsString(const std::optional<QString> &html);

    QWidget *placeHolderView() const;
    QWidget *creditsView() const;
    QWidget *licenseAgreementView() const;
    QWidget *acknowledgmentsView() const;
    QTextBrowser *creditsTextView() const;
    QTextBrowser *licenseAgreementTextView() const;
    QTextBrowser *acknowledgmentsTextView() const;
    QPushButton *creditsButton() const;
    QPushButton *licenseAgreementButton() const;
    QPushButton *acknowledgmentsButton() const;
    QWidget *activeView() const;

    // A rich-text (HTML) file's text; absent when there is no path or the file cannot be read.
    static std::optional<QString> readRichText(const std::optional<QString> &path);

private:
    void windowDidLoad();
    void chooseButton(QPushButton *chosen);
    void updateBindings();

    std::optional<QString> m_appName;
    std::optional<QString> m_appVersion;
    std::optional<QString> m_appCopyright;
    std::optional<QString> m_appCredits;
    std::optional<QString> m_licenseAgreementPath;
    std::optional<QString> m_acknowledgmentsPath;
    QPointer<QWidget> m_placeHolderView;
    QPointer<QWidget> m_creditsView;
    QPointer<QWidget> m_licenseAgreementView;
    QPointer<QWidget> m_acknowledgmentsView;
    QPointer<QTextBrowser> m_creditsTextView;
    QPointer<QTextBrowser> m_licenseAgreementTextView;
    QPointer<QTextBrowser> m_acknowledgmentsTextView;
    QPointer<QPushButton> m_creditsButton;
    QPointer<QPushButton> m_licenseAgreementButton;
    QPointer<QPushButton> m_acknowledgmentsButton;
    QPointer<QWidget> m_activeView;
    std::optional<QString> m_licenseAgreementString;
    std::optional<QString> m_acknowledgmentsString;
    Ui::QMRAboutWindowController *m_ui = nullptr;
};
