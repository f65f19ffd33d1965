#include "platform/PropertyList.h"

#include "platform/BoundedRead.h"
#include "platform/FileReplacer.h"
#include "platform/XmlEntityGuard.h"

#include <QDateTime>
#include <QFile>
#include <QStringDecoder>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// XML is read with Qt's reader, in one pass, straight into values; libplist's own parser is slow
// on large arrays and dictionaries (seconds for a few hundred thousand values). What libplist
// writes is read back as it wrote it: it writes control characters and the noncharacters U+FFFE
// and U+FFFF in strings as they are, which XML 1.0 does not allow, and carriage returns, which an
// XML parser reads as line feeds. Those are escaped before the parser sees them, as kEscape and a
// letter (kEscape itself as well), and brought back in the texts read. Carriage returns are escaped
// within the <plist> element only: before and after it they may end lines, where an escape is no
// white space.
constexpr char16_t kEscape = 0xF8FF; // a private-use character; EF A3 BF in UTF-8

QByteArray escapedForParser(const QByteArray &data)
{
    static const QByteArray escape = QByteArray("\xEF\xA3\xBF");
    const auto needsEscape = [](char c) { return (uchar(c) < 0x20 && c != '\t' && c != '\n') || uchar(c) == 0xEF; };
    if (std::none_of(data.cbegin(), data.cend(), needsEscape))
        return data;
    QByteArray out;
    out.reserve(data.size());
    const qsizetype plistFrom = data.indexOf("<plist");
    const qsizetype plistTo = data.lastIndexOf("</plist>");
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    for (qsizetype i = 0; i < data.size(); ++i) {
        const uchar c = bytes[i];
        if (c < 0x20 && c != '\t' && c != '\n' && (c != '\r' || (i > plistFrom && i < plistTo))) {
            out.append(escape).append(char('@' + (c & 0x3F)));
        } else if (c == 0xEF && i + 2 < data.size() && bytes[i + 1] == 0xBF && (bytes[i + 2] & 0xFE) == 0xBE) {
            out.append(escape).append(bytes[i + 2] == 0xBE ? 'a' : 'b');
            i += 2;
        } else if (c == 0xEF && i + 2 < data.size() && bytes[i + 1] == 0xA3 && bytes[i + 2] == 0xBF) {
            out.append(escape).append('e');
            i += 2;
        } else {
            out.append(char(c));
        }
    }
    return out;
}

QString unescaped(QString text)
{
    qsizetype at = text.indexOf(QChar(kEscape));
    if (at < 0)
        return text;
    QString out = text.first(at);
    for (; at < text.size(); ++at) {
        const QChar c = text.at(at);
        if (c != QChar(kEscape) || at + 1 == text.size()) {
            out.append(c);
            continue;
        }
        const char16_t code = text.at(++at).unicode();
        if (code == u'a')
            out.append(QChar(0xFFFE));
        else if (code == u'b')
            out.append(QChar(0xFFFF));
        else if (code == u'e')
            out.append(QChar(kEscape));
        else
            out.append(QChar(code - u'@'));
    }
    return out;
}

// The integer of an <integer> element as libplist reads it: an optional sign, then a number in C's
// notation (decimal, 0x hexadecimal, 0 octal); a number past 2^64 - 1 reads as that.
qlonglong integerOf(const QString &text)
{
    QByteArray digits = text.trimmed().toLatin1();
    bool negative = false;
    if (digits.startsWith('-') || digits.startsWith('+')) {
        negative = digits.startsWith('-');
        digits.remove(0, 1);
    }
    const unsigned long long value = std::strtoull(digits.constData(), nullptr, 0);
    return negative ? qlonglong(0ULL - value) : qlonglong(value);
}

// The number of a <real> element, in any locale: its leading number ("nan", "inf", "+infinity"
// and the like too), 0 when there is none.
double realOf(const QString &text)
{
    QByteArray number = text.trimmed().toLatin1();
    if (number.startsWith('+'))
        number.remove(0, 1);
    double value = 0;
    const auto result = std::from_chars(number.constData(), number.constData() + number.size(), value);
    return result.ec == std::errc() ? value : 0.0;
}

