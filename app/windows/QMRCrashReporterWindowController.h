#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <QLineEdit>
class QPlainTextEdit;

namespace Ui {
class QMRCrashReporterWindowController;
}

// The prompt that asks whether to send the report of an earlier crash, with the user's name, e-mail
// address and a description. The name and e-mail of the last report sent are filled in.
class QMRCrashReporterWindowController : public QDialog
{
    Q_OBJECT
public:
    static inline const QString kSenderNameKey = QStringLiteral("io_replies_sender_name");
    static inline const QString kSenderEmailKey = QStringLiteral("io_replies_sender_email");

    explicit QMRCrashReporterWindowController(QWidget *parent = nullptr);
    ~QMRCrashReporterWindowController() override;

    const QString &applicationName() const { return m_applicationName; }
    QLineEdit *nameField() const { return m_nameField; }
    QLineEdit *emailField() const { return m_emailField; }
    QPlainTextEdit *detailsTextView() const { return m_detailsTextView; }

    // Ends the modal run with the sender's "tag" property (0: do not send) and closes the window.
    void sendAction(QObject *sender);

    // Runs the prompt modally. True when the user chose to send: the given out-parameters then hold
    // the texts of the fields (possibly empty), and the name and e-mail are remembered. False leaves
    // the out-parameters and the remembered texts alone.
    static bool requestReportName(QString *name, QString *email, QString *details);

private:
    void windowDidLoad();

    QString m_applicationName;
    QPointer<QLineEdit> m_nameField;
    QPointer<QLineEdit> m_emailField;
    QPlainTextEdit *m_detailsTextView = nullptr;
    Ui::QMRCrashReporterWindowController *m_ui = nullptr;
};
