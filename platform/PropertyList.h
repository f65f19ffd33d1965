#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// Property lists (XML and binary) as QVariant values:
//   dictionary -> QVariantMap, array -> QVariantList, string -> QString, integer -> qlonglong,
//   real -> double, true/false -> bool, date -> QDateTime (UTC), data -> QByteArray.
// Reading never throws: a missing file, a file that is not a property list, or a root of the wrong
// kind reads as absent. Damaged data reads as absent too: XML that is not well-formed (a NUL byte
// among others), in an encoding other than UTF-8, UTF-16 or UTF-32, or with entities of its own;
// more than kMaxValues values, or values nested deeper than kMaxDepth; a binary list whose object
// references loop or would unfold into more than kMaxBinaryBytes bytes of strings and data; files
// larger than kMaxFileSize. Both formats are read here, in one pass over the data each (libplist
// only writes): time and memory are linear in the data's size, and an object a binary list refers
// to from many places is read once and shared.
class PropertyList
{
public:
    enum class Format { Xml, Binary };

    // How deep dictionaries and arrays may nest (the root is at depth 0). Every reader of nested
    // values in the application shares this limit.
    static constexpr int kMaxDepth = 256;
    // A file larger than this is not read: far beyond any property list the application reads (the
    // bundle's are a few KB, settings files are held to less by their reader). Read at that size in
    // about a second.
    static constexpr qint64 kMaxFileSize = 64 * 1024 * 1024;
    // How many values a list may hold (a binary list counted as it unfolds: it can refer to one
    // object from many places), and how many bytes of strings and data a binary list may unfold
    // into. Far beyond any settings file, yet a few hundred MiB at most once read.
    static constexpr qint64 kMaxValues = 1024 * 1024;
    static constexpr qint64 kMaxBinaryBytes = 16 * 1024 * 1024;

    static std::optional<QVariant> fromData(const QByteArray &data);
    static std::optional<QVariant> read(const QString &path);
    static std::optional<QVariantMap> readDictionary(const QString &path);
    static std::optional<QVariantList> readArray(const QString &path);

    // Values of a type a property list cannot hold are left out (with their key).
    static QByteArray toData(const QVariant &value, Format format = Format::Xml);
    // Written atomically: the old file stays whole until the new one is complete.
    static bool write(
        const QString &path, const QVariant &value, Format format = Format::Xml, QString *errorMessage = nullptr);

    // Strict equality of property-list values: the kinds must match (true is not 1, "1" is not 1),
    // dictionaries and arrays compare element by element. Integers and reals compare as numbers
    // only within their own kind.
    static bool isEqual(const QVariant &a, const QVariant &b);
    static bool isEqual(const std::optional<QVariantMap> &a, const std::optional<QVariantMap> &b);

    // The property-list kind of a value, or Invalid for values a property list cannot hold.
    enum class Kind { Invalid, Dictionary, Array, String, Integer, Real, Boolean, Date, Data };
    static Kind kindOf(const QVariant &value);
};
