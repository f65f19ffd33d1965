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
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <memory>
#include <vector>

namespace {

// Seconds between the Unix epoch and 2001-01-01, the epoch of property-list dates.
constexpr qint64 kPlistEpochOffset = 978307200;
// Dates further than this from 2001 (about 31,700 years) are damage: a date is read to the
// millisecond, and within this range a millisecond survives the trip through seconds held as a double.
constexpr double kMaxDateSeconds = 1e12;

constexpr int kMaxDepth = PropertyList::kMaxDepth;

struct PlistDeleter
{
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// libplist reads and writes reals with strtod and snprintf, which follow the process's numeric locale
// (a decimal comma in many): its calls are made in the C locale, on the calling thread only.
class CNumericLocale
{
public:
    CNumericLocale()
    {
        static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
        if (c)
            m_previous = uselocale(c);
    }
    ~CNumericLocale()
    {
        if (m_previous)
            uselocale(m_previous);
    }
    CNumericLocale(const CNumericLocale &) = delete;
    CNumericLocale &operator=(const CNumericLocale &) = delete;

private:
    locale_t m_previous = locale_t(nullptr);
};

quint64 bigEndian(const uchar *bytes, int size)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

double doubleOf(quint64 bits)
{
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// ---- Binary ------------------------------------------------------------------------------------

// libplist reads object references recursively and unfolds an object each time it is referred to,
// so a small file can nest deep enough to overflow the stack or refer to one object often enough to
// exhaust memory; and it reads some objects as values they are not. The object graph is walked here
// first, without recursion, each object once: no loops, no deeper than kMaxDepth, at most kMaxValues
// values and kMaxBinaryBytes bytes of strings and data once unfolded. Every object must be one
// libplist reads as the value it holds: no 16-byte integers (beyond what an integer here holds), no
// strings with a NUL (libplist ends them there), no ASCII strings with other bytes, no UTF-16 strings
// with a surrogate out of its pair, no dates beyond kMaxDateSeconds, dictionary keys that are strings,
// and none of the kinds a property-list value cannot be (null, UIDs, sets).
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

    const auto offsetOf = [&](quint64 object) -> quint64 {
        return bigEndian(bytes + tableOffset + object * quint64(offsetSize), offsetSize);
    };
    const auto isStringObject = [&](quint64 object) {
        if (object >= objectCount)
            return false;
        const quint64 offset = offsetOf(object);
        return offset >= quint64(kHeader) && offset < tableOffset
            && ((bytes[offset] >> 4) == 0x5 || (bytes[offset] >> 4) == 0x6);
    };

    // The references held by a container object (keys and values of a dictionary); none for others.
    // The bytes a string or data object holds itself.
    struct Refs
    {
        const uchar *first = nullptr;
        quint64 count = 0;
        qint64 bytes = 0;
    };
    const auto refsOf = [&](quint64 object, Refs *refs) -> bool {
        const quint64 offset = offsetOf(object);
        if (offset < quint64(kHeader) || offset >= tableOffset)
            return false;
        const uchar marker = bytes[offset];
        const int type = marker >> 4;
        const int low = marker & 0x0F;
        quint64 position = offset + 1;
        const auto fits = [&](quint64 length) { return length <= tableOffset - position; };
        *refs = Refs();
        switch (type) {
        case 0x0:
            return marker == 0x08 || marker == 0x09;
        case 0x1:
            return low <= 3 && fits(quint64(1) << low);
        case 0x2:
            return (low == 2 || low == 3) && fits(quint64(1) << low);
        case 0x3: {
            if (marker != 0x33 || !fits(8))
                return false;
            const double seconds = doubleOf(bigEndian(bytes + position, 8));
            return std::isfinite(seconds) && std::abs(seconds) <= kMaxDateSeconds;
        }
        case 0x4:
        case 0x5:
        case 0x6:
        case 0xA:
        case 0xD:
            break;
        default:
            return false;
        }
        quint64 count = quint64(low);
        if (low == 0x0F) {
            if (!fits(1) || (bytes[position] >> 4) != 0x1)
                return false;
            const int lengthSize = 1 << (bytes[position] & 0x0F);
            if (lengthSize > 8 || !fits(1 + quint64(lengthSize)))
                return false;
            count = bigEndian(bytes + position + 1, lengthSize);
            position += 1 + quint64(lengthSize);
        }
        if (type == 0x4) {
            if (!fits(count))
                return false;
            refs->bytes = qint64(count);
            return true;
        }
        if (type == 0x5) {
            if (!fits(count))
                return false;
            refs->bytes = qint64(count);
            const uchar *text = bytes + position;
            return std::all_of(text, text + count, [](uchar c) { return c != 0 && c < 0x80; });
        }
        if (type == 0x6) {
            if (count > (tableOffset - position) / 2)
                return false;
            refs->bytes = qint64(count * 2);
            for (quint64 i = 0; i < count; ++i) {
                const auto unit = char16_t(bigEndian(bytes + position + 2 * i, 2));
                if (unit == 0 || QChar::isLowSurrogate(unit))
                    return false;
                if (QChar::isHighSurrogate(unit)) {
                    if (i + 1 == count || !QChar::isLowSurrogate(char16_t(bigEndian(bytes + position + 2 * i + 2, 2))))
                        return false;
                    ++i;
                }
            }
            return true;
        }
        if (type == 0xD) {
            if (count > tableOffset)
                return false;
            if (count > (tableOffset - position) / quint64(refSize) / 2)
                return false;
            for (quint64 i = 0; i < count; ++i) {
                if (!isStringObject(bigEndian(bytes + position + i * quint64(refSize), refSize)))
                    return false;
            }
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

// ---- XML ---------------------------------------------------------------------------------------

bool isXmlSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// The texts of leaf elements as libplist reads them the same as the XML property-list format means
// them: it reads integers in C's notation ("010" as 8) and past 64 bits as other numbers, reals with
// any trailing text, dates without their fraction or their missing parts, and base64 past damage.
bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// The length of the run of decimal digits at from.
qsizetype digitsAt(QStringView text, qsizetype from)
{
    qsizetype at = from;
    while (at < text.size() && isDigit(text.at(at)))
        ++at;
    return at - from;
}

// A decimal integer without leading zeros, or 0x and hexadecimal digits, within 64-bit signed integers.
bool isPlainInteger(QStringView text)
{
    bool ok = false;
    if (text.size() > 2 && text.at(0) == u'0' && (text.at(1) == u'x' || text.at(1) == u'X')) {
        const QStringView digits = text.sliced(2);
        const bool hexadecimal = std::all_of(digits.begin(), digits.end(),
            [](QChar c) { return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); });
        return hexadecimal && digits.toLongLong(&ok, 16) >= 0 && ok;
    }
    const qsizetype sign = !text.isEmpty() && (text.at(0) == u'+' || text.at(0) == u'-') ? 1 : 0;
    const qsizetype digits = digitsAt(text, sign);
    if (digits == 0 || sign + digits != text.size() || (digits > 1 && text.at(sign) == u'0'))
        return false;
    (void)text.toLongLong(&ok, 10);
    return ok;
}

// A decimal number with an optional fraction and exponent, or nan, inf, infinity (in any case).
bool isPlainReal(QStringView text)
{
    qsizetype at = !text.isEmpty() && (text.at(0) == u'+' || text.at(0) == u'-') ? 1 : 0;
    const QStringView word = text.sliced(at);
    if (word.compare(u"nan", Qt::CaseInsensitive) == 0 || word.compare(u"inf", Qt::CaseInsensitive) == 0
        || word.compare(u"infinity", Qt::CaseInsensitive) == 0)
        return true;
    const qsizetype whole = digitsAt(text, at);
    at += whole;
    qsizetype fraction = 0;
    if (at < text.size() && text.at(at) == u'.') {
        fraction = digitsAt(text, at + 1);
        at += 1 + fraction;
    }
    if (whole == 0 && fraction == 0)
        return false;
    if (at < text.size() && (text.at(at) == u'e' || text.at(at) == u'E')) {
        ++at;
        if (at < text.size() && (text.at(at) == u'+' || text.at(at) == u'-'))
            ++at;
        const qsizetype exponent = digitsAt(text, at);
        if (exponent == 0)
            return false;
        at += exponent;
    }
    return at == text.size();
}

// yyyy-MM-ddTHH:mm:ssZ, a date of the years 1 to 9999 that exists.
bool isPlainDate(QStringView text)
{
    static constexpr char16_t pattern[] = u"0000-00-00T00:00:00Z";
    if (text.size() != 20)
        return false;
    for (qsizetype i = 0; i < 20; ++i) {
        if (pattern[i] == u'0' ? !isDigit(text.at(i)) : text.at(i) != QChar(pattern[i]))
            return false;
    }
    const auto part = [&text](qsizetype from, qsizetype size) { return text.sliced(from, size).toInt(); };
    return part(0, 4) >= 1 && QDate::isValid(part(0, 4), part(5, 2), part(8, 2)) && part(11, 2) < 24 && part(14, 2) < 60
        && part(17, 2) < 60;
}

bool isPlainBase64(QStringView text)
{
    qsizetype digits = 0;
    qsizetype padding = 0;
    for (const QChar c : text) {
        if (isXmlSpace(c))
            continue;
        const char16_t u = c.unicode();
        if (u == u'=') {
            ++padding;
            continue;
        }
        const bool digit = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'+'
            || u == u'/';
        if (!digit || padding > 0)
            return false;
        ++digits;
    }
    return padding <= 2 && (digits + padding) % 4 == 0 && (padding == 0 || digits % 4 != 0);
}

// An XML property list as the UTF-8 text libplist is given, or nothing when it is damaged or libplist
// would read it as other values. The document passes the entity guard, is decoded (UTF-8, UTF-16 or
// UTF-32; undecodable bytes are damage, not U+FFFD), its line ends made line feeds as XML reads them
// (libplist keeps carriage returns in texts), and its structure checked in one pass: one <plist> root
// holding one value, no more than kMaxValues values, none deeper than kMaxDepth, keys and values in
// turn, leaf texts in the forms above, no NUL.
std::optional<QByteArray> xmlForLibplist(const QByteArray &data)
{
    if (XmlEntityGuard::readProlog(data).refusal)
        return std::nullopt;
    const QStringConverter::Encoding encoding
        = QStringConverter::encodingForData(data, u'<').value_or(QStringConverter::Utf8);
    QStringDecoder decoder(encoding);
    QString text = decoder.decode(data);
    if (decoder.hasError() || text.contains(QChar(0)))
        return std::nullopt;
    qsizetype start = 0;
    while (start < text.size() && isXmlSpace(text.at(start)))
        ++start;
    text.remove(0, start);
    const bool lineEnds = text.contains(QChar(u'\r'));
    if (lineEnds) {
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QChar(u'\r'), QChar(u'\n'));
    }

    // libplist writes control characters and the noncharacters U+FFFE and U+FFFF in strings as they
    // are, which XML 1.0 does not allow, and reads them back: the structure is checked with them
    // blanked, so such a string stays readable.
    const auto isBlanked = [](QChar c) {
        const char16_t u = c.unicode();
        return (u < 0x20 && u != u'\t' && u != u'\n') || u == 0xFFFE || u == 0xFFFF;
    };
    QString blanked = text; // shared until a character is blanked
    if (std::any_of(text.cbegin(), text.cend(), isBlanked))
        std::replace_if(blanked.begin(), blanked.end(), isBlanked, QChar(u' '));

    enum class Leaf { None, Text, Integer, Real, Date, Data, Empty };
    struct Container
    {
        bool dictionary = false;
        bool keyPending = false; // a key read, its value not yet
        bool hasValue = false; // for the <plist> root: its one value
    };
    std::vector<Container> stack; // stack[0] is <plist>
    qint64 values = 0;
    bool plistDone = false;
    Leaf leaf = Leaf::None;
    QString leafText;
    QXmlStreamReader xml(blanked);

    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (XmlEntityGuard::tokenRefusal(xml))
            return std::nullopt;
        switch (token) {
        case QXmlStreamReader::StartDocument:
        case QXmlStreamReader::DTD:
            break;
        case QXmlStreamReader::Comment:
            // Within a string a comment is nothing; within a number it would join its digits.
            if (leaf != Leaf::None && leaf != Leaf::Text)
                return std::nullopt;
            break;
        case QXmlStreamReader::ProcessingInstruction:
            if (!stack.empty())
                return std::nullopt;
            break;
        case QXmlStreamReader::Characters:
            // Any text in a string or key; the text of a number, date or data checked at its end.
            if (leaf == Leaf::Text)
                break;
            if (leaf != Leaf::None && leaf != Leaf::Empty && !xml.isCDATA())
                leafText += xml.text();
            else if (!xml.isWhitespace() || xml.isCDATA())
                return std::nullopt;
            break;
        case QXmlStreamReader::StartElement: {
            if (leaf != Leaf::None)
                return std::nullopt;
            const QStringView name = xml.qualifiedName();
            if (stack.empty()) {
                if (plistDone || name != u"plist")
                    return std::nullopt;
                stack.push_back({});
                break;
            }
            Container &into = stack.back();
            if (name == u"key") {
                if (!into.dictionary || into.keyPending)
                    return std::nullopt;
                into.keyPending = true;
                leaf = Leaf::Text;
                leafText.clear();
                break;
            }
            // A value: where one may be, no deeper than the limit (the root value is at depth 0).
            if (into.dictionary ? !into.keyPending : (stack.size() == 1 && into.hasValue))
                return std::nullopt;
            into.keyPending = false;
            into.hasValue = true;
            if (++values > PropertyList::kMaxValues || qsizetype(stack.size()) - 1 > kMaxDepth)
                return std::nullopt;
            if (name == u"dict" || name == u"array") {
                stack.push_back({name == u"dict", false, false});
                break;
            }
            if (name == u"string")
                leaf = Leaf::Text;
            else if (name == u"integer")
                leaf = Leaf::Integer;
            else if (name == u"real")
                leaf = Leaf::Real;
            else if (name == u"date")
                leaf = Leaf::Date;
            else if (name == u"data")
                leaf = Leaf::Data;
            else if (name == u"true" || name == u"false")
                leaf = Leaf::Empty;
            else
                return std::nullopt;
            leafText.clear();
            break;
        }
        case QXmlStreamReader::EndElement: {
            if (leaf != Leaf::None) {
                bool plain = true;
                switch (leaf) {
                case Leaf::Integer:
                    plain = isPlainInteger(leafText);
                    break;
                case Leaf::Real:
                    plain = isPlainReal(leafText);
                    break;
                case Leaf::Date:
                    plain = isPlainDate(leafText);
                    break;
                case Leaf::Data:
                    plain = isPlainBase64(leafText);
                    break;
                default:
                    break;
                }
                if (!plain)
                    return std::nullopt;
                leaf = Leaf::None;
                break;
            }
            const Container done = stack.back();
            stack.pop_back();
            if (done.keyPending)
                return std::nullopt;
            if (stack.empty()) {
                if (!done.hasValue)
                    return std::nullopt;
                plistDone = true;
            }
            break;
        }
        case QXmlStreamReader::EndDocument:
            break;
        default:
            return std::nullopt;
        }
    }
    if (xml.hasError() || !plistDone)
        return std::nullopt;
    // A UTF-8 document without a byte order mark or carriage returns goes to libplist as it is.
    if (encoding == QStringConverter::Utf8 && !lineEnds && !data.startsWith("\xEF\xBB\xBF")) {
        qsizetype from = 0;
        while (from < data.size() && isXmlSpace(QChar(uchar(data.at(from)))))
            ++from;
        return data.sliced(from);
    }
    return text.toUtf8();
}

// ---- libplist values to QVariant --------------------------------------------------------------

// The seconds since 2001 a date node holds. libplist hands them out as 32-bit seconds only (a date
// past 2069 or before 1932 comes out as another), so they are taken from the node written as binary.
std::optional<double> dateSeconds(plist_t node)
{
    PlistPtr copy(plist_copy(node));
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(copy.get()), &bytes, &length);
    std::optional<double> seconds;
    // "bplist00", the date's marker 0x33, its eight bytes.
    if (bytes && length >= 17 && uchar(bytes[8]) == 0x33)
        seconds = doubleOf(bigEndian(reinterpret_cast<const uchar *>(bytes) + 9, 8));
    plist_to_bin_free(bytes);
    return seconds;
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
                map.insert(QString::fromUtf8(key), std::move(*converted));
            const bool ok = converted && key;
            free(key);
            if (!ok) {
                free(it);
                return std::nullopt;
            }
        }
        free(it);
        return QVariant(std::move(map));
    }
    case PLIST_ARRAY: {
        // By the iterator: an array libplist read from a binary list has no index, and reaching its
        // items by position walks it from the start each time.
        QVariantList list;
        list.reserve(static_cast<qsizetype>(plist_array_get_size(node)));
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, it, &item);
            if (!item)
                break;
            auto converted = toVariant(item, depth + 1);
            if (!converted) {
                free(it);
                return std::nullopt;
            }
            list.append(std::move(*converted));
        }
        free(it);
        return QVariant(std::move(list));
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char *value = plist_get_string_ptr(node, &length);
        return QVariant(value ? QString::fromUtf8(value, qsizetype(length)) : QString(QLatin1String("")));
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return QVariant(value != 0);
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // Negative integers are stored as their two's complement; nothing past 64-bit signed
        // integers reaches libplist.
        return QVariant(static_cast<qlonglong>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return QVariant(value);
    }
    case PLIST_DATE: {
        const auto seconds = dateSeconds(node);
        if (!seconds || !std::isfinite(*seconds) || std::abs(*seconds) > kMaxDateSeconds)
            return std::nullopt;
        const qint64 ms = qint64(std::llround(*seconds * 1000)) + kPlistEpochOffset * 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char *value = plist_get_data_ptr(node, &length);
        return QVariant(QByteArray(value, static_cast<qsizetype>(length)));
    }
    default:
        return std::nullopt;
    }
}

