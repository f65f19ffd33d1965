/*
 * Loads and saves a store of objects as an XML file that is checked against a ManagedObjectModel.
 * addPersistentStore() opens the path only as a regular file and treats a missing file as an empty
 * store. It refuses files that are too large and passes the first piece and the open file to
 * read(). read() checks the prolog, turns UTF-16 or UTF-32 into UTF-8 whole, and feeds the text
 * piece by piece to an expat Reader, which builds the StoredObject values and checks them against
 * the entities. serialize() writes the same format with QXmlStreamWriter, and writeStoreFile()
 * replaces the file with the result. The path and the last objects read or written are kept in
 * m_path and m_storedObjects, which change only when an operation succeeds.
 */
#include "platform/PersistentStoreCoordinator.h"

#include "platform/BoundedRead.h"
#include "platform/EntityDescription.h"
#include "platform/FileReplacer.h"
#include "platform/FileStaging.h"
#include "platform/ManagedObjectModel.h"
#include "platform/PropertyList.h"
#include "platform/RegularFile.h"
#include "platform/XmlEntityGuard.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>
#include <QXmlStreamWriter>

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// The reader refuses any other root element, and any format attribute other than kFormatVersion.
constexpr auto kRootElement = "objectstore";
// A store file is read in pieces of this size.
constexpr qint64 kReadPiece = 256 * 1024;
constexpr auto kFormatVersion = "1";

// Texts that XML 1.0 cannot carry unchanged: control characters (a carriage return would come back
// as a line feed), lone surrogates and the two non-characters.
bool needsEncoding(const QString &text)
{
    // Walks UTF-16 units. A high surrogate followed by a low one is a valid pair and is skipped as
    // a whole; for example "a\rb" needs encoding, but an emoji's surrogate pair does not.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if ((c < 0x20 && c != u'\t' && c != u'\n') || c == 0xFFFE || c == 0xFFFF)
            return true;
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= text.size() || !QChar::isLowSurrogate(text.at(i + 1).unicode()))
                return true;
            // Steps over the low half of the pair just checked.
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return true;
        }
    }
    return false;
}

// Keys are attributes, where XML also normalizes tabs and line feeds.
bool keyNeedsEncoding(const QString &key)
{
    // A key that holds a tab or a line feed is written as key64 rather than key.
    return needsEncoding(key) || key.contains(QLatin1Char('\t')) || key.contains(QLatin1Char('\n'));
}

QString base64(const QString &text)
{
    // The text's UTF-8 bytes in base64; the reader decodes them back from base64 and then as
    // UTF-8.
    return QString::fromLatin1(text.toUtf8().toBase64());
}

void writeKey(QXmlStreamWriter &xml, const QString *key)
{
    // Array elements have no key. The reader demands a key exactly when the parent is not an
    // array.
    if (!key)
        return;
    if (keyNeedsEncoding(*key))
        xml.writeAttribute(QStringLiteral("key64"), base64(*key));
    else
        xml.writeAttribute(QStringLiteral("key"), *key);
}

