#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QTest>
#include <QUndoStack>

// A master window with an undo stack, and the small actions the sheet tests repeat.

class SetValueCommand : public QUndoCommand
{
public:
    SetValueCommand(int *target, int value)
        : m_target(target)
        , m_old(*target)
        , m_new(value)
    {
    }
    void redo() override { *m_target = m_new; }
    void undo() override { *m_target = m_old; }

private:
    int *m_target;
    int m_old;
    int m_new;
};

// Runs the event loop long enough for deferred deletions and next-turn work to happen.
inline void spinEventLoop(int turns = 3)
{
    for (int i = 0; i < turns; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

inline QList<QMessageBox *> visibleAlerts(QWidget *master)
{
    QList<QMessageBox *> alerts;
    for (QMessageBox *box : master->findChildren<QMessageBox *>()) {
        if (box->isVisible())
            alerts.append(box);
    }
    return alerts;
}

inline void dismissAlert(QMessageBox *box)
{
    if (!box->buttons().isEmpty())
        box->buttons().first()->click();
    else
        box->done(0);
}
