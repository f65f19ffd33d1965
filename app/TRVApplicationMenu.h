#pragma once

class QMenuBar;
class TRVApplicationDelegate;

// The application's menus, their items wired to the delegate's actions.
void installApplicationMenu(QMenuBar *menuBar, TRVApplicationDelegate *delegate);
