#pragma once

#include <QPointer>
#include <QTextBrowser>
#include <QWidget>

namespace Ui {
class TRVHelpWindowController;
}

// The help window: one read-only text view with the bundle's help text ("Help.html").
class TRVHelpWindowController : public QWidget
{
    Q_OBJECT
public:
    explicit TRVHelpWindowController(QWidget *parent = nullptr);
    ~TRVHelpWindowController() override;

    bool isWindowLoaded() const { return m_ui != nullptr; }
    void loadWindow();
    void showWindow(QObject *sender = nullptr);

    QTextBrowser *textView() const;

private:
    void windowDidLoad();

    QPointer<QTextBrowser> m_textView;
    Ui::TRVHelpWindowController *m_ui = nullptr;
};
