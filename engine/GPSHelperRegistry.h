/*
 * A name-keyed table of class descriptors limited to one contract.
 */
#pragma once

#include "engine/GPSHelperClass.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>

// The dictionary behind both helper registries.
class GPSHelperRegistry
{
public:
    explicit GPSHelperRegistry(GPSHelperContract contract);

    void registerClass(const GPSHelperClass &helperClass, const QString &name);
    const GPSHelperClass *lookup(const QString &name) const;
    QStringList names() const;

private:
    GPSHelperContract m_contract;
    // Mutable so that the const lookup() and names() can lock it.
    mutable QMutex m_mutex;
    // Not owned: the descriptors pointed to must outlive the registry.
    QHash<QString, const GPSHelperClass *> m_classes;
};
