#pragma once

#include <QString>
#include <QVariantMap>

// A failure that carries a name and a reason (a program that cannot be launched, a file that cannot
// be measured), handed back as a value rather than thrown.
struct PlatformException
{
    QString name;
    QString reason;
    QVariantMap userInfo;
};
