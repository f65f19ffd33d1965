#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

// A named notification: its name, the posting object (may be null) and its user information.
struct Notification
{
    QString name;
    const void *object = nullptr;
    QVariantMap userInfo;
};

// Named notifications, delivered synchronously on the posting thread to every observer whose name
// (empty: any) and object (null: any) match. Observers are removed with the token that
// addObserver() returns; an observer given a QObject context is removed when that object goes.
class NotificationCenter
{
public:
    using Token = quint64;
    using Handler = std::function<void(const Notification &)>;

    static NotificationCenter &defaultCenter();

    Token addObserver(const QString &name, const void *object, Handler handler, QObject *context = nullptr);
    void removeObserver(Token token);
    void post(const Notification &notification);
    void post(const QString &name, const void *object, const QVariantMap &userInfo = {});

private:
    struct Entry
    {
        Token token;
        QString name;
        const void *object;
        bool hasContext;
        QPointer<QObject> context;
        std::shared_ptr<Handler> handler;
    };
    QMutex m_mutex;
    std::vector<Entry> m_entries;
    Token m_nextToken = 1;
};
