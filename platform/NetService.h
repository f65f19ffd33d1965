#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

#include <memory>

// An advertised network service: what a browser found (name, type, domain) and, once resolved, its
// host, port and socket addresses. Each address is the raw bytes of a socket address structure
// (struct sockaddr_in or sockaddr_in6) as the resolver delivered it. Lives on the main thread.
class NetService
{
public:
    NetService(QString name, QString type, QString domain)
        : m_name(std::move(name))
        , m_type(std::move(type))
        , m_domain(std::move(domain))
    {
    }

    const QString &name() const { return m_name; }
    const QString &type() const { return m_type; }
    const QString &domain() const { return m_domain; }
    const QString &hostName() const { return m_hostName; }
    int port() const { return m_port; }
    const QList<QByteArray> &addresses() const { return m_addresses; }

    void setHostName(const QString &hostName) { m_hostName = hostName; }
    void setPort(int port) { m_port = port; }
    void setAddresses(const QList<QByteArray> &addresses) { m_addresses = addresses; }

private:
    QString m_name;
    QString m_type;
    QString m_domain;
    QString m_hostName;
    int m_port = -1;
    QList<QByteArray> m_addresses;
};

using NetServicePtr = std::shared_ptr<NetService>;
Q_DECLARE_METATYPE(NetServicePtr)