// ---- QVariant to libplist values ---------------------------------------------------------------

// A date node holding exactly these seconds since 2001: libplist makes date nodes from 32-bit
// seconds only, so it reads the node from a binary list of that one date.
plist_t dateNode(double seconds)
{
    quint64 bits = 0;
    std::memcpy(&bits, &seconds, sizeof bits);
    uchar bytes[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 1, 1, 0,
        0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17};
    for (int i = 0; i < 8; ++i)
        bytes[9 + i] = uchar(bits >> (56 - 8 * i));
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char *>(bytes), uint32_t(sizeof bytes), &node);
    return node;
}

// What libplist cannot write as the value it is, in the XML it writes: -0.0 (written as 0.0) and
// dates (written from whole seconds cut toward 2001, with years of fewer than four digits). Such
// values go to libplist as placeholder strings, replaced by the element written here.
const QString &placeholderPrefix()
{
    static const QString prefix = QStringLiteral("\x01trelvane-placeholder-");
    return prefix;
}

class Writer
{
public:
    explicit Writer(PropertyList::Format format)
        : m_format(format)
    {
    }

    plist_t node(const QVariant &value, int depth)
    {
        if (depth > kMaxDepth)
            return refuse(QStringLiteral("The values are nested deeper than %1 levels.").arg(kMaxDepth));
        switch (PropertyList::kindOf(value)) {
        case PropertyList::Kind::Dictionary: {
            PlistPtr dict(plist_new_dict());
            const QVariantMap map = value.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                if (PropertyList::kindOf(it.value()) == PropertyList::Kind::Invalid)
                    continue;
                if (!isWritable(it.key()))
                    return nullptr;
                plist_t item = node(it.value(), depth + 1);
                if (!item)
                    return nullptr;
                plist_dict_set_item(static_cast<plist_t>(dict.get()), it.key().toUtf8().constData(), item);
            }
            return static_cast<plist_t>(dict.release());
        }
        case PropertyList::Kind::Array: {
            PlistPtr array(plist_new_array());
            for (const QVariant &element : value.toList()) {
                if (PropertyList::kindOf(element) == PropertyList::Kind::Invalid)
                    continue;
                plist_t item = node(element, depth + 1);
                if (!item)
                    return nullptr;
                plist_array_append_item(static_cast<plist_t>(array.get()), item);
            }
            return static_cast<plist_t>(array.release());
        }
        case PropertyList::Kind::String: {
            const QString text = value.toString();
            if (!isWritable(text))
                return nullptr;
            return plist_new_string(text.toUtf8().constData());
        }
        case PropertyList::Kind::Integer:
            if ((value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::ULong)
                && value.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
                return refuse(
                    QStringLiteral("The integer %1 is larger than a property list holds.").arg(value.toULongLong()));
            return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
        case PropertyList::Kind::Real: {
            const double real = value.toDouble();
            if (m_format == PropertyList::Format::Xml && real == 0 && std::signbit(real))
                return placeholder(QStringLiteral("<real>-0.0</real>"));
            return plist_new_real(real);
        }
        case PropertyList::Kind::Boolean:
            return plist_new_bool(value.toBool() ? 1 : 0);
        case PropertyList::Kind::Date:
            return date(value.toDateTime());
        case PropertyList::Kind::Data: {
            const QByteArray data = value.toByteArray();
            return plist_new_data(data.constData(), static_cast<uint64_t>(data.size()));
        }
        case PropertyList::Kind::Invalid:
            break;
        }
        return nullptr;
    }

