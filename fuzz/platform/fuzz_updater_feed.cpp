// The updater's feed reader on arbitrary bytes, and the choice of the release to offer.
//
// Longest input: 8192 bytes (a feed of several releases).

#include "fuzz/support/FuzzSupport.h"
#include "platform/Updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString message;
    const auto items = Updater::parseAppcast(fuzz::bytes(data, size), &message);
    if (!items) {
        fuzz::check(!message.isEmpty(), "a refused feed says why");
        return 0;
    }
    for (const Updater::AppcastItem &item : *items)
        fuzz::check(!item.displayVersion().isEmpty(), "every release has a version");

    for (const QString &current : {QStringLiteral("1.0"), items->isEmpty() ? QString() : items->first().version}) {
        const auto newest = Updater::newestUpdate(*items, current);
        bool anyNewer = false;
        for (const Updater::AppcastItem &item : *items)
            anyNewer = anyNewer || Updater::compareVersions(item.displayVersion(), current) > 0;
        fuzz::check(newest.has_value() == anyNewer, "an update is offered exactly when a release is newer");
        if (newest)
            fuzz::check(Updater::compareVersions(newest->displayVersion(), current) > 0, "the offer is newer");
    }
    return 0;
}
