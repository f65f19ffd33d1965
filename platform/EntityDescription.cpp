/*
 * Builds an entity description by moving its parts in, and finds an attribute by name with a
 * linear scan over the attributes in model order.
 */
#include "platform/EntityDescription.h"

EntityDescription::EntityDescription(
    QString name, QList<AttributeDescription> attributes, QVariantMap userInfo, Factory factory)
    : m_name(std::move(name))
    , m_attributes(std::move(attributes))
    , m_userInfo(std::move(userInfo))
    , m_factory(std::move(factory))
{
}

const AttributeDescription *EntityDescription::attribute(const QString &name) const
{
    for (const AttributeDescription &attribute : m_attributes) {
        // With duplicate names the first in model order wins; the pointer is into this
        // description's own list, and null means no match.
        if (attribute.name == name)
            return &attribute;
    }
    return nullptr;
}