// A property list in XML: one <plist> root holding one value. Damaged (absent): anything else, XML
// that is not well-formed, more than kMaxValues values, values nested deeper than kMaxDepth,
// entities of the document's own.
std::optional<QVariant> readXml(const QByteArray &data)
{
    if (data.contains('\0'))
        return std::nullopt;
    qsizetype start = 0;
    while (start < data.size() && QChar::isSpace(uchar(data.at(start))))
        ++start;
    const QByteArray text = escapedForParser(data.sliced(start));
    if (XmlEntityGuard::readProlog(text).refusal)
        return std::nullopt;

    struct Container
    {
        bool dictionary = false;
        QVariantMap map;
        QVariantList list;
        std::optional<QString> key; // read, its value not yet
    };
    std::vector<Container> stack;
    std::optional<QVariant> root;
    qint64 values = 0;
    enum { BeforePlist, InPlist, AfterPlist } where = BeforePlist;
    QXmlStreamReader xml(text);

    // The text up to the element's end; nothing but text, comments and processing instructions may
    // come before it.
    const auto elementText = [&xml]() -> std::optional<QString> {
        QString content;
        for (;;) {
            switch (xml.readNext()) {
            case QXmlStreamReader::Characters:
                content += xml.text();
                break;
            case QXmlStreamReader::Comment:
            case QXmlStreamReader::ProcessingInstruction:
                break;
            case QXmlStreamReader::EndElement:
                return unescaped(content);
            default:
                return std::nullopt;
            }
        }
    };
    // A value read whole: into the container it is in, or as the root.
    const auto place = [&](QVariant value) -> bool {
        if (++values > PropertyList::kMaxValues)
            return false;
        if (stack.empty()) {
            if (root)
                return false;
            root = std::move(value);
            return true;
        }
        Container &into = stack.back();
        if (!into.dictionary) {
            into.list.append(std::move(value));
            return true;
        }
        if (!into.key)
            return false;
        into.map.insert(*into.key, std::move(value));
        into.key.reset();
        return true;
    };
    const auto leaf = [&](QStringView name) -> std::optional<QVariant> {
        const auto content = elementText();
        if (!content)
            return std::nullopt;
        if (name == u"string")
            return QVariant(*content);
        if (name == u"integer")
            return QVariant(integerOf(*content));
        if (name == u"real")
            return QVariant(realOf(*content));
        if (name == u"true" || name == u"false")
            return QVariant(name == u"true");
        if (name == u"data")
            return QVariant(QByteArray::fromBase64(content->toLatin1()));
        if (name == u"date") {
            const QDateTime date = QDateTime::fromString(content->trimmed(), Qt::ISODateWithMs);
            if (!date.isValid())
                return std::nullopt;
            return QVariant(date.toTimeZone(QTimeZone::utc()));
        }
        return std::nullopt;
    };

    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (XmlEntityGuard::tokenRefusal(xml))
            return std::nullopt;
        if (token == QXmlStreamReader::Characters) {
            if (!xml.isWhitespace())
                return std::nullopt;
        } else if (token == QXmlStreamReader::StartElement) {
            const QStringView name = xml.name();
            if (where != InPlist) {
                if (where == AfterPlist || name != u"plist")
                    return std::nullopt;
                where = InPlist;
            } else if (name == u"key") {
                if (stack.empty() || !stack.back().dictionary || stack.back().key)
                    return std::nullopt;
                stack.back().key = elementText();
                if (!stack.back().key)
                    return std::nullopt;
            } else if (name == u"dict" || name == u"array") {
                if (qsizetype(stack.size()) >= kMaxDepth + 1 || (stack.empty() && root))
                    return std::nullopt;
                stack.push_back(Container {name == u"dict", {}, {}, {}});
            } else {
                auto value = leaf(name);
                if (!value || !place(std::move(*value)))
                    return std::nullopt;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (stack.empty()) {
                // </plist>
                where = AfterPlist;
                continue;
            }
            Container done = std::move(stack.back());
            stack.pop_back();
            if (done.key || !place(done.dictionary ? QVariant(std::move(done.map)) : QVariant(std::move(done.list))))
                return std::nullopt;
        } else if (token == QXmlStreamReader::Invalid) {
            return std::nullopt;
        }
    }
    if (xml.hasError() || where != AfterPlist)
        return std::nullopt;
    return root;
}

