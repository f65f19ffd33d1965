// The order of version texts: three versions, one per line. The comparison must be an order, or the
// release offered would depend on the order of the feed.
//
// Longest input: 256 bytes (three version texts).

#include "fuzz/support/FuzzSupport.h"
#include "platform/Updater.h"

#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QStringList versions = QString::fromUtf8(fuzz::bytes(data, size)).split(QLatin1Char('\n'));
    while (versions.size() < 3)
        versions.append(QString());
    const QString &a = versions.at(0);
    const QString &b = versions.at(1);
    const QString &c = versions.at(2);

    const int ab = Updater::compareVersions(a, b);
    const int bc = Updater::compareVersions(b, c);
    const int ac = Updater::compareVersions(a, c);
    fuzz::check(ab >= -1 && ab <= 1, "the comparison answers -1, 0 or 1");
    fuzz::check(Updater::compareVersions(a, a) == 0, "a version equals itself");
    fuzz::check(Updater::compareVersions(b, a) == -ab, "swapping the versions swaps the answer");
    if (ab <= 0 && bc <= 0)
        fuzz::check(ac <= 0, "a <= b <= c gives a <= c");
    if (ab == 0)
        fuzz::check(ac == bc, "equal versions compare alike with a third");
    return 0;
}
