#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What every XML document read from a file or a peer passes first. A document type declaration
// with an internal subset can declare entities, and a reference to one is expanded each time it
// appears: a few kilobytes of references to one long entity unfold into gigabytes, and the XML
// parser's limit on a single expansion does not stop that. Such a document is refused before any
// parser has read a declaration: an internal subset, or a reference to any entity other than the
// five predefined ones (character references are fine). A document type declaration that only
// names its type (a property list's) is fine too. The prolog is read byte for byte and again in
// the encoding the parser would read it in (a byte order mark, UTF-16 or UTF-32 first characters,
// the encoding the XML declaration names), since markup need not be where its ASCII bytes are.
class XmlEntityGuard
{
public:
    // Why the document is refused, or nothing when it declares and refers to no entities of its own.
    // Whether it is well-formed otherwise is left to its reader.
    static std::optional<QString> refusal(const QByteArray &data);
};
