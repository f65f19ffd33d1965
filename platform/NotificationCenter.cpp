/*
 * Keeps observers in a list guarded by a mutex. post() copies the matching handlers under the
 * lock, then calls them unlocked on the posting thread, so a handler may add or remove observers
 * or post again without deadlock.
 */
#include "platform/NotificationCenter.h"

#include <QMutexLocker>

#include <algorithm>

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(
    const QString &name, const void *object, Handler handler, QObject *context)
{
    QMutexLocker lock(&m_mutex);
    const Token token = m_nextToken++;
    // The handler is held by shared_ptr so that a post which copied it keeps it alive even if the
    // observer is removed during delivery.
    m_entries.push_back({token, name, object, context != nullptr, QPointer<QObject>(context),
        std::make_shared<Handler>(std::move(handler))});
    return token;
}

void NotificationCenter::removeObserver(Token token)
{
    QMutexLocker lock(&m_mutex);
    std::erase_if(m_entries, [token](const Entry &e) { return e.token == token; });
}

void NotificationCenter::post(const Notification &notification)
{
    std::vector<std::pair<Token, std::shared_ptr<Handler>>> targets;
    {
        QMutexLocker lock(&m_mutex);
        // Entries whose context object was destroyed are dropped lazily here, at the next post,
        // not when the object goes.
        std::erase_if(m_entries, [](const Entry &e) { return e.hasContext && e.context.isNull(); });
        for (const Entry &e : m_entries) {
            if (!e.name.isEmpty() && e.name != notification.name)
                continue;
            if (e.object && e.object != notification.object)
                continue;
            targets.emplace_back(e.token, e.handler);
        }
    }
    // Observers added by a handler during this post are not in targets and hear only later posts.
    for (const auto &target : targets) {
        const Token token = target.first; // a plain variable: lambdas may capture it with every compiler
        const auto &handler = target.second;
        // An observer removed by an earlier handler of this post hears nothing more.
        bool stillThere = false;
        {
            // This check also skips an observer whose context died during this post.
            QMutexLocker lock(&m_mutex);
            stillThere = std::any_of(m_entries.begin(), m_entries.end(),
                [&](const Entry &e) { return e.token == token && (!e.hasContext || !e.context.isNull()); });
        }
        if (stillThere)
            (*handler)(notification);
    }
}

void NotificationCenter::post(const QString &name, const void *object, const QVariantMap &userInfo)
{
    post(Notification {name, object, userInfo});
}
