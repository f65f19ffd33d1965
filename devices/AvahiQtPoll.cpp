/*
 * Fills an AvahiPoll table with functions that back each Avahi watch with two QSocketNotifiers
 * (read and write) and each Avahi time-out with a single-shot QTimer. All of these Qt objects are
 * parented to the AvahiQtPoll that each function finds through the table's userdata. When a
 * notifier fires, the event is stored in the watch and Avahi's callback is called. watch_update
 * only turns the two notifiers on or off. A time-out receives an absolute time of day, which is
 * turned into a delay from now.
 */
#include "devices/AvahiQtPoll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

#include <algorithm>
#include <limits>

// Avahi may free a watch or a time-out from inside its own callback, so the Qt objects behind them
// go with deleteLater(), and nothing touches the structure after its callback has run.
struct AvahiWatch
{
    AvahiQtPoll *owner;
    int fd;
    AvahiWatchCallback callback;
    void *userdata;
    // The last event delivered, which watch_get_events returns; it stays zero until a notifier
    // first fires.
    AvahiWatchEvent happened;
    QSocketNotifier *read;
    QSocketNotifier *write;
};

struct AvahiTimeout
{
    AvahiQtPoll *owner;
    AvahiTimeoutCallback callback;
    void *userdata;
    QTimer *timer;
};

namespace {

AvahiQtPoll *ownerOf(const AvahiPoll *api)
{
    return static_cast<AvahiQtPoll *>(api->userdata);
}

void watchFire(AvahiWatch *w, AvahiWatchEvent event)
{
    w->happened = event;
    w->callback(w, w->fd, event, w->userdata);
}

void watchUpdate(AvahiWatch *w, AvahiWatchEvent event)
{
    // Error and hang-up requests are served by the read notifier; a mask of zero turns both
    // notifiers off.
    w->read->setEnabled(event & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP));
    w->write->setEnabled(event & AVAHI_WATCH_OUT);
}

AvahiWatch *watchNew(const AvahiPoll *api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void *userdata)
{
    // The notifiers are created after the struct so the lambdas can capture it; with owner as the
    // context object, the connections go with the owner.
    auto *w = new AvahiWatch {ownerOf(api), fd, callback, userdata, AvahiWatchEvent(0), nullptr, nullptr};
    w->read = new QSocketNotifier(fd, QSocketNotifier::Read, w->owner);
    w->write = new QSocketNotifier(fd, QSocketNotifier::Write, w->owner);
    QObject::connect(w->read, &QSocketNotifier::activated, w->owner, [w] { watchFire(w, AVAHI_WATCH_IN); });
    QObject::connect(w->write, &QSocketNotifier::activated, w->owner, [w] { watchFire(w, AVAHI_WATCH_OUT); });
    watchUpdate(w, event);
    return w;
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w)
{
    return w->happened;
}

void watchFree(AvahiWatch *w)
{
    for (QSocketNotifier *n : {w->read, w->write}) {
        n->setEnabled(false);
        QObject::disconnect(n, nullptr, nullptr, nullptr);
        n->deleteLater();
    }
    delete w;
}

void timeoutUpdate(AvahiTimeout *t, const struct timeval *tv)
{
    // A null time disables the time-out but keeps the timer for a later update.
    if (!tv) {
        t->timer->stop();
        return;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part rounds up, so the timer never fires early: a deadline at now.sec+2 with
    // usec 0, when now.usec is 500000, gives 2000 + (-500000+999)/1000 = 2000 - 499 = 1501 ms.
    // Past deadlines come out negative and are clamped to 0, so they fire on the next turn.
    const long long ms = (static_cast<long long>(tv->tv_sec) - now.tv_sec) * 1000
        + (static_cast<long long>(tv->tv_usec) - now.tv_usec + 999) / 1000;
    t->timer->start(static_cast<int>(std::clamp<long long>(ms, 0, std::numeric_limits<int>::max())));
}

AvahiTimeout *timeoutNew(const AvahiPoll *api, const struct timeval *tv, AvahiTimeoutCallback callback, void *userdata)
{
    auto *t = new AvahiTimeout {ownerOf(api), callback, userdata, new QTimer(ownerOf(api))};
    t->timer->setSingleShot(true);
    // The timer is single-shot, so it fires again only after timeout_update re-arms it.
    QObject::connect(t->timer, &QTimer::timeout, t->owner, [t] { t->callback(t, t->userdata); });
    timeoutUpdate(t, tv);
    return t;
}

void timeoutFree(AvahiTimeout *t)
{
    // The timer is stopped and disconnected first, so no queued timeout can call the lambda after
    // t has been deleted.
    t->timer->stop();
    QObject::disconnect(t->timer, nullptr, nullptr, nullptr);
    t->timer->deleteLater();
    delete t;
}

} // namespace

AvahiQtPoll::AvahiQtPoll(QObject *parent)
    : QObject(parent)
{
    // ownerOf reads this back in every callback.
    m_poll.userdata = this;
    m_poll.watch_new = watchNew;
    m_poll.watch_update = watchUpdate;
    m_poll.watch_get_events = watchGetEvents;
    m_poll.watch_free = watchFree;
    m_poll.timeout_new = timeoutNew;
    m_poll.timeout_update = timeoutUpdate;
    m_poll.timeout_free = timeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() = default;
