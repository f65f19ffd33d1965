#include "platform/XmlEntityGuard.h"

#include <QStringDecoder>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

// A document's text as read by one encoding: the bytes of a QByteArray (an ASCII-compatible
// encoding: every byte below 0x80 is the character it stands for in UTF-8, Latin-1 and the like)
// or the characters of a decoded QString, NUL left out either way (so the markup of a UTF-16 or
// UTF-32 document that is not decoded still reads like that of a UTF-8 one).
template <typename Text> class PrologText
{
public:
    explicit PrologText(const Text &data)
        : m_data(data)
    {
    }

    // The next character that is not NUL, or -1 at the end.
    int next()
    {
        while (m_at < m_data.size()) {
            const int c = unit(m_data.at(m_at++));
            if (c != 0)
                return c;
        }
        return -1;
    }

    // Whether the text at the reader is literal; consumed when it is.
    bool startsWith(const char *literal)
    {
        const qsizetype mark = m_at;
        for (const char *p = literal; *p; ++p) {
            if (next() != uchar(*p)) {
                m_at = mark;
                return false;
            }
        }
        return true;
    }

    // Consumes up to and including the literal; false at the end.
    bool skipPast(const char *literal)
    {
        while (m_at < m_data.size()) {
            if (startsWith(literal))
                return true;
            next();
        }
        return false;
    }

private:
    static int unit(char c) { return uchar(c); }
    static int unit(QChar c) { return c.unicode(); }

    const Text &m_data;
    qsizetype m_at = 0;
};

// What the prolog holds: a document type declaration, and whether it has an internal subset
// ("[ ... ]").
struct DocumentType
{
    bool present = false;
    bool internalSubset = false;
};

template <typename Text> DocumentType documentTypeOf(const Text &data)
{
    PrologText<Text> text(data);
    for (;;) {
        int c = text.next();
        while (c != -1 && c != '<')
            c = text.next();
        if (c == -1)
            return {};
        if (text.startsWith("?")) {
            if (!text.skipPast("?>"))
                return {};
        } else if (text.startsWith("!--")) {
            if (!text.skipPast("-->"))
                return {};
        } else if (text.startsWith("!DOCTYPE") || text.startsWith("!doctype")) {
            // Up to its end, quoted identifiers skipped.
            for (int quote = 0;;) {
                c = text.next();
                if (c == -1)
                    return {true, false};
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    return {true, true};
                } else if (c == '>') {
                    return {true, false};
                }
            }
        } else {
            // The root element (or something no document may hold): the prolog is over.
            return {};
        }
    }
}

// The encoding named by the XML declaration at the start of text, if any.
QString declaredEncoding(QStringView text)
{
    if (text.startsWith(u'\uFEFF'))
        text = text.sliced(1);
    if (!text.startsWith(u"<?xml"))
        return {};
    // A declaration that does not end is no declaration the parser takes.
    const qsizetype end = text.indexOf(u"?>");
    if (end < 0)
        return {};
    const QStringView declaration = text.first(end);
    const qsizetype name = declaration.indexOf(u"encoding");
    if (name < 0)
        return {};
    qsizetype at = name + 8;
    while (at < declaration.size() && (declaration.at(at).isSpace() || declaration.at(at) == u'='))
        ++at;
    if (at >= declaration.size() || (declaration.at(at) != u'"' && declaration.at(at) != u'\''))
        return {};
    const QChar quote = declaration.at(at);
    const qsizetype close = declaration.indexOf(quote, at + 1);
    return close < 0 ? QString() : declaration.sliced(at + 1, close - at - 1).toString();
}

enum class Family { Utf8, Utf16, Utf32 };

Family familyOf(QStringConverter::Encoding encoding)
{
    switch (encoding) {
    case QStringConverter::Utf16:
    case QStringConverter::Utf16LE:
    case QStringConverter::Utf16BE:
        return Family::Utf16;
    case QStringConverter::Utf32:
    case QStringConverter::Utf32LE:
    case QStringConverter::Utf32BE:
        return Family::Utf32;
    default:
        return Family::Utf8;
    }
}

