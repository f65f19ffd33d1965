#include "app/TRVApplicationMenu.h"

#include "app/TRVApplicationDelegate.h"
#include "app/TRVMainWindowController.h"
#include "app/TRVQuitController.h"
#include "app/TRVTabViewController.h"
#include "platform/AppBundle.h"
#include "platform/Localization.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>

namespace {

QString tr(const char *text)
{
    return Localization::localizedString(QString::fromUtf8(text));
}

QAction *addAction(QMenu *menu, const QString &title, TRVApplicationDelegate *delegate,
    void (TRVApplicationDelegate::*action)(QObject *))
{
    QAction *item = menu->addAction(title);
    QObject::connect(item, &QAction::triggered, delegate, [delegate, action, item] { (delegate->*action)(item); });
    return item;
}

// A name shown in a menu's text as it is: an ampersand in it marks no mnemonic.
QString literal(const QString &text)
{
    return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

void installApplicationMenu(QMenuBar *menuBar, TRVApplicationDelegate *delegate)
{
    const QString name = AppBundle::bundleName();

    // Every menu and item has a mnemonic (Alt and the underlined letter open a menu, the letter alone
    // chooses an item in it), and F10 opens the first menu, so the menus are reached from the keyboard.
    const QString shownName = literal(name);
    QMenu *application = menuBar->addMenu(QLatin1Char('&') + shownName);
    QAction *about
        = addAction(application, tr("&About %1").arg(shownName), delegate, &TRVApplicationDelegate::showAboutWindow);
    about->setMenuRole(QAction::AboutRole);
    // Items whose web address is not configured are left out.
    if (TRVApplicationDelegate::canCheckForUpdates())
        addAction(application, tr("Check for &Updates…"), delegate, &TRVApplicationDelegate::checkForUpdates)
            ->setMenuRole(QAction::ApplicationSpecificRole);
    application->addSeparator();
    QAction *preferences
        = addAction(application, tr("&Preferences…"), delegate, &TRVApplicationDelegate::showPreferencesWindow);
    // Ctrl+, as desktop applications have it, and the desktop's own key for it where that differs.
    QList<QKeySequence> preferencesKeys {QKeySequence(Qt::CTRL | Qt::Key_Comma)};
    for (const QKeySequence &key : QKeySequence::keyBindings(QKeySequence::Preferences)) {
        if (!preferencesKeys.contains(key))
            preferencesKeys.append(key);
    }
    preferences->setShortcuts(preferencesKeys);
    // The application's own items answer their keys in every window of it, as a global menu bar's
    // would, not only in the main window that holds this menu bar.
    preferences->setShortcutContext(Qt::ApplicationShortcut);
    preferences->setMenuRole(QAction::PreferencesRole);
    if (TRVApplicationDelegate::canSignUpForNews())
        addAction(application, tr("Sign Up for &Newsletter…"), delegate, &TRVApplicationDelegate::signUpForNews);
    application->addSeparator();
    QAction *quit = application->addAction(tr("&Quit %1").arg(shownName));
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    quit->setMenuRole(QAction::QuitRole);
    // Queued: the quit closes windows, which is not for the middle of a key press or a menu's click.
    QObject::connect(
        quit, &QAction::triggered, delegate, [delegate, quit] { delegate->terminate(quit); }, Qt::QueuedConnection);
    // Its key works in a sheet or a modal window too, which block this menu bar.
    delegate->quitController()->setQuitAction(quit);

    // The tabs, with their Ctrl+1 and Ctrl+2 shortcuts (the toolbar's own actions).
    if (auto *window = qobject_cast<TRVMainWindowController *>(menuBar->window())) {
        QMenu *view = menuBar->addMenu(tr("&View"));
        view->addActions(window->tabViewController()->toolbar()->actions());
    }

    QMenu *help = menuBar->addMenu(tr("&Help"));
    QAction *helpItem
        = addAction(help, tr("%1 &Help").arg(shownName), delegate, &TRVApplicationDelegate::showHelpWindow);
    helpItem->setShortcut(QKeySequence::HelpContents);
    helpItem->setShortcutContext(Qt::ApplicationShortcut);
    if (const std::optional<QString> website = TRVApplicationDelegate::websiteURL()) {
        QAction *site = addAction(help, tr("%1 &Website").arg(shownName), delegate, &TRVApplicationDelegate::showURL);
        site->setData(*website);
    }

    // F10 opens the first menu, as on other desktops' applications; arrows then go through the bar.
    auto *menuKey = new QShortcut(QKeySequence(Qt::Key_F10), menuBar);
    menuKey->setContext(Qt::WindowShortcut);
    QObject::connect(menuKey, &QShortcut::activated, menuBar, [menuBar] {
        const QList<QAction *> menus = menuBar->actions();
        if (!menus.isEmpty() && !menuBar->activeAction())
            menuBar->setActiveAction(menus.first());
    });
}
