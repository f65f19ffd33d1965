#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <utility>

// The event-loop idioms of the application, in one place.
namespace RunLoop {

// Runs fn on the thread of context at the next turn of its event loop; dropped if context goes first.
template <typename Fn> void nextTurn(QObject *context, Fn &&fn)
{
    QTimer::singleShot(0, context, std::forward<Fn>(fn));
}

// Runs fn after delayMs on the thread of context; dropped if context goes first.
template <typename Fn> void afterDelay(QObject *context, int delayMs, Fn &&fn)
{
    QTimer::singleShot(delayMs, context, std::forward<Fn>(fn));
}

// Hands fn to the main thread without waiting for it (also queued when called on the main thread).
template <typename Fn> void onMainThread(Fn &&fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Fn>(fn), Qt::QueuedConnection);
}

// Hands fn to the thread of context without waiting; dropped if context goes first.
template <typename Fn> void onThreadOf(QObject *context, Fn &&fn)
{
    QMetaObject::invokeMethod(context, std::forward<Fn>(fn), Qt::QueuedConnection);
}

inline bool isMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace RunLoop
