#pragma once

#include "platform/NotificationCenter.h"
#include "platform/Popover.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

// The base of the main window's screens. It shows texts in a transient popover that points at a
// button, one popover at a time, offers the action that shows the bundle's output-format notes, and
// ends the screen's notification observations when the screen goes.
class TRVContentViewController : public QWidget, public PopoverDelegate
{
    Q_OBJECT
public:
    explicit TRVContentViewController(QWidget *parent = nullptr);
    ~TRVContentViewController() override;

    // The popover the screen shows now (or is about to show); the screen does not own it.
    Popover *popover() const { return m_popover; }

    // Shows text in a new popover next to button (may be null), closing the current one.
    void showHelpText(const QString &text, QWidget *button);

    void popoverDidClose(Popover *popover) override;

public Q_SLOTS:
    // Shows the bundle text "OutputNotes.txt" next to sender; without one the sending button of a
    // signal connection is used. A missing or unreadable text shows nothing.
    void showOutputNotesAction(QWidget *sender = nullptr);

protected:
    // Observes a notification of the default center for as long as the screen lives.
    NotificationCenter::Token observeNotification(
        const QString &name, const void *object, NotificationCenter::Handler handler);

private:
    QPointer<Popover> m_popover;
    std::vector<NotificationCenter::Token> m_observations;
};
