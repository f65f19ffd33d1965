#pragma once

#include "platform/EntityDescription.h"

#include <QList>
#include <QString>

// An object model: the entities a store holds and the model's version. A store file records the
// version it was written with and is opened only by a model of the same version.
class ManagedObjectModel
{
public:
    ManagedObjectModel(QString versionIdentifier, QList<EntityDescription> entities);

    const QString &versionIdentifier() const { return m_versionIdentifier; }
    const QList<EntityDescription> &entities() const { return m_entities; }
    const EntityDescription *entity(const QString &name) const;

private:
    QString m_versionIdentifier;
    QList<EntityDescription> m_entities;
};
