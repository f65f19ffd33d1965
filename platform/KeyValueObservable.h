#pragma once

#include <QMutex>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

// Change notices by key, in the manner of key-value observation: an object announces that the value
// under a key has changed, and every observer of that key is called synchronously on the announcing
// thread, after the change. Observers are called without any lock held, so a callback may add or
// remove observers (an observer removed while another thread is calling it may still run once).
class KeyValueObservable
{
public:
    using Token = quint64;
    using Callback = std::function<void(const QString &key)>;

    KeyValueObservable() = default;
    KeyValueObservable(const KeyValueObservable &) = delete;
    KeyValueObservable &operator=(const KeyValueObservable &) = delete;
    virtual ~KeyValueObservable() = default;

    // An empty key observes every key.
    Token addObserver(const QString &key, Callback callback);
    void removeObserver(Token token);

    // Calls the observers of key. Public so that extension groups can announce keys of their own.
    void didChangeValueForKey(const QString &key);

private:
    struct Entry
    {
        Token token;
        QString key;
        std::shared_ptr<Callback> callback;
    };
    QMutex m_observersMutex;
    std::vector<Entry> m_observers;
    Token m_nextToken = 1;
};