quint64 bigEndian(const uchar *bytes, int size)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Binary: an object may be referred to from many places, so a small file can nest deep or unfold
// into many values. The object graph is walked here first, without recursion, each object once: no
// loops, no deeper than kMaxDepth, at most kMaxValues values and kMaxBinaryBytes bytes of
// strings and data once unfolded (what writing the values back makes of them), no string that
// holds a NUL.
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
    // Every object a writer puts in the table is a value of the list: a table of more objects than
    // values may be is beyond the limit (and would take as many entries here as it has objects).
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objectCount == 0
        || objectCount > quint64(PropertyList::kMaxValues) || topObject >= objectCount || tableOffset < quint64(kHeader)
        || tableOffset > limit || objectCount > (limit - tableOffset) / quint64(offsetSize))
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
        values[parent] = std::min(values[parent] + values[child], PropertyList::kMaxValues + 1);
        textBytes[parent] = std::min(textBytes[parent] + textBytes[child], PropertyList::kMaxBinaryBytes + 1);
        return height[parent] <= kMaxDepth && values[parent] <= PropertyList::kMaxValues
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

// The values of a binary list that isSafeBinary() passed, each object decoded once: an object
// referred to from many places is one shared value (Qt's containers share their data), so the
// time and memory taken are linear in the file's size. Kinds a property list value cannot be (null,
// UIDs, sets) make the list damaged.
class BinaryReader
{
public:
    explicit BinaryReader(const QByteArray &data)
        : m_bytes(reinterpret_cast<const uchar *>(data.constData()))
    {
        const uchar *trailer = m_bytes + data.size() - 32;
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        m_objectCount = bigEndian(trailer + 8, 8);
        m_topObject = bigEndian(trailer + 16, 8);
        m_tableOffset = bigEndian(trailer + 24, 8);
        m_values.resize(m_objectCount);
    }

    std::optional<QVariant> read() { return object(m_topObject, 0); }

private:
    std::optional<QVariant> object(quint64 index, int depth)
    {
        if (index >= m_objectCount || depth > kMaxDepth)
            return std::nullopt;
        if (m_values[index].isValid())
            return m_values[index];
        auto value = decode(index, depth);
        if (value)
            m_values[index] = *value;
        return value;
    }

