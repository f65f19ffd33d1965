#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// Property lists (XML and binary) as QVariant values, read and written by libplist:
//   dictionary -> QVariantMap, array -> QVariantList, string -> QString, integer -> qlonglong,
//   real -> double, true/false -> bool, date -> QDateTime (UTC, to the millisecond), data -> QByteArray.
// Reading never throws: a missing file, a file that is not a property list, or a root of the wrong
// kind reads as absent. Damaged data reads as absent too, and so does a file libplist would read as
// other values than it holds. Before libplist sees a file it passes these checks, each linear in the
// file's size: XML is well-formed, in UTF-8, UTF-16 or UTF-32 (or US-ASCII), without entities of its
// own (XmlEntityGuard) or a NUL, one <plist> root holding one value, numbers and dates in their plain
// forms (not "010", nothing past 64-bit signed integers); a binary list's object graph is walked once:
// no loops, no kinds a value here cannot be (UIDs, sets, 16-byte integers), no strings holding a NUL.
// Either format holds at most kMaxValues values nested no deeper than kMaxDepth (a binary list counted
// as it unfolds, since libplist copies an object for every reference to it) and a binary list unfolds
// into at most kMaxBinaryBytes bytes of strings and data; files larger than kMaxFileSize are not read.
class PropertyList
{
public:
    enum class Format { Xml, Binary };

    // How deep dictionaries and arrays may nest (the root is at depth 0). Every reader of nested
    // values in the application shares this limit.
    static constexpr int kMaxDepth = 256;
    // A file larger than this is not read: far beyond any property list the application reads (the
    // bundle's are a few KB, settings files are held to 1 MiB by their reader). Read at that size in
    // a fraction of a second, in a few tens of MiB.
    static constexpr qint64 kMaxFileSize = 4 * 1024 * 1024;
    // How many values a list may hold (a binary list counted as it unfolds: it can refer to one
    // object from many places), and how many bytes of strings and data a binary list may unfold
    // into. Sized to settings files (a few hundred values, 1 MiB at most): a list at these limits
    // reads in a fraction of a second and holds a few tens of MiB.
    static constexpr qint64 kMaxValues = 64 * 1024;
    static constexpr qint64 kMaxBinaryBytes = 4 * 1024 * 1024;

    static std::optional<QVariant> fromData(const QByteArray &data);
    static std::optional<QVariant> read(const QString &path);
    static std::optional<QVariantMap> readDictionary(const QString &path);
    static std::optional<QVariantList> readArray(const QString &path);

    // Values of a type a property list cannot hold are left out (with their key). A value the format
    // cannot hold as it is (a text with U+0000; in XML, a date with a fraction of a second or beyond
    // the years 1 to 9999) is never written as another: nothing is written, and errorMessage says why.
    static QByteArray toData(const QVariant &value, Format format = Format::Xml, QString *errorMessage = nullptr);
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
