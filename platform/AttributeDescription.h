#pragma once

#include <QString>

// One stored attribute of an entity. Values are property-list values: a string attribute holds a
// QString, an integer attribute a 64-bit integer, a property-list attribute any property-list value
// (dictionary, array, string, number, date, data). Any attribute may be absent.
struct AttributeDescription
{
    enum class Type { String, Integer64, PropertyList };

    QString name;
    Type type = Type::String;
};
