#pragma once

// An independent reading of the UTF-8 rules for the fuzz targets' checks.

#include <QByteArray>

namespace fuzz {

// Well-formed UTF-8 as the Unicode standard tabulates it, byte ranges per lead byte.
inline bool isWellFormedUtf8(const QByteArray &text)
{
    qsizetype i = 0;
    const auto at = [&text](qsizetype k) { return static_cast<unsigned char>(text.at(k)); };
    const auto inRange
        = [&](qsizetype k, unsigned lo, unsigned hi) { return k < text.size() && at(k) >= lo && at(k) <= hi; };
    while (i < text.size()) {
        const unsigned lead = at(i);
        if (lead <= 0x7F) {
            i += 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            if (!inRange(i + 1, 0x80, 0xBF))
                return false;
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
            if (!inRange(i + 1, lo, hi) || !inRange(i + 2, 0x80, 0xBF))
                return false;
            i += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
            if (!inRange(i + 1, lo, hi) || !inRange(i + 2, 0x80, 0xBF) || !inRange(i + 3, 0x80, 0xBF))
                return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace fuzz
