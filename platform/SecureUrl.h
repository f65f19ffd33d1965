#pragma once

#include <QHostAddress>
#include <QUrl>

// Whether an address may carry the application's outgoing traffic (feeds, report uploads): https to
// any host, or plain http to a loopback address, whose traffic never leaves the machine.
inline bool isSecureWebUrl(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}