// Writes one value recursively, as an element named after its kind, with the key, if any, as an
// attribute. An Invalid value writes nothing at all, so it is missing when the file is read back.
void writeValue(QXmlStreamWriter &xml, const QVariant &value, const QString *key)
{
    switch (PropertyList::kindOf(value)) {
    case PropertyList::Kind::Invalid:
        return;
    case PropertyList::Kind::Dictionary: {
        xml.writeStartElement(QStringLiteral("dict"));
        writeKey(xml, key);
        const QVariantMap map = value.toMap();
        // QVariantMap iterates in key order, which is the order the reader's insert at the end of
        // the map expects.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            writeValue(xml, it.value(), &it.key());
        xml.writeEndElement();
        return;
    }
    case PropertyList::Kind::Array: {
        xml.writeStartElement(QStringLiteral("array"));
        writeKey(xml, key);
        for (const QVariant &element : value.toList())
            writeValue(xml, element, nullptr);
        xml.writeEndElement();
        return;
    }
    case PropertyList::Kind::String: {
        const QString text = value.toString();
        xml.writeStartElement(QStringLiteral("string"));
        writeKey(xml, key);
        // The encoding attribute tells the reader to base64-decode the text and read the result as
        // UTF-8.
        if (needsEncoding(text)) {
            xml.writeAttribute(QStringLiteral("encoding"), QStringLiteral("base64"));
            xml.writeCharacters(base64(text));
        } else {
            xml.writeCharacters(text);
        }
        xml.writeEndElement();
        return;
    }
    case PropertyList::Kind::Integer:
        xml.writeStartElement(QStringLiteral("integer"));
        writeKey(xml, key);
        xml.writeCharacters(QString::number(value.toLongLong()));
        xml.writeEndElement();
        return;
    case PropertyList::Kind::Real:
        xml.writeStartElement(QStringLiteral("real"));
        writeKey(xml, key);
        // Seventeen significant digits give back the same double when read; 0.1, for example, is
        // written as 0.10000000000000001.
        xml.writeCharacters(QString::number(value.toDouble(), 'g', 17));
        xml.writeEndElement();
        return;
    case PropertyList::Kind::Boolean:
        // A truth value is an empty element whose name carries the value; the reader refuses any
        // text inside it.
        xml.writeStartElement(value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
        writeKey(xml, key);
        xml.writeEndElement();
        return;
    case PropertyList::Kind::Date:
        xml.writeStartElement(QStringLiteral("date"));
        writeKey(xml, key);
        // Written in UTC with milliseconds, the form the reader parses with Qt::ISODateWithMs.
        xml.writeCharacters(value.toDateTime().toUTC().toString(Qt::ISODateWithMs));
        xml.writeEndElement();
        return;
    case PropertyList::Kind::Data:
        xml.writeStartElement(QStringLiteral("data"));
        writeKey(xml, key);
        // Binary data as Latin-1 base64 text, which the reader decodes with fromBase64Encoding.
        xml.writeCharacters(QString::fromLatin1(value.toByteArray().toBase64()));
        xml.writeEndElement();
        return;
    }
}

// The store's XML read by expat, element by element, into the objects: one pass over the bytes, no
// tree, nothing but the values kept. Values nest in an explicit stack, as deep as a property list may.
// Entities are refused as they appear (a declaration, a reference the parser cannot resolve); the
// parser never loads anything from outside the document.
class Reader
{
public:
    // The parser is told the input is UTF-8, because read() always hands it UTF-8. If the parser
    // cannot be created, the first parse() call reports "out of memory".
    Reader(const ManagedObjectModel &model, QList<PersistentStoreCoordinator::StoredObject> *objects)
        : m_model(model)
        , m_objects(objects)
        , m_parser(XML_ParserCreate("UTF-8"))
    {
        if (!m_parser)
            return;
        XML_SetUserData(m_parser, this);
        XML_SetElementHandler(m_parser, &Reader::startElement, &Reader::endElement);
        XML_SetCharacterDataHandler(m_parser, &Reader::characters);
        XML_SetStartDoctypeDeclHandler(m_parser, &Reader::startDocumentType);
        XML_SetEntityDeclHandler(m_parser, &Reader::entityDeclaration);
        XML_SetSkippedEntityHandler(m_parser, &Reader::skippedEntity);
        // Parameter entities are never parsed.
        XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~Reader()
    {
        if (m_parser)
            XML_ParserFree(m_parser);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // The next part of the text (UTF-8), the last one with last set: false once the text is found
    // wanting (result() tells why), and nothing more is read.
    bool parse(const char *text, qsizetype size, bool last)
    {
        if (!m_parser) {
            fail(PersistentStoreCoordinator::FileCorruptError, QStringLiteral("out of memory"));
            return false;
        }
        // In pieces: expat takes a length in int.
        constexpr qsizetype kPiece = 1 << 20;
        // For example, a 2.5 MiB call with last set is fed as 1, 1 and 0.5 MiB, and only the third
        // piece is marked final. An empty call still reaches XML_Parse once, so expat learns where
        // the text ends. A handler error sets m_code and ends the loop early.
        for (qsizetype at = 0; m_code == 0;) {
            const qsizetype length = std::min(kPiece, size - at);
            const bool final = last && at + length == size;
            // After a handler has stopped the parser, XML_Parse reports an error; the m_code check
            // keeps the handler's more precise problem instead of expat's message.
            if (XML_Parse(m_parser, text + at, int(length), final) != XML_STATUS_OK && m_code == 0)
                corrupt(QString::fromUtf8(XML_ErrorString(XML_GetErrorCode(m_parser))));
            at += length;
            if (at == size)
                break;
        }
        return m_code == 0;
    }

    // 0 when the whole text was read, else the error code with problem() set.
    int result() const { return m_code; }

    const QString &problem() const { return m_problem; }
    qint64 line() const { return m_line; }
    // Whether the problem is an entity the document declares or refers to (not a place in it).
    bool refusedEntities() const { return m_refusedEntities; }

private:
    enum class Kind { Root, Object, Dictionary, Array, Leaf };

    // An open element: a container collects its values, a leaf its text.
    struct Frame
    {
        explicit Frame(Kind frameKind)
            : kind(frameKind)
        {
        }

        Kind kind;
        PropertyList::Kind leafKind = PropertyList::Kind::Invalid;
        bool base64 = false;
        QString key;
        QVariantMap map;
        QVariantList list;
    };

    static Reader *self(void *data) { return static_cast<Reader *>(data); }

    static void startElement(void *data, const XML_Char *name, const XML_Char **attributes)
    {
        self(data)->start(name, attributes);
    }
    static void endElement(void *data, const XML_Char *) { self(data)->end(); }
    // Expat may deliver one text in several calls, so the calls are appended. Text outside a leaf,
    // such as white space between elements, is dropped.
    static void characters(void *data, const XML_Char *text, int length)
    {
        Reader *reader = self(data);
        if (reader->m_inLeaf)
            reader->m_text.append(text, length);
    }
    // A DOCTYPE without an internal subset is accepted; one with a subset is refused.
    static void startDocumentType(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int internalSubset)
    {
        if (internalSubset)
            self(data)->refuse(QStringLiteral("The document declares entities of its own."));
    }
    static void entityDeclaration(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
        const XML_Char *, const XML_Char *, const XML_Char *)
    {
        self(data)->refuse(QStringLiteral("The document declares entities of its own."));
    }
    // Called for a reference to an entity the parser has not resolved, for example one the
    // document never declares.
    static void skippedEntity(void *data, const XML_Char *name, int)
    {
        self(data)->refuse(
            QStringLiteral("The document refers to the entity \u201c%1\u201d.").arg(QString::fromUtf8(name)));
    }

    // The first problem counts; the parser stops at it.
    void fail(int code, const QString &problem)
    {
        // Records the line for the message in read() and stops the parser without leaving it
        // resumable.
        if (m_code != 0)
            return;
        m_code = code;
        m_problem = problem;
        if (!m_parser)
            return;
        m_line = qint64(XML_GetCurrentLineNumber(m_parser));
        XML_StopParser(m_parser, XML_FALSE);
    }
    void corrupt(const QString &problem) { fail(PersistentStoreCoordinator::FileCorruptError, problem); }
    // The flag is set only when this is the first problem, so read() leaves out the line number
    // just for entity refusals.
    void refuse(const QString &problem)
    {
        if (m_code == 0)
            m_refusedEntities = true;
        fail(PersistentStoreCoordinator::FileCorruptError, problem);
    }

    // Expat passes attributes as a null-terminated array of name and value pairs.
    static const char *attribute(const XML_Char **attributes, const char *name)
    {
        for (const XML_Char **a = attributes; *a; a += 2) {
            if (std::strcmp(a[0], name) == 0)
                return a[1];
        }
        return nullptr;
    }

    // Keys and short texts repeat from object to object (a helper's name, a port): each is made once
    // and shared.
    QString shared(std::string_view utf8)
    {
        // The transparent hash and std::equal_to<> let a string_view look up the map without
        // building a std::string. After kMaximumShared entries, new texts are still made but no
        // longer kept.
        if (const auto it = m_shared.find(utf8); it != m_shared.end())
            return it->second;
        QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
        if (m_shared.size() < kMaximumShared)
            m_shared.emplace(std::string(utf8), text);
        return text;
    }

    // The stack depth says what an element may be: 0 is the root, 1 is an object, and anything
    // deeper is a value. Any element inside a leaf is refused.
    void start(const char *name, const XML_Char **attributes)
    {
        if (m_code != 0)
            return;
        if (m_inLeaf) {
            corrupt(QStringLiteral("Expected character data."));
            return;
        }
        switch (m_stack.size()) {
        case 0:
            startRoot(name, attributes);
            return;
        case 1:
            startObject(name, attributes);
            return;
        default:
            startValue(name, attributes);
            return;
        }
    }

    // A missing format attribute is reported as an empty format, and a missing modelVersion as an
    // empty version. Both are IncompatibleVersionError, not corruption.
    void startRoot(const char *name, const XML_Char **attributes)
    {
        if (std::strcmp(name, kRootElement) != 0) {
            corrupt(QStringLiteral("not an object store"));
            return;
        }
        const char *format = attribute(attributes, "format");
        if (!format || std::strcmp(format, kFormatVersion) != 0) {
            fail(PersistentStoreCoordinator::IncompatibleVersionError,
                QStringLiteral("unknown store format %1").arg(QString::fromUtf8(format ? format : "")));
            return;
        }
        const char *version = attribute(attributes, "modelVersion");
        const QString versionText = QString::fromUtf8(version ? version : "");
        if (versionText != m_model.versionIdentifier()) {
            fail(PersistentStoreCoordinator::IncompatibleVersionError,
                QStringLiteral("model version %1, expected %2").arg(versionText, m_model.versionIdentifier()));
            return;
        }
        m_stack.emplace_back(Kind::Root);
    }

    // The id must be a positive integer not seen before in the file. The count is checked before
    // the object is added, so a store holds at most kMaximumObjectCount objects, and the next one
    // fails.
    void startObject(const char *name, const XML_Char **attributes)
    {
        if (std::strcmp(name, "object") != 0) {
            corrupt(QStringLiteral("unexpected element %1").arg(QString::fromUtf8(name)));
            return;
        }
        const char *entityName = attribute(attributes, "entity");
        m_entity = m_model.entity(QString::fromUtf8(entityName ? entityName : ""));
        if (!m_entity) {
            corrupt(QStringLiteral("unknown entity %1").arg(QString::fromUtf8(entityName ? entityName : "")));
            return;
        }
        const char *id = attribute(attributes, "id");
        bool ok = false;
        const qint64 number = QString::fromUtf8(id ? id : "").toLongLong(&ok);
        if (!ok || number <= 0 || m_numbers.contains(number)) {
            corrupt(QStringLiteral("bad object id"));
            return;
        }
        if (m_objects->size() >= PersistentStoreCoordinator::kMaximumObjectCount) {
            fail(PersistentStoreCoordinator::TooManyObjectsError,
                QStringLiteral("It holds more than %1 objects.").arg(PersistentStoreCoordinator::kMaximumObjectCount));
            return;
        }
        m_numbers.insert(number);
        m_object = PersistentStoreCoordinator::StoredObject {m_entity->name(), number, {}};
        m_stack.emplace_back(Kind::Object);
    }

    // A value element: keyed in an object or a dictionary, unkeyed in an array.
    void startValue(const char *name, const XML_Char **attributes)
    {
        const Frame &parent = m_stack.back();
        const bool keyed = parent.kind != Kind::Array;
        // The attribute values of an object are at depth 0.
        if (int(m_stack.size()) - 2 > PropertyList::kMaxDepth) {
            corrupt(QStringLiteral("values nested too deep"));
            return;
        }
        // A value's attributes in one pass: its key (plain or base64) and its text's encoding.
        const char *key64 = nullptr;
        const char *key = nullptr;
        const char *encoding = nullptr;
        for (const XML_Char **a = attributes; *a; a += 2) {
            if (std::strcmp(a[0], "key") == 0)
                key = a[1];
            else if (std::strcmp(a[0], "key64") == 0)
                key64 = a[1];
            else if (std::strcmp(a[0], "encoding") == 0)
                encoding = a[1];
        }
        // A key is required exactly when the parent is not an array; either missing it or having
        // it where it does not belong is corruption.
        if (keyed != (key64 || key)) {
            corrupt(keyed ? QStringLiteral("value without a key") : QStringLiteral("key in an array"));
            return;
        }
        Frame frame(Kind::Leaf);
        // Plain keys in dictionaries are shared. In an object, the key is replaced below by the
        // model's attribute name when one matches.
        if (key64)
            frame.key = QString::fromUtf8(QByteArray::fromBase64(QByteArray(key64)));
        else if (key && parent.kind != Kind::Object)
            frame.key = shared(key);
        // A key64 key is looked up by its decoded text, and a plain key with entityAttribute().
        // With no matching attribute, the key stays only for place() to name in its "bad
        // attribute" error.
        if (parent.kind == Kind::Object) {
            // The attribute this value is for, found once; its name is the key.
            m_attribute = key64 ? m_entity->attribute(frame.key) : entityAttribute(key);
            if (m_attribute)
                frame.key = m_attribute->name;
            else if (!key64)
                frame.key = QString::fromUtf8(key);
        }
        if (m_code != 0)
            return;
        if (std::strcmp(name, "dict") == 0) {
            frame.kind = Kind::Dictionary;
        } else if (std::strcmp(name, "array") == 0) {
            frame.kind = Kind::Array;
        } else {
            frame.leafKind = leafKindOf(name);
            if (frame.leafKind == PropertyList::Kind::Invalid) {
                corrupt(QStringLiteral("unknown value kind %1").arg(QString::fromUtf8(name)));
                return;
            }
            // Kept for every leaf, but leafValue() uses it only for strings.
            frame.base64 = encoding && std::strcmp(encoding, "base64") == 0;
            m_inLeaf = true;
            // true and false share the Boolean kind, so which one it was is remembered here.
            m_leafIsTrue = std::strcmp(name, "true") == 0;
            // Emptied, its room kept for the next text.
            m_text.truncate(0);
        }
        m_stack.push_back(std::move(frame));
    }

    // The object's attribute of that name, if its entity has one.
    const AttributeDescription *entityAttribute(const char *utf8) const
    {
        const QLatin1String name(utf8);
        for (const AttributeDescription &attribute : m_entity->attributes()) {
            if (attribute.name == name)
                return &attribute;
        }
        return nullptr;
    }

    // dict and array are handled before this is called; any other name is Invalid.
    static PropertyList::Kind leafKindOf(const char *name)
    {
        static const struct
        {
            const char *name;
            PropertyList::Kind kind;
        } kinds[] = {{"string", PropertyList::Kind::String}, {"integer", PropertyList::Kind::Integer},
            {"real", PropertyList::Kind::Real}, {"true", PropertyList::Kind::Boolean},
            {"false", PropertyList::Kind::Boolean}, {"date", PropertyList::Kind::Date},
            {"data", PropertyList::Kind::Data}};
        for (const auto &k : kinds) {
            if (std::strcmp(name, k.name) == 0)
                return k.kind;
        }
        return PropertyList::Kind::Invalid;
    }

    void end()
    {
        // After an error, the remaining end tags do nothing.
        if (m_code != 0 || m_stack.empty())
            return;
        Frame frame = std::move(m_stack.back());
        m_stack.pop_back();
        switch (frame.kind) {
        case Kind::Root:
            return;
        case Kind::Object:
            // The object is appended only when its element closes, after each of its values has
            // been checked.
            m_objects->append(std::move(m_object));
            m_object = {};
            return;
        case Kind::Dictionary:
            place(std::move(frame.key), QVariant(std::move(frame.map)));
            return;
        case Kind::Array:
            place(std::move(frame.key), QVariant(std::move(frame.list)));
            return;
        case Kind::Leaf:
            // A leaf whose text fails to convert has already set the error through corrupt(), and
            // nothing is placed.
            m_inLeaf = false;
            if (auto value = leafValue(frame))
                place(std::move(frame.key), std::move(*value));
            return;
        }
    }

    // A plain decimal integer ("-12"), read without a detour through a text; anything else (a sign,
    // white space, many digits) is read by the text's own conversion, as before.
    static std::optional<qlonglong> plainInteger(const QByteArray &digits)
    {
        const char *begin = digits.constData();
        const char *end = begin + digits.size();
        // At most 18 digits after an optional minus always fit in qlonglong, so from_chars cannot
        // overflow here. For example, "-12" takes this path, while a 19-digit number falls back to
        // QString::toLongLong.
        const char *first = begin != end && *begin == '-' ? begin + 1 : begin;
        if (first == end || end - first > 18 || !std::all_of(first, end, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        qlonglong number = 0;
        const auto [at, problem] = std::from_chars(begin, end, number);
        if (problem != std::errc() || at != end)
            return std::nullopt;
        return number;
    }

    // The first switch tries fast paths: short plain strings of at most kLongestSharedText UTF-8
    // bytes are shared, plain integers are parsed directly, and truth values need empty text.
    // Everything else goes through a QString conversion, and a failed conversion reports
    // corruption and returns nothing.
    std::optional<QVariant> leafValue(const Frame &frame)
    {
        switch (frame.leafKind) {
        case PropertyList::Kind::String:
            if (!frame.base64 && m_text.size() <= kLongestSharedText)
                return QVariant(shared(std::string_view(m_text.constData(), size_t(m_text.size()))));
            break;
        case PropertyList::Kind::Integer:
            if (const auto number = plainInteger(m_text))
                return QVariant(*number);
            break;
        case PropertyList::Kind::Boolean:
            if (!m_text.isEmpty())
                return corrupt(QStringLiteral("text in a truth value")), std::nullopt;
            return QVariant(m_leafIsTrue);
        default:
            break;
        }
        const QString text = QString::fromUtf8(m_text);
        bool ok = false;
        switch (frame.leafKind) {
        case PropertyList::Kind::String:
            // A base64 string is decoded to bytes and then read as UTF-8, the reverse of base64()
            // when writing.
            return frame.base64 ? QVariant(QString::fromUtf8(QByteArray::fromBase64(text.toLatin1()))) : QVariant(text);
        case PropertyList::Kind::Integer: {
            const qlonglong number = text.toLongLong(&ok);
            if (!ok)
                return corrupt(QStringLiteral("bad integer")), std::nullopt;
            return QVariant(number);
        }
        case PropertyList::Kind::Real: {
            const double number = text.toDouble(&ok);
            if (!ok)
                return corrupt(QStringLiteral("bad real")), std::nullopt;
            return QVariant(number);
        }
        case PropertyList::Kind::Date: {
            const QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
            if (!date.isValid())
                return corrupt(QStringLiteral("bad date")), std::nullopt;
            // Converted to UTC, as serialize() writes it.
            return QVariant(date.toUTC());
        }
        case PropertyList::Kind::Data: {
            auto decoded = QByteArray::fromBase64Encoding(text.toLatin1());
            if (!decoded)
                return corrupt(QStringLiteral("bad data")), std::nullopt;
            return QVariant(*decoded);
        }
        default:
            return std::nullopt;
        }
    }

    // A finished value into the container it belongs to, checked against the object's entity.
    void place(QString key, QVariant value)
    {
        // In an object, the value must belong to a known attribute of the entity. Only String and
        // Integer64 attributes are checked for kind; other attribute types take any value.
        Frame &parent = m_stack.back();
        switch (parent.kind) {
        case Kind::Object: {
            const AttributeDescription *attribute = m_attribute;
            if (!attribute) {
                corrupt(QStringLiteral("bad attribute %1").arg(key));
                return;
            }
            const PropertyList::Kind kind = PropertyList::kindOf(value);
            if ((attribute->type == AttributeDescription::Type::String && kind != PropertyList::Kind::String)
                || (attribute->type == AttributeDescription::Type::Integer64 && kind != PropertyList::Kind::Integer)) {
                corrupt(QStringLiteral("attribute %1 of the wrong kind").arg(key));
                return;
            }
            // One lookup for both: a key met before leaves the count as it was.
            const qsizetype count = m_object.values.size();
            // QVariantMap::insert replaces an existing key, so an attribute given twice leaves the
            // size unchanged and is caught by the check below.
            m_object.values.insert(key, std::move(value));
            if (m_object.values.size() == count)
                corrupt(QStringLiteral("bad attribute %1").arg(key));
            return;
        }
        case Kind::Dictionary: {
            // Written in key order: each key goes after the last, found without a search.
            const qsizetype count = parent.map.size();
            // A key out of order still lands in its place; only the hint goes unused. A duplicate
            // key leaves the size unchanged and is reported.
            parent.map.insert(parent.map.cend(), key, std::move(value));
            if (parent.map.size() == count)
                corrupt(QStringLiteral("duplicate key %1").arg(key));
            return;
        }
        case Kind::Array:
            parent.list.append(std::move(value));
            return;
        default:
            return;
        }
    }

    struct KeyHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view> {}(key); }
    };
    // The most texts kept for sharing; beyond it, memory for the cache no longer grows.
    static constexpr size_t kMaximumShared = 4096;
    // The longest string value, in UTF-8 bytes, that leafValue() shares.
    static constexpr qsizetype kLongestSharedText = 16;

    const ManagedObjectModel &m_model;
    // The caller's list, filled as each object closes.
    QList<PersistentStoreCoordinator::StoredObject> *m_objects;
    XML_Parser m_parser;
    int m_code = 0;
    QString m_problem;
    qint64 m_line = 0;
    // The open elements: root, object, then nested values.
    std::vector<Frame> m_stack;
    const EntityDescription *m_entity = nullptr;
    // The attribute of m_entity whose value is being read.
    const AttributeDescription *m_attribute = nullptr;
    PersistentStoreCoordinator::StoredObject m_object;
    // Ids already seen in this file, used to refuse a repeat.
    QSet<qint64> m_numbers;
    std::unordered_map<std::string, QString, KeyHash, std::equal_to<>> m_shared;
    bool m_refusedEntities = false;
    bool m_inLeaf = false;
    bool m_leafIsTrue = false;
    // The UTF-8 bytes of the current leaf's text.
    QByteArray m_text;
};

// addPersistentStore() puts the file name in for %1.
const QString kDamagedDescription = QStringLiteral("The store file \u201c%1\u201d is damaged or is not a store file.");

// The description goes both into the field and into userInfo; the reason is added only when it is
// not empty.
PlatformError storeError(int code, const QString &description, const QString &reason)
{
    PlatformError error;
    error.domain = QString::fromLatin1(PersistentStoreCoordinator::kErrorDomain);
    error.code = code;
    error.localizedDescription = description;
    error.userInfo.insert(QStringLiteral("NSLocalizedDescription"), description);
    if (!reason.isEmpty())
        error.userInfo.insert(PlatformError::kLocalizedFailureReasonKey, reason);
    return error;
}

} // namespace

PersistentStoreCoordinator::PersistentStoreCoordinator(const ManagedObjectModel *model)
    : m_model(model)
{
}

bool PersistentStoreCoordinator::addPersistentStore(const QString &path, PlatformError *error)
{
    QList<StoredObject> objects;
    // Only a regular file is a store: a FIFO at the path cannot hold up the caller.
    int openError = 0;
    // A negative descriptor with openError 0 means the path exists but is not a regular file.
    const int fd = RegularFile::openForReading(path, &openError);
    const QFileInfo info(path);
    const QString fileName = info.fileName();
    const QString cannotOpen = QStringLiteral("The store file \u201c%1\u201d could not be opened.").arg(fileName);
    // A missing file counts as an empty store, unless the path is a dangling symbolic link or its
    // folder is missing, in which case the call fails.
    if (fd < 0 && openError == ENOENT) {
        // Missing is an empty store, but only where a store can be made: not behind a link that
        // leads nowhere, nor in a folder that is not there.
        QString reason;
        if (info.isSymLink())
            reason = QStringLiteral("It is a symbolic link to \u201c%1\u201d, which does not exist.")
                         .arg(info.symLinkTarget());
        else if (!info.dir().exists())
            reason = QStringLiteral("Its folder \u201c%1\u201d does not exist.").arg(info.absolutePath());
        if (!reason.isEmpty()) {
            if (error)
                *error = storeError(FileReadError, cannotOpen, reason);
            return false;
        }
    }
    // Either the file was opened, or opening failed for a reason other than ENOENT. A plain
    // missing file skips this block and leaves objects empty.
    if (fd >= 0 || openError != ENOENT) {
        if (fd < 0) {
            if (error)
                *error = storeError(FileReadError, cannotOpen,
                    openError ? FileStaging::errorText(openError) : QStringLiteral("It is not a regular file."));
            return false;
        }
        QFile file;
        // With AutoCloseHandle, QFile closes the descriptor once it has it; if opening fails it
        // does not, so it is closed here.
        if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            if (error)
                *error = storeError(FileReadError, cannotOpen, file.errorString());
            return false;
        }
        // Far beyond any real store: refused unread.
        if (file.size() > kMaximumFileSize) {
            // The limit is in bytes; dividing by 1024 * 1024 gives the MiB shown in the reason.
            if (error) {
                *error = storeError(FileTooLargeError,
                    QStringLiteral("The store file \u201c%1\u201d is too large to be a preset store.").arg(fileName),
                    QStringLiteral("The file is larger than %1 MiB.").arg(kMaximumFileSize / (1024 * 1024)));
                error->userInfo.insert(QStringLiteral("NSFilePath"), path);
            }
            return false;
        }
        // Read in pieces as the reader goes: the file's bytes are never held whole.
        const QByteArray head = file.read(kReadPiece);
        PlatformError readError;
        // read() takes the first piece and keeps reading the rest from the file.
        if (!read(head, &file, &objects, &readError)) {
            if (error) {
                *error = readError;
                // The descriptions from read() carry %1, which is filled in here with the file
                // name.
                error->localizedDescription = error->localizedDescription.arg(fileName);
                error->userInfo.insert(QStringLiteral("NSLocalizedDescription"), error->localizedDescription);
                error->userInfo.insert(QStringLiteral("NSFilePath"), path);
            }
            return false;
        }
    }
    // Reached on success only. A failure leaves the previous path and objects as they were.
    m_path = path;
    m_storedObjects = objects;
    return true;
}

bool PersistentStoreCoordinator::deserialize(
    const QByteArray &data, QList<StoredObject> *objects, PlatformError *error) const
{
    // Without a file, the data counts as the whole text, and its last piece is marked final.
    return read(data, nullptr, objects, error);
}

bool PersistentStoreCoordinator::read(
    const QByteArray &head, QFile *rest, QList<StoredObject> *objects, PlatformError *error) const
{
    // Cleared at the start and again on every failure, so the caller never sees a partial list.
    objects->clear();
    const auto fail = [&](int code, const QString &description, const QString &reason) {
        if (error)
            *error = storeError(code, description, reason);
        objects->clear();
        return false;
    };
    const QString cannotRead = QStringLiteral("The store file \u201c%1\u201d could not be read.");
    const QString tooLarge = QStringLiteral("The store file \u201c%1\u201d is too large to be a preset store.");
    // The encoding and the prolog first: nothing but the application's encodings, and no internal
    // subset that could declare an entity (the reader refuses one too, wherever it is).
    const XmlEntityGuard::Prolog prolog = XmlEntityGuard::readProlog(head);
    // Only the first piece is checked for the prolog; the Reader still refuses entity declarations
    // found anywhere.
    if (prolog.refusal)
        return fail(FileCorruptError, kDamagedDescription, *prolog.refusal);
    Reader reader(*m_model, objects);
    // Guessed from a byte order mark or the pattern of the first '<'; UTF-8 when nothing is found.
    const QStringConverter::Encoding encoding
        = QStringConverter::encodingForData(head, u'<').value_or(QStringConverter::Utf8);
    if (encoding != QStringConverter::Utf8) {
        // The reader takes UTF-8: a store in UTF-16 or UTF-32 is read whole and turned into it.
        QByteArray data = head;
        if (rest) {
            // The rest is read with a bound so that total does not go past kMaximumFileSize, and
            // is decoded only once it is whole.
            data += BoundedRead::readAll(*rest, kMaximumFileSize - head.size());
            if (rest->error() != QFileDevice::NoError)
                return fail(FileReadError, cannotRead, rest->errorString());
            if (data.size() > kMaximumFileSize)
                return fail(FileTooLargeError, tooLarge,
                    QStringLiteral("The file is larger than %1 MiB.").arg(kMaximumFileSize / (1024 * 1024)));
        }
        QStringDecoder decoder(encoding);
        const QString text = decoder.decode(data);
        if (decoder.hasError())
            return fail(
                FileCorruptError, kDamagedDescription, QStringLiteral("The text is not valid in its encoding."));
        const QByteArray utf8 = text.toUtf8();
        // Parsed in one call, marked last.
        reader.parse(utf8.constData(), utf8.size(), true);
    } else if (reader.parse(head.constData(), head.size(), !rest) && rest) {
        // One buffer, reused for each piece.
        QByteArray piece(kReadPiece, Qt::Uninitialized);
        qint64 total = head.size();
        for (;;) {
            const qint64 size = rest->read(piece.data(), piece.size());
            if (size < 0)
                return fail(FileReadError, cannotRead, rest->errorString());
            total += size;
            // The file grew after its size was checked.
            if (total > kMaximumFileSize)
                return fail(FileTooLargeError, tooLarge,
                    QStringLiteral("The file is larger than %1 MiB.").arg(kMaximumFileSize / (1024 * 1024)));
            // A read of 0 bytes is the end of the file and is parsed as the final empty piece. For
            // example, a 600 KiB file goes in as 256, 256 and 88 KiB, then 0.
            if (!reader.parse(piece.constData(), size, size == 0) || size == 0)
                break;
        }
    }
    // A read error returned earlier; here the Reader's code decides which description and reason
    // are used.
    const int code = reader.result();
    if (code == 0)
        return true;
    if (code == TooManyObjectsError)
        return fail(code, tooLarge, reader.problem());
    if (code == IncompatibleVersionError)
        return fail(code,
            QStringLiteral("The store file \u201c%1\u201d was made by another version of the application and cannot "
                           "be opened."),
            reader.problem());
    if (reader.refusedEntities())
        return fail(code, kDamagedDescription, reader.problem());
    return fail(code, kDamagedDescription, QStringLiteral("Line %1: %2").arg(reader.line()).arg(reader.problem()));
}

// Writes the root with the format and the model version, then one object element per object with
// its entity and id. An entity the model does not know gives an object element with no values, and
// values named by no attribute of the entity are left out.
QByteArray PersistentStoreCoordinator::serialize(const QList<StoredObject> &objects) const
{
    QByteArray data;
    QXmlStreamWriter xml(&data);
    // Indented by one space per level.
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(1);
    xml.writeStartDocument();
    xml.writeStartElement(QLatin1String(kRootElement));
    xml.writeAttribute(QStringLiteral("format"), QLatin1String(kFormatVersion));
    xml.writeAttribute(QStringLiteral("modelVersion"), m_model->versionIdentifier());
    for (const StoredObject &object : objects) {
        xml.writeStartElement(QStringLiteral("object"));
        xml.writeAttribute(QStringLiteral("entity"), object.entityName);
        xml.writeAttribute(QStringLiteral("id"), QString::number(object.number));
        // Attributes in the model's order, so that equal contents give equal files.
        const EntityDescription *entity = m_model->entity(object.entityName);
        if (entity) {
            for (const AttributeDescription &attribute : entity->attributes()) {
                const auto it = object.values.constFind(attribute.name);
                if (it != object.values.cend())
                    writeValue(xml, it.value(), &attribute.name);
            }
        }
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return data;
}

bool PersistentStoreCoordinator::writeObjects(const QList<StoredObject> &objects, PlatformError *error)
{
    // The kept objects change only after the file has been written.
    if (!writeStoreFile(objects, error))
        return false;
    m_storedObjects = objects;
    return true;
}

bool PersistentStoreCoordinator::writeStoreFile(const QList<StoredObject> &objects, PlatformError *error) const
{
    // Without a path, for example before any store was added, there is nothing to save to.
    if (m_path.isEmpty()) {
        if (error)
            *error = storeError(NoStoreError, QStringLiteral("There is no store file to save to."), QString());
        return false;
    }
    const QString fileName = QFileInfo(m_path).fileName();
    const QByteArray data = serialize(objects);
    // The serialized bytes are measured before anything touches the file.
    if (data.size() > kMaximumSavedSize) {
        if (error)
            *error = storeError(FileWriteError,
                QStringLiteral("The store file \u201c%1\u201d could not be saved.").arg(fileName),
                QStringLiteral("It would be larger than %1 MiB.").arg(kMaximumSavedSize / (1024 * 1024)));
        return false;
    }
    QString reason;
    // The file is replaced with the serialized bytes; on failure the reason comes from
    // FileReplacer.
    if (!FileReplacer::replace(m_path, data, &reason)) {
        if (error)
            *error = storeError(FileWriteError,
                QStringLiteral("The store file \u201c%1\u201d could not be saved.").arg(fileName), reason);
        return false;
    }
    return true;
}

void PersistentStoreCoordinator::setStoredObjects(const QList<StoredObject> &objects)
{
    // Replaces the kept objects without writing the file.
    m_storedObjects = objects;
}

void PersistentStoreCoordinator::moveStore(const QString &path)
{
    // Changes only the path later saves go to; no file is moved or read.
    m_path = path;
}
