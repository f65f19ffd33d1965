#include "platform/XmlEntityGuard.h"

#include <QStringDecoder>
#include <QXmlStreamReader>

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

// Whether a document type declaration in the prolog has an internal subset ("[ ... ]").
template <typename Text> bool hasInternalSubset(const Text &data)
{
    PrologText<Text> text(data);
    for (;;) {
        int c = text.next();
        while (c != -1 && c != '<')
            c = text.next();
        if (c == -1)
            return false;
        if (text.startsWith("?")) {
            if (!text.skipPast("?>"))
                return false;
        } else if (text.startsWith("!--")) {
            if (!text.skipPast("-->"))
                return false;
        } else if (text.startsWith("!DOCTYPE") || text.startsWith("!doctype")) {
            // Up to its end, quoted identifiers skipped.
            for (int quote = 0;;) {
                c = text.next();
                if (c == -1)
                    return false;
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    return true;
                } else if (c == '>') {
                    break;
                }
            }
        } else {
            // The root element (or something no document may hold): the prolog is over.
            return false;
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

// Whether the document has an internal subset as any reader may decode it: byte for byte, by the
// byte order mark or the first characters (UTF-16, UTF-32), or by the encoding its declaration
// names (which the XML parser follows: in UTF-16 or an EBCDIC code page, markup is no longer
// where its ASCII bytes would be).
bool anyReadingHasInternalSubset(const QByteArray &data)
{
    if (hasInternalSubset(data))
        return true;
    QString decoded;
    if (const auto detected = QStringConverter::encodingForData(data, u'<')) {
        decoded = QStringDecoder(*detected).decode(data);
        if (hasInternalSubset(decoded))
            return true;
    }
    // The declaration as far as it goes (any amount of white space may pad it).
    const qsizetype end = data.indexOf("?>");
    const QString declared
        = declaredEncoding(decoded.isNull() ? QString::fromLatin1(data.first(end < 0 ? 0 : end + 2)) : decoded);
    if (declared.isEmpty())
        return false;
    const std::optional<QStringConverter::Encoding> simple = QStringConverter::encodingForName(declared.toLatin1());
    // UTF-8 and Latin-1 have their markup where its bytes are: read above.
    if (simple == QStringConverter::Utf8 || simple == QStringConverter::Latin1)
        return false;
    QStringDecoder decoder(declared.toLatin1().constData());
    return decoder.isValid() && hasInternalSubset(QString(decoder.decode(data)));
}

} // namespace

std::optional<QString> XmlEntityGuard::refusal(const QByteArray &data)
{
    if (anyReadingHasInternalSubset(data))
        return QStringLiteral("The document declares entities of its own.");
    // Nothing can be declared now, so nothing is expanded: the parser only meets references.
    QXmlStreamReader xml(data);
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            if (!xml.entityDeclarations().isEmpty() || !xml.notationDeclarations().isEmpty())
                return QStringLiteral("The document declares entities of its own.");
            break;
        case QXmlStreamReader::EntityReference:
            return QStringLiteral("The document refers to the entity \u201c%1\u201d.").arg(xml.name());
        default:
            break;
        }
    }
    return std::nullopt;
}
