// The property-list reader (XML and binary) on arbitrary bytes. Whatever it reads must come back
// through both writers as the same value (-0.0 stays -0.0, dates keep their milliseconds): a value
// the application reads is one it can store again. The exception is the one the XML format makes: it
// holds dates in whole seconds of the years 1 to 9999, so the XML writer refuses others, and says why.
//
// Longest input: 4096 bytes.

#include "fuzz/support/FuzzSupport.h"
#include "platform/PropertyList.h"
#include "tests/support/PropertyListValues.h"

#include <QDateTime>
#include <QDebug>

#include <algorithm>
#include <cmath>

namespace {

using PropertyListValues::holdsDateXmlCannot;
using PropertyListValues::sameValue;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<QVariant> value = PropertyList::fromData(fuzz::bytes(data, size));
    if (!value)
        return 0;
    fuzz::check(PropertyList::kindOf(*value) != PropertyList::Kind::Invalid, "a value of a property-list kind");
    for (const PropertyList::Format format : {PropertyList::Format::Binary, PropertyList::Format::Xml}) {
        const bool xml = format == PropertyList::Format::Xml;
        QString why;
        const QByteArray written = PropertyList::toData(*value, format, &why);
        if (xml && holdsDateXmlCannot(*value)) {
            fuzz::check(written.isEmpty() && !why.isEmpty(), "a date XML cannot hold is refused, with the reason");
            continue;
        }
        fuzz::check(!written.isEmpty(), "every value read can be written");
        const std::optional<QVariant> again = PropertyList::fromData(written);
        fuzz::check(again.has_value(), "what was written reads again");
        if (!sameValue(*value, *again)) {
            qWarning() << "read:" << *value << (xml ? "written as XML" : "written as binary")
                       << "and read again:" << *again;
            fuzz::fail("what was written reads as the same value");
        }
    }
    return 0;
}
