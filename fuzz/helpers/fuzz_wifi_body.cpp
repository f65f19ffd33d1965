// The Wi-Fi download's body check on arbitrary bytes, split into the pieces the network would deliver
// at the positions the first byte picks. It must agree with a plain reading of the UTF-8 rules
// whatever the split.
//
// Longest input: 1024 bytes.

#include "engine/helpers/GPSWiFiHelper.h"
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray body = fuzz::bytes(data + 1, size - 1);
    // Pieces of 1 to 8 bytes, in a pattern the first byte picks, and the body whole.
    QList<QByteArray> pieces;
    unsigned pattern = data[0];
    for (qsizetype at = 0; at < body.size();) {
        const qsizetype length = 1 + (pattern & 7);
        pattern = (pattern >> 3) | ((pattern & 7) << 5);
        pieces.append(body.mid(at, length));
        at += length;
    }
    const bool expected = fuzz::isWellFormedUtf8(body);
    fuzz::check(GPSWiFiHelper::isUtf8Text({body}) == expected, "the body check follows the UTF-8 rules");
    fuzz::check(GPSWiFiHelper::isUtf8Text(pieces) == expected, "the split does not change the body check");
    return 0;
}