// Whether a declared encoding name agrees with the encoding the document's bytes show: "UTF-8",
// "UTF-16" or "UTF-32" in any ASCII case (the hyphen may be left out or be an underscore), with
// "LE" or "BE" only where the bytes are in that order. "US-ASCII" (what some XML writers declare)
// agrees with a document of ASCII bytes only, which reads the same in UTF-8.
bool declarationAgrees(const QString &name, QStringConverter::Encoding shown, const QByteArray &data)
{
    QByteArray key;
    for (const QChar c : name) {
        if (c.unicode() >= 0x80)
            return false;
        if (c != u'-' && c != u'_')
            key.append(char(c.toLatin1() >= 'a' && c.toLatin1() <= 'z' ? c.toLatin1() - ('a' - 'A') : c.toLatin1()));
    }
    const Family family = familyOf(shown);
    if (key == "UTF8")
        return family == Family::Utf8;
    if (key == "USASCII" || key == "ASCII")
        return family == Family::Utf8
            && std::all_of(data.cbegin(), data.cend(), [](char c) { return uchar(c) < 0x80; });
    if (key == "UTF16")
        return family == Family::Utf16;
    if (key == "UTF32")
        return family == Family::Utf32;
    if (key == "UTF16LE")
        return shown == QStringConverter::Utf16LE;
    if (key == "UTF16BE")
        return shown == QStringConverter::Utf16BE;
    if (key == "UTF32LE")
        return shown == QStringConverter::Utf32LE;
    if (key == "UTF32BE")
        return shown == QStringConverter::Utf32BE;
    return false;
}

const QString &entitiesDeclared()
{
    static const QString text = QStringLiteral("The document declares entities of its own.");
    return text;
}

} // namespace

XmlEntityGuard::Prolog XmlEntityGuard::readProlog(const QByteArray &data)
{
    // The encoding the bytes show (a byte order mark, or the first character '<' in UTF-16 or
    // UTF-32), as the XML parser finds it; anything else is read as UTF-8.
    const QStringConverter::Encoding shown
        = QStringConverter::encodingForData(data, u'<').value_or(QStringConverter::Utf8);
    QString decoded;
    if (familyOf(shown) != Family::Utf8)
        decoded = QStringDecoder(shown).decode(data);
    // The declaration as this scan reads it and as the XML parser does (it stops after it).
    const qsizetype end = data.indexOf("?>");
    const QString declared
        = declaredEncoding(decoded.isNull() ? QString::fromLatin1(data.first(end < 0 ? 0 : end + 2)) : decoded);
    // The parser is given the declaration only: its first token decodes all the bytes it holds.
    // A declaration holds nothing but ASCII, so its first '>' byte ends it in any of the encodings
    // read here (the bytes after it take a UTF-16 or UTF-32 '>' whole).
    const qsizetype close = data.indexOf('>');
    QXmlStreamReader xml(close < 0 ? data : data.first(std::min(data.size(), close + 4)));
    const QString parserDeclared
        = xml.readNext() == QXmlStreamReader::StartDocument ? xml.documentEncoding().toString() : QString();
    for (const QString &name : {declared, parserDeclared}) {
        if (!name.isEmpty() && !declarationAgrees(name, shown, data))
            return {QStringLiteral("The document is in the encoding \u201c%1\u201d, which is not read here.")
                        .arg(name.left(64)),
                false};
    }
    const DocumentType type = decoded.isNull() ? documentTypeOf(data) : documentTypeOf(decoded);
    if (type.internalSubset)
        return {entitiesDeclared(), true};
    return {std::nullopt, type.present};
}

std::optional<QString> XmlEntityGuard::tokenRefusal(const QXmlStreamReader &xml)
{
    switch (xml.tokenType()) {
    case QXmlStreamReader::DTD:
        if (!xml.entityDeclarations().isEmpty() || !xml.notationDeclarations().isEmpty())
            return entitiesDeclared();
        break;
    case QXmlStreamReader::EntityReference:
        return QStringLiteral("The document refers to the entity \u201c%1\u201d.").arg(xml.name());
    default:
        break;
    }
    return std::nullopt;
}

std::optional<QString> XmlEntityGuard::refusal(const QByteArray &data)
{
    const Prolog prolog = readProlog(data);
    if (prolog.refusal || !prolog.hasDocumentType)
        return prolog.refusal;
    // Nothing can be declared now, so nothing is expanded: the parser only meets references.
    QXmlStreamReader xml(data);
    while (!xml.atEnd()) {
        xml.readNext();
        if (auto refused = tokenRefusal(xml))
            return refused;
    }
    return std::nullopt;
}
