#include "platform/PropertyList.h"

#include "platform/BoundedRead.h"
#include "platform/FileReplacer.h"
#include "platform/XmlEntityGuard.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Seconds between the Unix epoch and 2001-01-01, the epoch of property-list dates.
constexpr qint64 kPlistEpochOffset = 978307200;

struct PlistDeleter
{
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

constexpr int kMaxDepth = PropertyList::kMaxDepth;

// XML: well-formed, no entities of its own, no NUL byte (libplist reads up to one and can lose its
// place), and elements nested no deeper than the values may be (the <plist> root and a leaf element
// come on top). The XML parser of libplist is iterative, but it frees its tree recursively, and the
// conversion below would never be reached on a deep enough document.
bool isSafeXml(const QByteArray &data)
{
    if (data.contains('\0'))
        return false;
    qsizetype start = 0;
    while (start < data.size() && QChar::isSpace(uchar(data.at(start))))
        ++start;
    // libplist writes control characters and the noncharacters U+FFFE and U+FFFF in strings as they
    // are, which XML 1.0 does not allow, and reads them back: the structure is checked with them
    // blanked, so such a string stays readable.
    QByteArray blanked = data.sliced(start);
    for (qsizetype i = 0; i < blanked.size(); ++i) {
        const uchar c = uchar(blanked.at(i));
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            blanked[i] = ' ';
        } else if (c == 0xEF && i + 2 < blanked.size() && uchar(blanked.at(i + 1)) == 0xBF
            && (uchar(blanked.at(i + 2)) & 0xFE) == 0xBE) {
            blanked[i] = blanked[i + 1] = blanked[i + 2] = ' ';
            i += 2;
        }
    }
    if (XmlEntityGuard::refusal(blanked))
        return false;
    QXmlStreamReader xml(blanked);
    int depth = 0;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++depth > kMaxDepth + 3)
                return false;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    return !xml.hasError();
}

quint64 bigEndian(const uchar *bytes, int size)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Binary: libplist parses object references recursively and unfolds an object each time it is
// referred to, so a small file can nest deep enough to overflow the stack or refer to one object
// often enough to exhaust memory. The object graph is walked here first, without recursion: no
// loops, no deeper than kMaxDepth, at most kMaxBinaryValues values and kMaxBinaryBytes bytes of
// strings and data once unfolded, no string that holds a NUL.
bool isSafeBinary(const QByteArray &data)
{
    constexpr qsizetype kHeader = 8;
    constexpr qsizetype kTrailer = 32;
    const qsizetype size = data.size();
    if (size < kHeader + kTrailer)
        return false;
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const uchar *trailer = bytes + size - kTrailer;
    const int offsetSize = trailer[6];
    const int refSize = trailer[7];
    const quint64 objectCount = bigEndian(trailer + 8, 8);
    const quint64 topObject = bigEndian(trailer + 16, 8);
    const quint64 tableOffset = bigEndian(trailer + 24, 8);
    const quint64 limit = quint64(size - kTrailer);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objectCount == 0 || topObject >= objectCount
        || tableOffset < quint64(kHeader) || tableOffset > limit
        || objectCount > (limit - tableOffset) / quint64(offsetSize))
        return false;

    // The references held by a container object (keys and values of a dictionary); none for others.
    // The bytes a string or data object holds itself.
    struct Refs
    {
        const uchar *first = nullptr;
        quint64 count = 0;
        qint64 bytes = 0;
    };
    const auto refsOf = [&](quint64 object, Refs *refs) -> bool {
        const quint64 offset = bigEndian(bytes + tableOffset + object * quint64(offsetSize), offsetSize);
        if (offset < quint64(kHeader) || offset >= tableOffset)
            return false;
        const uchar marker = bytes[offset];
        const int type = marker >> 4;
        *refs = Refs();
        const bool container = type == 0xA || type == 0xC || type == 0xD;
        const bool text = type == 0x5 || type == 0x6;
        const bool bytesObject = type == 0x4;
        if (!container && !text && !bytesObject)
            return true;
        quint64 count = marker & 0x0F;
        quint64 position = offset + 1;
        if (count == 0x0F) {
            if (position >= tableOffset || (bytes[position] >> 4) != 0x1)
                return false;
            const int lengthSize = 1 << (bytes[position] & 0x0F);
            if (lengthSize > 8 || position + 1 + quint64(lengthSize) > tableOffset)
                return false;
            count = bigEndian(bytes + position + 1, lengthSize);
            position += 1 + quint64(lengthSize);
        }
        if (bytesObject) {
            if (count > tableOffset - position)
                return false;
            refs->bytes = qint64(count);
            return true;
        }
        if (text) {
            // A string (or dictionary key) holding a NUL: libplist asserts on it when it is read.
            const quint64 unit = type == 0x6 ? 2 : 1;
            if (count > (tableOffset - position) / unit)
                return false;
            refs->bytes = qint64(count * unit);
            for (quint64 i = 0; i < count; ++i) {
                const uchar *at = bytes + position + i * unit;
                if (at[0] == 0 && (unit == 1 || at[1] == 0))
                    return false;
            }
            return true;
        }
        if (type == 0xD) {
            if (count > tableOffset)
                return false;
            count *= 2;
        }
        if (count > (tableOffset - position) / quint64(refSize))
            return false;
        refs->first = bytes + position;
        refs->count = count;
        return true;
    };

    enum : uchar { Unseen, Open, Done };
    std::vector<uchar> state(objectCount, Unseen);
    std::vector<int> height(objectCount, 0);
    // What each object unfolds to, counted once per object and added to every object that refers
    // to it: values, and bytes of strings and data.
    std::vector<qint64> values(objectCount, 0);
    std::vector<qint64> textBytes(objectCount, 0);
    const auto addChild = [&](quint64 parent, quint64 child) -> bool {
        height[parent] = std::max(height[parent], height[child] + 1);
        values[parent] = std::min(values[parent] + values[child], PropertyList::kMaxBinaryValues + 1);
        textBytes[parent] = std::min(textBytes[parent] + textBytes[child], PropertyList::kMaxBinaryBytes + 1);
        return height[parent] <= kMaxDepth && values[parent] <= PropertyList::kMaxBinaryValues
            && textBytes[parent] <= PropertyList::kMaxBinaryBytes;
    };
    struct Frame
    {
        quint64 object;
        Refs refs;
        quint64 next;
    };
    std::vector<Frame> stack;
    const auto open = [&](quint64 object) -> bool {
        Refs refs;
        if (!refsOf(object, &refs) || stack.size() > size_t(kMaxDepth))
            return false;
        if (refs.bytes > PropertyList::kMaxBinaryBytes)
            return false;
        state[object] = Open;
        height[object] = 0;
        values[object] = 1;
        textBytes[object] = refs.bytes;
        stack.push_back({object, refs, 0});
        return true;
    };
    if (!open(topObject))
        return false;
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (frame.next == frame.refs.count) {
            const quint64 done = frame.object;
            state[done] = Done;
            stack.pop_back();
            if (!stack.empty() && !addChild(stack.back().object, done))
                return false;
            continue;
        }
        const quint64 child = bigEndian(frame.refs.first + frame.next * quint64(refSize), refSize);
        ++frame.next;
        if (child >= objectCount || state[child] == Open)
            return false;
        if (state[child] == Done) {
            if (!addChild(frame.object, child))
                return false;
            continue;
        }
        if (!open(child))
            return false;
    }
    return true;
}

