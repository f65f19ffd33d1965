/*
 * Keeps an object's attribute values in the kinds their attributes declare, and sends each real
 * change through the context before announcing it. setValueForKey() normalizes the value and
 * compares it with the stored one. It then stores it with setPrimitiveValueForKey(), tells the
 * context and calls didChangeValueForKey(). Loading and undo take setStoredValues() and
 * applyRecordedValue() instead, so they bypass the context's record.
 */
#include "platform/ManagedObject.h"

#include "platform/EntityDescription.h"
#include "platform/ManagedObjectContext.h"
#include "platform/PropertyList.h"
#include "platform/SystemLog.h"

#include <algorithm>

namespace {

bool sameValue(const std::optional<QVariant> &a, const std::optional<QVariant> &b)
{
    // Two absent values are equal; an absent and a present one never are.
    if (!a || !b)
        return !a && !b;
    return PropertyList::isEqual(*a, *b);
}

// A value in the kind its attribute keeps (integers as 64-bit integers); absent when it cannot be.
std::optional<QVariant> normalized(const AttributeDescription &attribute, const std::optional<QVariant> &value)
{
    // An invalid QVariant counts as absent.
    if (!value || !value->isValid())
        return std::nullopt;
    const PropertyList::Kind kind = PropertyList::kindOf(*value);
    switch (attribute.type) {
    case AttributeDescription::Type::String:
        if (kind == PropertyList::Kind::String)
            return QVariant(value->toString());
        break;
    case AttributeDescription::Type::Integer64:
        // An integer of any width is stored as qint64, so stored integers compare within one kind.
        if (kind == PropertyList::Kind::Integer)
            return QVariant(value->toLongLong());
        break;
    case AttributeDescription::Type::PropertyList:
        if (kind != PropertyList::Kind::Invalid)
            return value;
        break;
    }
    // A mismatch yields absent, which makes the setters remove the key.
    SystemLog::log(QStringLiteral("Object store: value of the wrong kind for attribute %1").arg(attribute.name));
    return std::nullopt;
}

} // namespace

ManagedObject::~ManagedObject() = default;

ManagedObjectID ManagedObject::objectID() const
{
    return ManagedObjectID {m_entity ? m_entity->name() : QString(), m_number};
}

std::optional<QVariant> ManagedObject::primitiveValueForKey(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.cend())
        return std::nullopt;
    return it.value();
}

void ManagedObject::setPrimitiveValueForKey(const QString &key, const std::optional<QVariant> &value)
{
    const AttributeDescription *attribute = m_entity ? m_entity->attribute(key) : nullptr;
    if (!attribute) {
        SystemLog::log(QStringLiteral("Object store: no attribute %1").arg(key));
        return;
    }
    const std::optional<QVariant> stored = normalized(*attribute, value);
    // Absent removes the key, which keeps absent apart from an empty value.
    if (stored)
        m_values.insert(key, *stored);
    else
        m_values.remove(key);
}

void ManagedObject::setStoredValues(const QVariantMap &values)
{
    // The fast path needs exact type ids (LongLong for integers), so a plain int from the reader
    // sends the whole set value by value.
    const bool fits = m_entity && std::all_of(values.keyValueBegin(), values.keyValueEnd(), [this](const auto &entry) {
        const AttributeDescription *attribute = m_entity->attribute(entry.first);
        if (!attribute)
            return false;
        switch (attribute->type) {
        case AttributeDescription::Type::String:
            return entry.second.typeId() == QMetaType::QString;
        case AttributeDescription::Type::Integer64:
            return entry.second.typeId() == QMetaType::LongLong;
        case AttributeDescription::Type::PropertyList:
            return PropertyList::kindOf(entry.second) != PropertyList::Kind::Invalid;
        }
        return false;
    });
    if (fits) {
        m_values = values;
        return;
    }
    // Cleared first so that keys missing from the new set are gone. An unknown key or a mismatched
    // value is logged and left out.
    m_values.clear();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        setPrimitiveValueForKey(it.key(), it.value());
}

bool ManagedObject::setValueForKey(const QString &key, const std::optional<QVariant> &value)
{
    const AttributeDescription *attribute = m_entity ? m_entity->attribute(key) : nullptr;
    if (!attribute) {
        SystemLog::log(QStringLiteral("Object store: no attribute %1").arg(key));
        return false;
    }
    // Normalized before the comparison, so a value that would be stored the same as the current
    // one counts as no change.
    const std::optional<QVariant> newValue = normalized(*attribute, value);
    const std::optional<QVariant> oldValue = primitiveValueForKey(key);
    if (sameValue(oldValue, newValue))
        return false;
    setPrimitiveValueForKey(key, newValue);
    // The context records the undo step and marks the change before any observer hears of it.
    if (m_context)
        m_context->objectDidChangeValue(this, key, oldValue, newValue);
    didChangeValueForKey(key);
    return true;
}

void ManagedObject::applyRecordedValue(const QString &key, const std::optional<QVariant> &value)
{
    // Goes through setPrimitiveValueForKey(), not setValueForKey(), so no new undo step is
    // recorded while undoing or redoing.
    setPrimitiveValueForKey(key, value);
    didChangeValueForKey(key);
}

void ManagedObject::didChangeValueForKey(const QString &key)
{
    emit valueChanged(key);
}
