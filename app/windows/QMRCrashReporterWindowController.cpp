/*
 * Runs a modal prompt asking whether to send a crash report. The constructor builds the interface,
 * titles it with the application's display name (or the bundle name when that is empty), wires
 * both buttons to sendAction() and prefills the name and e-mail stored under the two defaults
 * keys. sendAction() ends the run with the button's tag. requestReportName() runs a fresh dialog,
 * and on a non-zero result it copies the fields out and stores the name and e-mail for the next
 * prompt.
 */
#include "app/windows/QMRCrashReporterWindowController.h"

#include "platform/AppBundle.h"
#include "platform/Localization.h"
#include "platform/SideWindow.h"
#include "platform/UserDefaults.h"
#include "ui_QMRCrashReporterWindowController.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

QMRCrashReporterWindowController::QMRCrashReporterWindowController(QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::QMRCrashReporterWindowController)
{
    m_applicationName = QGuiApplication::applicationDisplayName();
    if (m_applicationName.isEmpty())
        m_applicationName = AppBundle::bundleName();
    m_ui->setupUi(this);
    m_nameField = m_ui->nameField;
    m_emailField = m_ui->emailField;
    m_detailsTextView = m_ui->detailsTextView;
    // The whole sentence, application name included, is escaped before it is wrapped in bold, so
    // markup in the name shows as plain text.
    m_ui->titleLabel->setText(QStringLiteral("<b>%1</b>")
                                  .arg(Localization::localizedString(QStringLiteral("%1 quit unexpectedly."))
                                           .arg(m_applicationName)
                                           .toHtmlEscaped()));
    for (QPushButton *button : {m_ui->dontSendButton, m_ui->sendButton})
        connect(button, &QPushButton::clicked, this, [this, button] { sendAction(button); });
    windowDidLoad();
}

QMRCrashReporterWindowController::~QMRCrashReporterWindowController()
{
    delete m_ui;
}

void QMRCrashReporterWindowController::windowDidLoad()
{
    const UserDefaults &defaults = UserDefaults::standard();
    if (const auto name = defaults.stringForKey(kSenderNameKey))
        m_nameField->setText(*name);
    if (const auto email = defaults.stringForKey(kSenderEmailKey))
        m_emailField->setText(*email);
}

void QMRCrashReporterWindowController::sendAction(QObject *sender)
{
    // No sender, or a sender without a tag, gives 0, which counts as not sending.
    const int tag = sender ? sender->property("tag").toInt() : 0;
    // done() ends the modal run with the code and hides the window.
    done(tag);
}

bool QMRCrashReporterWindowController::requestReportName(QString *name, QString *email, QString *details)
{
    QMRCrashReporterWindowController controller;
    SideWindow::belongToMainWindow(&controller);
    // Closing the window or Escape ends the run with 0, as "Don't Send" does.
    const int result = controller.exec();
    // Only 0 is a refusal; any other tag, for example 1, sends.
    if (result == 0)
        return false;
    const QString nameText = controller.nameField()->text();
    const QString emailText = controller.emailField()->text();
    // Null out-parameters are skipped, so a caller can ask for just some of the texts.
    if (name)
        *name = nameText;
    if (email)
        *email = emailText;
    if (details)
        *details = controller.detailsTextView()->toPlainText();
    UserDefaults &defaults = UserDefaults::standard();
    // Stored even when empty, so a cleared field also comes back empty next time.
    defaults.setObject(nameText, kSenderNameKey);
    defaults.setObject(emailText, kSenderEmailKey);
    return true;
}