std::optional<QVariant> toVariant(plist_t node, int depth)
{
    if (!node || depth > kMaxDepth)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                free(key);
                break;
            }
            auto converted = toVariant(value, depth + 1);
            if (converted && key)
                map.insert(QString::fromUtf8(key), *converted);
            free(key);
            if (!converted) {
                free(it);
                return std::nullopt;
            }
        }
        free(it);
        return QVariant(map);
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t size = plist_array_get_size(node);
        list.reserve(static_cast<qsizetype>(size));
        for (uint32_t i = 0; i < size; ++i) {
            auto converted = toVariant(plist_array_get_item(node, i), depth + 1);
            if (!converted)
                return std::nullopt;
            list.append(*converted);
        }
        return QVariant(list);
    }
    case PLIST_STRING: {
        char *value = nullptr;
        plist_get_string_val(node, &value);
        QString text = value ? QString::fromUtf8(value) : QString(QLatin1String(""));
        free(value);
        return QVariant(text);
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return QVariant(value != 0);
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // Negative integers are stored as their two's complement.
        return QVariant(static_cast<qlonglong>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return QVariant(value);
    }
    case PLIST_DATE: {
        int32_t sec = 0;
        int32_t usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // The library gives the seconds truncated toward zero and the size of the fraction: a date
        // before 2001 lies that fraction below its seconds. (Within the last second before 2001 the
        // sign is lost: such a date reads up to two seconds late.)
        const qint64 fractionMs = std::abs(static_cast<qint64>(usec)) / 1000;
        const qint64 ms = (static_cast<qint64>(sec) + kPlistEpochOffset) * 1000 + (sec < 0 ? -fractionMs : fractionMs);
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }
    case PLIST_DATA: {
        char *value = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &value, &length);
        QByteArray data(value, static_cast<qsizetype>(length));
        free(value);
        return QVariant(data);
    }
    default:
        return std::nullopt;
    }
}

plist_t fromVariant(const QVariant &value, int depth)
{
    if (depth > kMaxDepth)
        return nullptr;
    switch (PropertyList::kindOf(value)) {
    case PropertyList::Kind::Dictionary: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (plist_t item = fromVariant(it.value(), depth + 1))
                plist_dict_set_item(dict, it.key().toUtf8().constData(), item);
        }
        return dict;
    }
    case PropertyList::Kind::Array: {
        plist_t array = plist_new_array();
        for (const QVariant &element : value.toList()) {
            if (plist_t item = fromVariant(element, depth + 1))
                plist_array_append_item(array, item);
        }
        return array;
    }
    case PropertyList::Kind::String:
        return plist_new_string(value.toString().toUtf8().constData());
    case PropertyList::Kind::Integer:
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    case PropertyList::Kind::Real:
        return plist_new_real(value.toDouble());
    case PropertyList::Kind::Boolean:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case PropertyList::Kind::Date: {
        const qint64 ms = value.toDateTime().toMSecsSinceEpoch() - kPlistEpochOffset * 1000;
        qint64 sec = ms / 1000;
        qint64 rest = ms % 1000;
        if (rest < 0) {
            rest += 1000;
            --sec;
        }
        return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(rest * 1000));
    }
    case PropertyList::Kind::Data: {
        const QByteArray data = value.toByteArray();
        return plist_new_data(data.constData(), static_cast<uint64_t>(data.size()));
    }
    case PropertyList::Kind::Invalid:
        break;
    }
    return nullptr;
}

} // namespace