    std::optional<QVariant> decode(quint64 index, int depth)
    {
        const quint64 offset = bigEndian(m_bytes + m_tableOffset + index * quint64(m_offsetSize), m_offsetSize);
        if (offset < 8 || offset >= m_tableOffset)
            return std::nullopt;
        const uchar marker = m_bytes[offset];
        const int type = marker >> 4;
        const int low = marker & 0x0F;
        quint64 position = offset + 1;
        const auto fits = [&](quint64 size) { return size <= m_tableOffset - position; };
        switch (type) {
        case 0x0:
            if (marker == 0x08 || marker == 0x09)
                return QVariant(marker == 0x09);
            return std::nullopt;
        case 0x1: {
            // 1, 2, 4 and 8 bytes; of 16, the lower 8 (negative integers are stored as their two's
            // complement in 8).
            if (low > 4 || !fits(quint64(1) << low))
                return std::nullopt;
            const int size = 1 << low;
            return QVariant(qlonglong(bigEndian(m_bytes + position + (size == 16 ? 8 : 0), std::min(size, 8))));
        }
        case 0x2:
            if ((low != 2 && low != 3) || !fits(quint64(1) << low))
                return std::nullopt;
            return QVariant(realAt(position, 1 << low));
        case 0x3: {
            if (marker != 0x33 || !fits(8))
                return std::nullopt;
            // Seconds since 2001; a date beyond what a date holds is damage.
            const double seconds = realAt(position, 8);
            if (!std::isfinite(seconds) || std::abs(seconds) > 1e13)
                return std::nullopt;
            const qint64 ms = qint64(std::llround(seconds * 1000)) + kPlistEpochOffset * 1000;
            return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
        }
        case 0x4:
        case 0x5:
        case 0x6:
        case 0xA:
        case 0xD:
            break;
        default:
            return std::nullopt;
        }
        quint64 count = quint64(low);
        if (low == 0x0F) {
            if (!fits(1) || (m_bytes[position] >> 4) != 0x1)
                return std::nullopt;
            const int lengthSize = 1 << (m_bytes[position] & 0x0F);
            if (lengthSize > 8 || !fits(1 + quint64(lengthSize)))
                return std::nullopt;
            count = bigEndian(m_bytes + position + 1, lengthSize);
            position += 1 + quint64(lengthSize);
        }
        const char *at = reinterpret_cast<const char *>(m_bytes + position);
        switch (type) {
        case 0x4:
            if (!fits(count))
                return std::nullopt;
            return QVariant(QByteArray(at, qsizetype(count)));
        case 0x5:
            if (!fits(count))
                return std::nullopt;
            return QVariant(QString::fromUtf8(at, qsizetype(count)));
        case 0x6:
            if (count > (m_tableOffset - position) / 2)
                return std::nullopt;
            return QVariant(utf16String(at, qsizetype(count)));
        default:
            break;
        }
        const bool dictionary = type == 0xD;
        if (count > (m_tableOffset - position) / quint64(m_refSize) / (dictionary ? 2 : 1))
            return std::nullopt;
        const auto ref = [&](quint64 i) { return bigEndian(m_bytes + position + i * quint64(m_refSize), m_refSize); };
        if (!dictionary) {
            QVariantList list;
            list.reserve(qsizetype(count));
            for (quint64 i = 0; i < count; ++i) {
                auto element = object(ref(i), depth + 1);
                if (!element)
                    return std::nullopt;
                list.append(std::move(*element));
            }
            return QVariant(std::move(list));
        }
        QVariantMap map;
        for (quint64 i = 0; i < count; ++i) {
            const auto key = object(ref(i), depth + 1);
            if (!key || key->typeId() != QMetaType::QString)
                return std::nullopt;
            auto value = object(ref(count + i), depth + 1);
            if (!value)
                return std::nullopt;
            map.insert(key->toString(), std::move(*value));
        }
        return QVariant(std::move(map));
    }

    // A UTF-16 string, a surrogate without its pair read as U+FFFD (as a UTF-8 text holds it).
    static QString utf16String(const char *at, qsizetype units)
    {
        QString text(units, Qt::Uninitialized);
        for (qsizetype i = 0; i < units; ++i)
            text[i] = QChar(char16_t((uchar(at[2 * i]) << 8) | uchar(at[2 * i + 1])));
        for (qsizetype i = 0; i < units; ++i) {
            const QChar c = text.at(i);
            if (c.isHighSurrogate() && i + 1 < units && text.at(i + 1).isLowSurrogate())
                ++i;
            else if (c.isSurrogate())
                text[i] = QChar::ReplacementCharacter;
        }
        return text;
    }

    double realAt(quint64 position, int size) const
    {
        const quint64 bits = bigEndian(m_bytes + position, size);
        if (size == 4) {
            const auto narrow = quint32(bits);
            float value = 0;
            std::memcpy(&value, &narrow, sizeof value);
            return double(value);
        }
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    const uchar *m_bytes;
    int m_offsetSize = 1;
    int m_refSize = 1;
    quint64 m_objectCount = 0;
    quint64 m_topObject = 0;
    quint64 m_tableOffset = 0;
    std::vector<QVariant> m_values; // decoded so far, by object
};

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
    if (data.isEmpty() || data.size() > kMaxFileSize)
        return std::nullopt;
    if (!data.startsWith("bplist00"))
        return readXml(data);
    if (!isSafeBinary(data))
        return std::nullopt;
    return BinaryReader(data).read();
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
