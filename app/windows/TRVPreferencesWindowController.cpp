/*
 * Shows the preferences window, loaded on first show. loadWindow() sets up the interface once, and
 * bindControls() ties every check box carrying a non-empty "defaultsKey" property to that boolean
 * in the store. The store is the one given through setUserDefaults() or, when none was given, the
 * standard store; it is fixed at binding time.
 */
#include "app/windows/TRVPreferencesWindowController.h"

#include "platform/SideWindow.h"
#include "platform/UserDefaults.h"
#include "platform/WindowShortcuts.h"

#include "ui_TRVPreferencesWindowController.h"

#include <QCheckBox>

TRVPreferencesWindowController::TRVPreferencesWindowController(QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("TRVPreferencesWindowController"));
    WindowShortcuts::installClose(this, WindowShortcuts::Kind::Panel);
}

TRVPreferencesWindowController::~TRVPreferencesWindowController()
{
    delete m_ui;
}

void TRVPreferencesWindowController::loadWindow()
{
    if (m_ui)
        return;
    m_ui = new Ui::TRVPreferencesWindowController;
    m_ui->setupUi(this);
    bindControls();
    windowDidLoad();
}

void TRVPreferencesWindowController::windowDidLoad()
{
}

void TRVPreferencesWindowController::bindControls()
{
    // The interface file names each check box after the boolean key it shows (its "defaultsKey").
    UserDefaults *defaults = m_defaults ? m_defaults : &UserDefaults::standard();
    const QList<QCheckBox *> boxes = findChildren<QCheckBox *>();
    for (QCheckBox *box : boxes) {
        const QString key = box->property("defaultsKey").toString();
        // Check boxes without a key stay unbound.
        if (key.isEmpty())
            continue;
        // Binding runs both ways: the box starts from the stored value, a toggle writes it back,
        // and outside changes to that key update the box.
        box->setChecked(defaults->boolForKey(key));
        connect(box, &QCheckBox::toggled, this, [defaults, key](bool on) { defaults->setBool(on, key); });
        // Setting a box to the state it already has emits no toggled signal, so a write echoed
        // back through valueChanged ends here. The box is the connection's context, so the
        // connection goes away with it.
        connect(defaults, &UserDefaults::valueChanged, box, [defaults, box, key](const QString &changed) {
            if (changed == key)
                box->setChecked(defaults->boolForKey(key));
        });
    }
}

void TRVPreferencesWindowController::showWindow(QObject *sender)
{
    Q_UNUSED(sender)
    loadWindow();
    SideWindow::belongToMainWindow(this);
    show();
    raise();
    activateWindow();
}
