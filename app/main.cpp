#include "app/TRVApplicationDelegate.h"
#include "app/TRVApplicationMenu.h"
#include "app/TRVContentViewController.h"
#include "app/TRVConvertViewController.h"
#include "app/TRVMainWindowController.h"
#include "engine/GPSHelperRegistration.h"
#include "platform/Localization.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Stands where a screen of the main window goes until that screen is built: a title and the
// output-notes button every screen has.
TRVContentViewController *makePlaceholderScreen(const QString &title)
{
    auto *screen = new TRVContentViewController;
    auto *layout = new QVBoxLayout(screen);
    layout->setContentsMargins(20, 20, 20, 20);
    auto *label = new QLabel(title, screen);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumHeight(220);
    layout->addWidget(label);
    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *notes = new QToolButton(screen);
    notes->setObjectName(QStringLiteral("outputNotesButton"));
    notes->setText(QStringLiteral("?"));
    notes->setToolTip(Localization::localizedString(QStringLiteral("Notes on the output formats")));
    QObject::connect(notes, &QToolButton::clicked, screen, [screen, notes] { screen->showOutputNotesAction(notes); });
    row->addWidget(notes);
    layout->addLayout(row);
    return screen;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Trelvane"));
    Localization::installTranslations();
    registerGPSHelpers();

    // Start-up: the delegate runs its steps before and after the main window is made; the bundle
    // watcher, the updater and the activity counter follow on the first turns of the event loop.
    TRVApplicationDelegate delegate;
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());
    delegate.applicationWillFinishLaunching();

    TRVMainWindowController window(
        makePlaceholderScreen(Localization::localizedString(QStringLiteral("Import"))), new TRVConvertViewController);
    installApplicationMenu(window.menuBar(), &delegate);
    window.show();

    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