    // The XML libplist wrote, with the placeholders replaced and carriage returns in texts written as
    // character references (written as they are, a parser reads them as line feeds).
    QByteArray finishedXml(const QByteArray &xml) const
    {
        const QByteArray opening = "<string>" + placeholderPrefix().toUtf8();
        QByteArray out;
        out.reserve(xml.size());
        qsizetype at = 0;
        while (at < xml.size()) {
            const qsizetype next = xml.indexOf(opening, at);
            const qsizetype end = next < 0 ? xml.size() : next;
            for (qsizetype i = at; i < end; ++i) {
                if (xml.at(i) == '\r')
                    out.append("&#13;");
                else
                    out.append(xml.at(i));
            }
            if (next < 0)
                break;
            const qsizetype close = xml.indexOf("</string>", next);
            const qsizetype numberFrom = next + opening.size();
            bool ok = false;
            const qsizetype index = close < 0 ? -1 : xml.mid(numberFrom, close - numberFrom).toLongLong(&ok);
            if (!ok || index < 0 || index >= m_replacements.size())
                return {};
            out.append(m_replacements.at(index).toUtf8());
            at = close + 9;
        }
        return out;
    }

    const QString &error() const { return m_error; }

private:
    plist_t refuse(const QString &message)
    {
        if (m_error.isEmpty())
            m_error = message;
        return nullptr;
    }

