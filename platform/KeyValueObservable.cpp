/*
 * Keeps observers in a token-keyed list guarded by a mutex, and calls the matching ones outside
 * it.
 */
#include "platform/KeyValueObservable.h"

#include <algorithm>

KeyValueObservable::Token KeyValueObservable::addObserver(const QString &key, Callback callback)
{
    QMutexLocker locker(&m_observersMutex);
    const Token token = m_nextToken++;
    // Tokens start at 1 and only grow. The callback is shared, so a copy taken by
    // didChangeValueForKey() outlives a removal.
    m_observers.push_back({token, key, std::make_shared<Callback>(std::move(callback))});
    return token;
}

void KeyValueObservable::removeObserver(Token token)
{
    QMutexLocker locker(&m_observersMutex);
    std::erase_if(m_observers, [token](const Entry &entry) { return entry.token == token; });
}

void KeyValueObservable::didChangeValueForKey(const QString &key)
{
    std::vector<std::shared_ptr<Callback>> callbacks;
    {
        QMutexLocker locker(&m_observersMutex);
        for (const Entry &entry : m_observers) {
            if (entry.key.isEmpty() || entry.key == key)
                callbacks.push_back(entry.callback);
        }
    }
    // Callbacks run in order of registration, after the lock is released.
    for (const auto &callback : callbacks)
        (*callback)(key);
}
