#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QXmlStreamReader;

// What every XML document read from a file or a peer passes first.
//
// Encoding: the application writes its XML in UTF-8, and reads nothing but UTF-8, UTF-16 and UTF-32
// (and US-ASCII, declared by a document of ASCII bytes only).
// A document in another encoding, declared ("encoding=\"IBM037\"", an EBCDIC alias, UTF-7, Latin-1)
// or at odds with what its bytes show (a UTF-8 document declaring UTF-16, a UTF-16 one declaring
// UTF-32), is refused before any parser decodes it: in an EBCDIC code page the ASCII bytes of markup
// are other characters, and what the scan below reads as the end of the prolog can be the middle of
// a declaration the XML parser goes on to expand.
//
// Entities: a document type declaration with an internal subset can declare entities, and a
// reference to one is expanded each time it appears: a few kilobytes of references to one long
// entity unfold into gigabytes, and the XML parser's limit on a single expansion does not stop
// that. Such a document is refused before any parser has read a declaration: an internal subset
// (found in the prolog, read in the document's own encoding, comments and processing instructions
// skipped), or a reference to any entity other than the five predefined ones (character references
// are fine). A document type declaration that only names its type (a property list's) is fine too.
//
// All of it is linear in the document's size. Without a document type declaration, Qt's reader
// itself fails on a reference to an undeclared entity, so the full pass over the document is only
// made when one is there; a reader that makes its own pass can take the prolog's verdict alone and
// check its tokens with tokenRefusal().
class XmlEntityGuard
{
public:
    // Why the document is refused, or nothing when it is in an encoding of the application's and
    // declares and refers to no entities of its own. Whether it is well-formed otherwise is left to
    // its reader.
    static std::optional<QString> refusal(const QByteArray &data);

    struct Prolog
    {
        std::optional<QString> refusal; // the encoding, or an internal subset
        bool hasDocumentType = false; // then references to undeclared entities reach the reader as tokens
    };
    // The part of refusal() that reads the prolog only.
    static Prolog readProlog(const QByteArray &data);
    // The part of refusal() a reader's own pass over the document makes, token by token.
    static std::optional<QString> tokenRefusal(const QXmlStreamReader &xml);
};
