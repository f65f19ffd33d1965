#pragma once

#include "platform/PropertyList.h"

#include <QDateTime>
#include <QVariant>

#include <algorithm>
#include <cmath>

// What the property-list suite and its fuzz target compare a round trip by.
namespace PropertyListValues {

// Property-list equality that also tells -0.0 from 0.0.
inline bool sameValue(const QVariant &a, const QVariant &b)
{
    using Kind = PropertyList::Kind;
    const Kind kind = PropertyList::kindOf(a);
    if (kind != PropertyList::kindOf(b))
        return false;
    switch (kind) {
    case Kind::Dictionary: {
        const QVariantMap ma = a.toMap();
        const QVariantMap mb = b.toMap();
        return ma.keys() == mb.keys() && std::all_of(ma.keyBegin(), ma.keyEnd(), [&](const QString &key) {
            return sameValue(ma.value(key), mb.value(key));
        });
    }
    case Kind::Array: {
        const QVariantList la = a.toList();
        const QVariantList lb = b.toList();
        return la.size() == lb.size() && std::equal(la.cbegin(), la.cend(), lb.cbegin(), sameValue);
    }
    case Kind::Real:
        if (!std::isnan(a.toDouble()) && std::signbit(a.toDouble()) != std::signbit(b.toDouble()))
            return false;
        return PropertyList::isEqual(a, b);
    default:
        return PropertyList::isEqual(a, b);
    }
}

// Whether a value holds a date an XML property list cannot: a fraction of a second, or a year
// outside 1 to 9999.
inline bool holdsDateXmlCannot(const QVariant &value)
{
    switch (PropertyList::kindOf(value)) {
    case PropertyList::Kind::Dictionary: {
        const QVariantMap map = value.toMap();
        return std::any_of(map.cbegin(), map.cend(), holdsDateXmlCannot);
    }
    case PropertyList::Kind::Array: {
        const QVariantList list = value.toList();
        return std::any_of(list.cbegin(), list.cend(), holdsDateXmlCannot);
    }
    case PropertyList::Kind::Date: {
        const QDateTime date = value.toDateTime();
        return date.time().msec() != 0 || date.date().year() < 1 || date.date().year() > 9999;
    }
    default:
        return false;
    }
}

} // namespace PropertyListValues
