/*
 * Keeps name-to-descriptor pointers for a single contract under a mutex; registering replaces by
 * name, and lookup returns null when the name is absent.
 */
#include "engine/GPSHelperRegistry.h"

#include <QMutexLocker>

#include <algorithm>

GPSHelperRegistry::GPSHelperRegistry(GPSHelperContract contract)
    : m_contract(contract)
{
}

void GPSHelperRegistry::registerClass(const GPSHelperClass &helperClass, const QString &name)
{
    QMutexLocker lock(&m_mutex);
    // A class of another contract is dropped without any report, so lookup() never finds it.
    if (helperClass.contract != m_contract)
        return;
    m_classes.insert(name, &helperClass);
}

const GPSHelperClass *GPSHelperRegistry::lookup(const QString &name) const
{
    // Registration happens at start-up; the lock only guards against a test registering late.
    QMutexLocker lock(&m_mutex);
    return m_classes.value(name, nullptr);
}

QStringList GPSHelperRegistry::names() const
{
    QMutexLocker lock(&m_mutex);
    QStringList list = m_classes.keys();
    // QHash gives its keys in no fixed order; sorting case-sensitively first gives names that
    // differ only in case a fixed order, which the stable sort keeps, e.g. "Abc" before "abc".
    std::sort(list.begin(), list.end());
    std::stable_sort(list.begin(), list.end(),
        [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return list;
}
