#pragma once

#include <QWidget>

class UserDefaults;

namespace Ui {
class TRVPreferencesWindowController;
}

// The preferences window. Its controls come from its interface file; each control named after a
// user-defaults key shows and sets that key.
class TRVPreferencesWindowController : public QWidget
{
    Q_OBJECT
public:
    explicit TRVPreferencesWindowController(QWidget *parent = nullptr);
    ~TRVPreferencesWindowController() override;

    bool isWindowLoaded() const { return m_ui != nullptr; }
    void loadWindow();
    void showWindow(QObject *sender = nullptr);

    // The store the controls show (standard() unless set; not owned). Set before loading.
    void setUserDefaults(UserDefaults *defaults) { m_defaults = defaults; }

private:
    void windowDidLoad();
    void bindControls();

    UserDefaults *m_defaults = nullptr;
    Ui::TRVPreferencesWindowController *m_ui = nullptr;
};
