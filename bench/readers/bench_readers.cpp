// Times the readers of outside data on the worst inputs that can be built within their limits, each
// case in a process of its own: prints the case, its input's size, whether it was read, the time
// taken and the process's peak memory. A reader slower than linear in its input shows as seconds.
//
//   bench_readers            every case
//   bench_readers NAME...    the cases named

#include "support/SharedBinaryPlist.h"

#include "engine/helpers/GPSBabelFormatList.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PropertyList.h"
#include "platform/Updater.h"
#include "platform/XmlEntityGuard.h"
#include "presets/GPSPresetManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringEncoder>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Case
{
    const char *name;
    std::function<QByteArray()> input;
    std::function<bool(const QByteArray &)> read;
};

bool readPlist(const QByteArray &data)
{
    return PropertyList::fromData(data).has_value();
}

QByteArray xmlArray(const QByteArray &element, qsizetype count)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>" + element.repeated(count) + "</array></plist>";
}

QByteArray storeHead()
{
    return "<?xml version=\"1.0\"?><objectstore format=\"1\" modelVersion=\"7.0\">";
}

bool readStore(const QByteArray &data)
{
    QList<PersistentStoreCoordinator::StoredObject> objects;
    PlatformError error;
    return PersistentStoreCoordinator(GPSPresetManager::presetModel()).deserialize(data, &objects, &error);
}

const QList<Case> &cases()
{
    const qint64 limit = PropertyList::kMaxFileSize;
    static const QList<Case> all {
        {"plist-binary-50000-refs", [] { return binaryReferencesToOneInteger(50000); }, readPlist},
        {"plist-binary-100000-refs", [] { return binaryReferencesToOneInteger(100000); }, readPlist},
        {"plist-binary-1048570-refs", [] { return binaryReferencesToOneInteger(1048570); }, readPlist},
        {"plist-binary-table-at-values-limit", [] { return binaryObjectTable(quint64(PropertyList::kMaxValues)); },
            readPlist},
        {"plist-binary-table-60M", [] { return binaryObjectTable(60000000); }, readPlist},
        {"plist-binary-unfolding-16MiB",
            [] { return sharedBinaryPlist(4, 4, int(PropertyList::kMaxBinaryBytes / 256) - 16); }, readPlist},
        {"plist-xml-values-limit", [] { return xmlArray("<true/>", PropertyList::kMaxValues - 1); }, readPlist},
        {"plist-xml-integers-limit",
            [] { return xmlArray("<integer>-9223372036854775808</integer>", PropertyList::kMaxValues - 1); },
            readPlist},
        {"plist-xml-string-64MiB",
            [limit] { return xmlArray("<string>" + QByteArray(limit - 100, 'x') + "</string>", 1); }, readPlist},
        {"plist-xml-controls-64MiB",
            [limit] { return xmlArray("<string>" + QByteArray(limit - 100, '\x01') + "</string>", 1); }, readPlist},
        {"plist-xml-nested-4M",
            [limit] {
                const qsizetype depth = (limit - 100) / 15;
                return "<plist>" + QByteArray("<array>").repeated(depth) + QByteArray("</array>").repeated(depth)
                    + "</plist>";
            },
            readPlist},
        {"plist-xml-comments-64MiB",
            [limit] {
                return "<?xml version=\"1.0\"?>" + QByteArray("<!---->").repeated((limit - 100) / 7) + "<plist/>";
            },
            readPlist},
        {"store-ebcdic-entities",
            [] {
                const QString parameter = QStringLiteral("<!DOCTYPE objectstore [<!ENTITY % p \"<!--")
                    + QString(4000, u'x') + QStringLiteral("-->\"> ") + QStringLiteral("%p;").repeated(500000)
                    + QStringLiteral("]>");
                return "<?xml version=\"1.0\" encoding=\"EBCDIC-CP-NL\"?>"
                    + QByteArray(QStringEncoder("IBM037").encode(parameter + QStringLiteral("<objectstore/>")));
            },
            readStore},
        {"store-objects-64MiB",
            [] {
                QByteArray object = "<object entity=\"GPSPreset\" id=\"1\"><string key=\"name\">A</string></object>";
                return storeHead()
                    + object.repeated((PersistentStoreCoordinator::kMaximumFileSize - 200) / object.size())
                    + "</objectstore>";
            },
            readStore},
        {"store-nested-64MiB",
            [] {
                const qsizetype depth = (PersistentStoreCoordinator::kMaximumFileSize - 300) / 22;
                return storeHead() + "<object entity=\"GPSPreset\" id=\"1\"><dict key=\"settings\">"
                    + QByteArray("<dict key=\"k\">").repeated(depth) + QByteArray("</dict>").repeated(depth)
                    + "</dict></object></objectstore>";
            },
            readStore},
        {"feed-items-4MiB",
            [] {
                const QByteArray item = "<item><title>T</title><sparkle:version>1.0</sparkle:version>"
                                        "<enclosure url=\"https://example.org/a\"/></item>";
                return "<?xml version=\"1.0\"?><rss "
                       "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
                       "<channel>"
                    + item.repeated((Updater::kMaximumFeedSize - 200) / item.size()) + "</channel></rss>";
            },
            [](const QByteArray &data) { return Updater::parseAppcast(data).has_value(); }},
        {"listing-options-16MiB",
            [] {
                const QByteArray option = "option\tgpx\tsnlen\tLength of generated shortnames\tinteger\t\t1\t\t\n";
                return "file\trwrwrw\tgpx\tgpx\tGPX XML\tgpx\n"
                    + option.repeated((16 * 1024 * 1024 - 100) / option.size());
            },
            [](const QByteArray &data) { return !GPSBabelFormatList::fromListing(data).isEmpty(); }},
        {"listing-formats-16MiB",
            [] {
                QByteArray listing;
                for (int i = 0; listing.size() < 16 * 1024 * 1024 - 100; ++i)
                    listing += "file\trwrwrw\tf" + QByteArray::number(i) + "\tx\tA format\tx\n";
                return listing;
            },
            [](const QByteArray &data) { return !GPSBabelFormatList::fromListing(data).isEmpty(); }},
    };
    return all;
}

int runCase(const Case &c)
{
    const QByteArray input = c.input();
    QElapsedTimer timer;
    timer.start();
    const bool read = c.read(input);
    const qint64 ms = timer.elapsed();
    std::printf(
        "%-36s %10lld bytes  %-7s %6lld ms", c.name, qlonglong(input.size()), read ? "read" : "refused", qlonglong(ms));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--case") == 0) {
        for (const Case &c : cases()) {
            if (std::strcmp(c.name, argv[2]) == 0)
                return runCase(c);
        }
        return 2;
    }
    QStringList names;
    for (int i = 1; i < argc; ++i)
        names << QString::fromLocal8Bit(argv[i]);
    for (const Case &c : cases()) {
        if (!names.isEmpty() && !names.contains(QLatin1String(c.name)))
            continue;
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/proc/self/exe", argv[0], "--case", c.name, static_cast<char *>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        struct rusage usage
        {
        };
        ::wait4(child, &status, 0, &usage);
        std::printf("  peak %6ld MiB%s\n", usage.ru_maxrss / 1024,
            WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (failed)");
        std::fflush(stdout);
    }
    return 0;
}
