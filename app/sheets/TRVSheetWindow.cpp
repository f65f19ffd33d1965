/*
 * Turns Escape and close into a cancel request and keeps keyboard focus on the sheet while it is
 * shown. showEvent starts filtering the master window's events and hideEvent stops; each
 * activation of the master makes the sheet ask for activation again.
 */
#include "app/sheets/TRVSheetWindow.h"

#include <QEvent>
#include <QTimer>

TRVSheetWindow::TRVSheetWindow(QWidget *parent)
    : QDialog(parent)
{
}

void TRVSheetWindow::reject()
{
    // Without a handler the dialog rejects normally and closes.
    if (cancelRequested)
        cancelRequested();
    else
        QDialog::reject();
}

void TRVSheetWindow::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (QWidget *parent = parentWidget()) {
        // The master is the parent's top-level window, not the parent itself.
        m_master = parent->window();
        m_master->installEventFilter(this);
    }
    takeFocus();
}

void TRVSheetWindow::hideEvent(QHideEvent *event)
{
    if (m_master)
        m_master->removeEventFilter(this);
    m_master = nullptr;
    QDialog::hideEvent(event);
}

bool TRVSheetWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_master && event->type() == QEvent::WindowActivate && isVisible()) {
        // After the activation has been handled, so that this request comes last.
        QTimer::singleShot(0, this, [this] {
            // Checked again after the delay: the sheet may have been hidden or the master
            // deactivated meanwhile.
            if (isVisible() && m_master && m_master->isActiveWindow())
                takeFocus();
        });
    }
    return QDialog::eventFilter(watched, event);
}

void TRVSheetWindow::takeFocus()
{
    if (isActiveWindow())
        return;
    raise();
    activateWindow();
}
