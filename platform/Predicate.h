#pragma once

#include <QString>
#include <QVariant>

#include <optional>

class ManagedObject;

// A fetch condition "key == value": the attribute's value must equal the given value strictly
// (the same property-list kind and content); an absent value matches only an absent attribute.
class Predicate
{
public:
    static Predicate keyEquals(const QString &key, const std::optional<QVariant> &value)
    {
        Predicate predicate;
        predicate.m_key = key;
        predicate.m_value = value;
        return predicate;
    }

    const QString &key() const { return m_key; }
    const std::optional<QVariant> &value() const { return m_value; }
    bool evaluate(const ManagedObject &object) const;

private:
    QString m_key;
    std::optional<QVariant> m_value;
};
