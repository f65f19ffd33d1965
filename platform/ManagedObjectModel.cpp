/*
 * Holds a model's version and entities, and looks entities up by name.
 */
#include "platform/ManagedObjectModel.h"

ManagedObjectModel::ManagedObjectModel(QString versionIdentifier, QList<EntityDescription> entities)
    : m_versionIdentifier(std::move(versionIdentifier))
    , m_entities(std::move(entities))
{
}

const EntityDescription *ManagedObjectModel::entity(const QString &name) const
{
    // A linear scan where the first entity with the name wins, and null comes back when none
    // matches.
    for (const EntityDescription &entity : m_entities) {
        if (entity.name() == name)
            return &entity;
    }
    return nullptr;
}
