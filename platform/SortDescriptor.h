#pragma once

#include <QString>

// One sort key of a fetch: an attribute, the direction, and how strings compare (code points, or
// the current locale's collation without regard to case).
struct SortDescriptor
{
    enum class Comparison { Default, LocalizedCaseInsensitive };

    QString key;
    bool ascending = true;
    Comparison comparison = Comparison::Default;

    static SortDescriptor sortDescriptorWithKey(
        const QString &key, bool ascending = true, Comparison comparison = Comparison::Default)
    {
        return SortDescriptor {key, ascending, comparison};
    }
    friend bool operator==(const SortDescriptor &a, const SortDescriptor &b)
    {
        return a.key == b.key && a.ascending == b.ascending && a.comparison == b.comparison;
    }
};
