#include "platform/XmlEntityGuard.h"

#include <QXmlStreamReader>

namespace {

// The bytes that decide the prolog, with NUL bytes left out: the markup of a UTF-16 or UTF-32
// document reads like that of a UTF-8 one.
class PrologText
{
public:
    explicit PrologText(const QByteArray &data)
        : m_data(data)
    {
    }

    // The next byte that is not NUL, or -1 at the end.
    int next()
    {
        while (m_at < m_data.size()) {
            const char c = m_data.at(m_at++);
            if (c != '\0')
                return uchar(c);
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
    const QByteArray &m_data;
    qsizetype m_at = 0;
};

// Whether a document type declaration in the prolog has an internal subset ("[ ... ]").
bool hasInternalSubset(const QByteArray &data)
{
    PrologText text(data);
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

} // namespace

std::optional<QString> XmlEntityGuard::refusal(const QByteArray &data)
{
    if (hasInternalSubset(data))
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
