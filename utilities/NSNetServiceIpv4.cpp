/*
 * Turns each raw socket-address entry of the service into "address:port" text, skipping entries
 * that are too short, that are not IPv4, or that inet_ntop rejects.
 */
#include "utilities/NSNetServiceIpv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

QStringList qmr_ipv4addresses(const NetService &service)
{
    QStringList list;
    for (const QByteArray &entry : service.addresses()) {
        // The family field is read through the structure, not at a fixed offset.
        if (entry.size() < qsizetype(sizeof(sockaddr_in)))
            continue;
        sockaddr_in address;
        // The bytes are copied into an aligned local because the entry's bytes carry no alignment
        // guarantee for sockaddr_in.
        std::memcpy(&address, entry.constData(), sizeof address);
        if (address.sin_family != AF_INET)
            continue;
        char text[256];
        if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
            continue;
        list.append(QString::fromLatin1(text) + QLatin1Char(':') + QString::number(ntohs(address.sin_port)));
    }
    return list;
}