PropertyList::Kind PropertyList::kindOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap:
        return Kind::Dictionary;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return Kind::Array;
    case QMetaType::QString:
        return Kind::String;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return Kind::Integer;
    case QMetaType::Double:
    case QMetaType::Float:
        return Kind::Real;
    case QMetaType::Bool:
        return Kind::Boolean;
    case QMetaType::QDateTime:
        return Kind::Date;
    case QMetaType::QByteArray:
        return Kind::Data;
    default:
        return Kind::Invalid;
    }
}

std::optional<QVariant> PropertyList::fromData(const QByteArray &data)
{
    if (data.isEmpty() || data.size() > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    const bool binary = data.startsWith("bplist00");
    if (binary ? !isSafeBinary(data) : !isSafeXml(data))
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.constData(), static_cast<uint32_t>(data.size()), &root);
    PlistPtr holder(root);
    return toVariant(root, 0);
}

std::optional<QVariant> PropertyList::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileSize)
        return std::nullopt;
    const QByteArray data = BoundedRead::readAll(file, kMaxFileSize);
    if (data.size() > kMaxFileSize)
        return std::nullopt;
    return fromData(data);
}

std::optional<QVariantMap> PropertyList::readDictionary(const QString &path)
{
    const auto value = read(path);
    if (!value || kindOf(*value) != Kind::Dictionary)
        return std::nullopt;
    return value->toMap();
}

std::optional<QVariantList> PropertyList::readArray(const QString &path)
{
    const auto value = read(path);
    if (!value || kindOf(*value) != Kind::Array)
        return std::nullopt;
    return value->toList();
}

QByteArray PropertyList::toData(const QVariant &value, Format format)
{
    PlistPtr root(fromVariant(value, 0));
    if (!root)
        return {};
    char *bytes = nullptr;
    uint32_t length = 0;
    QByteArray out;
    if (format == Format::Xml) {
        plist_to_xml(static_cast<plist_t>(root.get()), &bytes, &length);
        out = QByteArray(bytes, static_cast<qsizetype>(length));
        plist_to_xml_free(bytes);
    } else {
        plist_to_bin(static_cast<plist_t>(root.get()), &bytes, &length);
        out = QByteArray(bytes, static_cast<qsizetype>(length));
        plist_to_bin_free(bytes);
    }
    return out;
}

bool PropertyList::write(const QString &path, const QVariant &value, Format format, QString *errorMessage)
{
    const QByteArray data = toData(value, format);
    if (data.isEmpty()) {
        if (errorMessage)
            *errorMessage = QStringLiteral("The value cannot be written as a property list.");
        return false;
    }
    return FileReplacer::replace(path, data, errorMessage);
}

bool PropertyList::isEqual(const QVariant &a, const QVariant &b)
{
    const Kind kind = kindOf(a);
    if (kind != kindOf(b))
        return false;
    switch (kind) {
    case Kind::Invalid:
        return !a.isValid() && !b.isValid();
    case Kind::Dictionary: {
        const QVariantMap ma = a.toMap();
        const QVariantMap mb = b.toMap();
        if (ma.size() != mb.size())
            return false;
        for (auto it = ma.cbegin(); it != ma.cend(); ++it) {
            const auto other = mb.constFind(it.key());
            if (other == mb.cend() || !isEqual(it.value(), other.value()))
                return false;
        }
        return true;
    }
    case Kind::Array: {
        const QVariantList la = a.toList();
        const QVariantList lb = b.toList();
        if (la.size() != lb.size())
            return false;
        for (qsizetype i = 0; i < la.size(); ++i) {
            if (!isEqual(la.at(i), lb.at(i)))
                return false;
        }
        return true;
    }
    case Kind::String:
        return a.toString() == b.toString();
    case Kind::Integer:
        return a.toLongLong() == b.toLongLong();
    case Kind::Real: {
        const double da = a.toDouble();
        const double db = b.toDouble();
        return da == db || (std::isnan(da) && std::isnan(db));
    }
    case Kind::Boolean:
        return a.toBool() == b.toBool();
    case Kind::Date:
        return a.toDateTime() == b.toDateTime();
    case Kind::Data:
        return a.toByteArray() == b.toByteArray();
    }
    return false;
}

bool PropertyList::isEqual(const std::optional<QVariantMap> &a, const std::optional<QVariantMap> &b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || isEqual(QVariant(*a), QVariant(*b));
}
