#pragma once

#include "platform/AttributeDescription.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>

class ManagedObject;

// An entity of an object model: its name, its attributes in the model's order, its user information
// (e.g. "defaultSortKey") and the factory that makes an empty object of its class.
class EntityDescription
{
public:
    using Factory = std::function<ManagedObject *()>;

    EntityDescription(QString name, QList<AttributeDescription> attributes, QVariantMap userInfo, Factory factory);

    const QString &name() const { return m_name; }
    const QList<AttributeDescription> &attributes() const { return m_attributes; }
    const AttributeDescription *attribute(const QString &name) const;
    const QVariantMap &userInfo() const { return m_userInfo; }
    ManagedObject *makeObject() const { return m_factory(); }

private:
    QString m_name;
    QList<AttributeDescription> m_attributes;
    QVariantMap m_userInfo;
    Factory m_factory;
};
