/*
 * An object matches when attribute and wanted value are both absent, or both present and strictly
 * equal.
 */
#include "platform/Predicate.h"

#include "platform/ManagedObject.h"
#include "platform/PropertyList.h"

bool Predicate::evaluate(const ManagedObject &object) const
{
    const std::optional<QVariant> value = object.primitiveValueForKey(m_key);
    if (!value || !m_value)
        return !value && !m_value;
    return PropertyList::isEqual(*value, *m_value);
}