    // A text libplist writes as it is: no NUL (libplist takes C strings), nothing that reads as one
    // of the placeholders.
    bool isWritable(const QString &text)
    {
        if (text.contains(QChar(0))) {
            refuse(QStringLiteral("A text holds the character U+0000, which a property list cannot hold."));
            return false;
        }
        if (text.startsWith(placeholderPrefix())) {
            refuse(QStringLiteral("A text cannot be written as a property list."));
            return false;
        }
        return true;
    }

    plist_t placeholder(const QString &element)
    {
        m_replacements.append(element);
        return plist_new_string(
            (placeholderPrefix() + QString::number(m_replacements.size() - 1)).toUtf8().constData());
    }

    plist_t date(const QDateTime &dateTime)
    {
        if (!dateTime.isValid())
            return refuse(QStringLiteral("A date is not valid."));
        const qint64 ms = dateTime.toMSecsSinceEpoch() - kPlistEpochOffset * 1000;
        const double seconds = double(ms) / 1000;
        if (std::abs(seconds) > kMaxDateSeconds || qint64(std::llround(seconds * 1000)) != ms)
            return refuse(QStringLiteral("The date %1 is beyond what a property list holds.")
                              .arg(dateTime.toString(Qt::ISODateWithMs)));
        if (m_format == PropertyList::Format::Binary)
            return dateNode(seconds);
        // XML holds whole seconds, years 1 to 9999.
        const QDateTime utc = dateTime.toTimeZone(QTimeZone::utc());
        if (ms % 1000 != 0 || utc.date().year() < 1 || utc.date().year() > 9999)
            return refuse(
                QStringLiteral("The date %1 cannot be written in an XML property list, which holds whole seconds "
                               "of the years 1 to 9999.")
                    .arg(dateTime.toString(Qt::ISODateWithMs)));
        return placeholder(QStringLiteral("<date>%1</date>")
                               .arg(utc.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")).rightJustified(20, u'0')));
    }

    PropertyList::Format m_format;
    QStringList m_replacements;
    QString m_error;
};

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
    plist_t root = nullptr;
    if (data.startsWith("bplist00")) {
        if (!isSafeBinary(data))
            return std::nullopt;
        CNumericLocale locale;
        plist_from_bin(data.constData(), uint32_t(data.size()), &root);
    } else {
        const auto xml = xmlForLibplist(data);
        if (!xml || xml->size() > std::numeric_limits<uint32_t>::max())
            return std::nullopt;
        CNumericLocale locale;
        plist_from_xml(xml->constData(), uint32_t(xml->size()), &root);
    }
    PlistPtr owner(root);
    if (!root)
        return std::nullopt;
    CNumericLocale locale;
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

QByteArray PropertyList::toData(const QVariant &value, Format format, QString *errorMessage)
{
    Writer writer(format);
    PlistPtr root(kindOf(value) == Kind::Invalid ? nullptr : writer.node(value, 0));
    if (!root) {
        if (errorMessage)
            *errorMessage = writer.error().isEmpty() ? QStringLiteral("The value cannot be written as a property list.")
                                                     : writer.error();
        return {};
    }
    CNumericLocale locale;
    char *bytes = nullptr;
    uint32_t length = 0;
    QByteArray out;
    if (format == Format::Xml) {
        plist_to_xml(static_cast<plist_t>(root.get()), &bytes, &length);
        out = writer.finishedXml(QByteArray(bytes, static_cast<qsizetype>(length)));
        plist_to_xml_free(bytes);
    } else {
        plist_to_bin(static_cast<plist_t>(root.get()), &bytes, &length);
        out = QByteArray(bytes, static_cast<qsizetype>(length));
        plist_to_bin_free(bytes);
    }
    if (out.isEmpty() && errorMessage)
        *errorMessage = QStringLiteral("The value cannot be written as a property list.");
    return out;
}

bool PropertyList::write(const QString &path, const QVariant &value, Format format, QString *errorMessage)
{
    const QByteArray data = toData(value, format, errorMessage);
    if (data.isEmpty())
        return false;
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
