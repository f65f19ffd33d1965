#pragma once

#include <avahi-common/watch.h>

#include <QObject>

// Avahi's event-loop interface over Qt: watches are QSocketNotifiers, time-outs single-shot
// QTimers, all on the thread that owns this object. Avahi's own glib adapter only runs while Qt
// happens to use the glib event dispatcher; this one runs on any Qt event loop. Watches and
// time-outs must be freed before this object goes.
class AvahiQtPoll : public QObject
{
    Q_OBJECT

public:
    explicit AvahiQtPoll(QObject *parent = nullptr);
    ~AvahiQtPoll() override;

    const AvahiPoll *poll() const { return &m_poll; }

private:
    AvahiPoll m_poll;
};
