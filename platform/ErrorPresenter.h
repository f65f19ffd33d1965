#pragma once

#include "platform/PlatformError.h"

#include <QMessageBox>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

// The application's standard error presentation. Every error presented is written to the system log
// with its reason (failureLogText()); the default presenter then shows an alert on the window the error
// belongs to, the application's main window unless the caller names another (window-modal, opened
// without a nested event loop; never on whichever window happens to be active); tests install their
// own presenter to see what would be shown. An alert presented
// before the main window exists (the store opens while the window is being made) is held and opened on
// the main window once it is shown: a parentless alert would be placed by the window system alone.
class ErrorPresenter
{
public:
    using Presenter = std::function<void(const PlatformError &)>;

    // Presents on the main thread; from another thread the error is handed over first. window: the
    // window the error belongs to; the main window when null. An alert for a window that is not shown
    // yet opens when it is; one presented before there is a main window (at start-up) opens on the
    // first main window once that is shown.
    static void present(const PlatformError &error, QWidget *window = nullptr);
    // The application's main window: its top-level QMainWindow, or null.
    static QWidget *mainWindow();
    // Replaces the presenter (an empty function restores the default).
    static void setPresenter(Presenter presenter);
    // Shows every text of an alert as it is, never as markup: call it once the texts are set. Alert
    // texts carry file names and peers' words, which must not lay out the alert or put a link in it.
    static void showTextsAsPlainText(QMessageBox *box);

    // The application's one alert: the icon (Critical for every failure, Information for news), the
    // message with the informative text under it, both as plain text, and one button, "OK". Window-
    // modal on parent when there is one; deletes itself once closed. Not yet open: the caller opens
    // it (open(), never exec()).
    static QMessageBox *makeAlert(
        QMessageBox::Icon icon, const QString &message, const std::optional<QString> &informative, QWidget *parent);

    // A failure as the system log keeps it: the message, then its detail, on one line.
    static QString failureLogText(const QString &message, const std::optional<QString> &detail);
};
