// The property-list reader (XML and binary) on arbitrary bytes. Whatever it reads must come back
// through both writers as the same value: a value the application reads is one it can store again.
// Dates are the exception the formats make: XML keeps whole seconds, and a binary date within the
// last second before 2001 loses the sign of its fraction (up to two seconds off); the library holds a
// date as 32-bit seconds around 2001, so dates near or past the ends of that range (1932, 2069) are
// not compared.
//
// Longest input: 4096 bytes.

#include "fuzz/support/FuzzSupport.h"
#include "platform/PropertyList.h"

#include <QDateTime>
#include <QDebug>
#include <QTimeZone>

namespace {

bool sameValue(const QVariant &a, const QVariant &b, qint64 dateSlackMs)
{
    using Kind = PropertyList::Kind;
    const Kind kind = PropertyList::kindOf(a);
    if (kind != PropertyList::kindOf(b))
        return false;
    switch (kind) {
    case Kind::Dictionary: {
        const QVariantMap ma = a.toMap();
        const QVariantMap mb = b.toMap();
        if (ma.keys() != mb.keys())
            return false;
        for (auto it = ma.cbegin(); it != ma.cend(); ++it) {
            if (!sameValue(it.value(), mb.value(it.key()), dateSlackMs))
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
            if (!sameValue(la.at(i), lb.at(i), dateSlackMs))
                return false;
        }
        return true;
    }
    case Kind::Date: {
        static const QDateTime first(QDate(1932, 12, 15), QTime(0, 0), QTimeZone::utc());
        static const QDateTime last(QDate(2069, 1, 18), QTime(0, 0), QTimeZone::utc());
        const auto inRange = [](const QDateTime &date) { return date >= first && date <= last; };
        if (!inRange(a.toDateTime()) || !inRange(b.toDateTime()))
            return true;
        static const qint64 epoch = QDateTime(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch();
        const qint64 ms = a.toDateTime().toMSecsSinceEpoch();
        const qint64 slack = ms > epoch - 1000 && ms < epoch ? 2000 : dateSlackMs;
        return std::abs(ms - b.toDateTime().toMSecsSinceEpoch()) <= slack;
    }
    default:
        return PropertyList::isEqual(a, b);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<QVariant> value = PropertyList::fromData(fuzz::bytes(data, size));
    if (!value)
        return 0;
    fuzz::check(PropertyList::kindOf(*value) != PropertyList::Kind::Invalid, "a value of a property-list kind");
    for (const PropertyList::Format format : {PropertyList::Format::Binary, PropertyList::Format::Xml}) {
        const bool xml = format == PropertyList::Format::Xml;
        const QByteArray written = PropertyList::toData(*value, format);
        fuzz::check(!written.isEmpty(), "every value read can be written");
        const std::optional<QVariant> again = PropertyList::fromData(written);
        fuzz::check(again.has_value(), "what was written reads again");
        if (!sameValue(*value, *again, 999)) {
            qWarning() << "read:" << *value << (xml ? "written as XML" : "written as binary")
                       << "and read again:" << *again;
            fuzz::fail("what was written reads as the same value");
        }
    }
    return 0;
}
