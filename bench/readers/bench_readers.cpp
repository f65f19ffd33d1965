// Times the readers of outside data on the worst inputs that can be built within their limits, each
// case in a process of its own: prints the case, its input's size, whether it was read, the time
// taken and the process's peak memory. A reader slower than linear in its input shows as seconds.
// The start-* cases start the staged application (a settings file at the limits, or none) and add
// its own peak memory and processor time.
//
//   bench_readers            every case
//   bench_readers NAME...    the cases named

#include "formats/QstarzRecord.h"
#include "support/SharedBinaryPlist.h"

#include "engine/GPSHelperDelegate.h"
#include "engine/GPSRunSettings.h"
#include "engine/formats/GPSQStarzReaderOperation.h"
#include "engine/formats/MVTGPXWriter.h"
#include "engine/formats/TrackFileFormat.h"
#include "engine/helpers/GPSBabelFormatList.h"
#include "engine/helpers/GPSWiFiHelper.h"
#include "platform/NetService.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PropertyList.h"
#include "platform/Updater.h"
#include "platform/UserDefaults.h"
#include "platform/VolumeMonitor.h"
#include "platform/XmlEntityGuard.h"
#include "presets/GPSPresetManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// One benchmark case: the name used to select it on the command line and printed on its result
// line, a builder for its input, and the reader timed on that input.
struct Case
{
    const char *name;
    // Builds the input in memory; for cases whose reader takes a file, it also writes the file and
    // returns the bytes written, so the size printed is the file's.
    std::function<QByteArray()> input;
    // Returns whether the reader accepted the input; a refusal is printed as "refused" and is not
    // a failure of the case.
    std::function<bool(const QByteArray &)> read;
};

bool readPlist(const QByteArray &data)
{
    // Only whether parsing produced a value counts; the parsed value itself is dropped.
    return PropertyList::fromData(data).has_value();
}

QByteArray xmlArray(const QByteArray &element, qsizetype count)
{
    // Wraps count copies of element in one top-level array, so the element count scales the input
    // while the envelope stays fixed.
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>" + element.repeated(count) + "</array></plist>";
}

QByteArray storeHead()
{
    // Only the opening of the store document; each caller appends its objects and the closing tag
    // itself.
    return "<?xml version=\"1.0\"?><objectstore format=\"1\" modelVersion=\"7.0\">";
}

bool readStore(const QByteArray &data)
{
    // The objects and error are only outputs the call needs; the result is the call's own success
    // flag, read against the preset model.
    QList<PersistentStoreCoordinator::StoredObject> objects;
    PlatformError error;
    return PersistentStoreCoordinator(GPSPresetManager::presetModel()).deserialize(data, &objects, &error);
}

// The folder for the files of the cases that read files, one per process.
QString scratch(const QString &name)
{
    // The process id in the folder name keeps the per-case child processes from sharing files, and
    // mkpath runs on every call so any path handed out has an existing folder.
    const QString folder = QDir::temp().filePath(QStringLiteral("bench_readers-%1").arg(::getpid()));
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name;
}

// Writes the input to the file the case reads and returns it.
QByteArray saved(const QString &name, const QByteArray &data)
{
    QFile file(scratch(name));
    // A failed or short write is only reported; the case still runs, and its reader then meets a
    // missing or truncated file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
    return data;
}

void removeScratch()
{
    // Any name works here; it only serves to recover the per-process folder, which is then removed
    // with everything in it.
    QDir(QFileInfo(scratch(QStringLiteral("x"))).path()).removeRecursively();
}

bool readMountTable(const QByteArray &)
{
    // The monitor is a shared instance, so the path set here stays in effect for its later calls
    // in this process.
    VolumeMonitor &monitor = VolumeMonitor::shared();
    monitor.setMountInfoPath(scratch(QStringLiteral("mountinfo")));
    // Accepted means the table came back non-empty; the following call to mountedVolumeURLs is
    // timed with the read, but its result is ignored.
    const bool read = !monitor.readMountTable().isEmpty();
    monitor.mountedVolumeURLs();
    return read;
}

// The body check of a Wi-Fi download, in the pieces the reply hands over.
bool checkWiFiBody(const QByteArray &data, qsizetype pieceSize)
{
    QList<QByteArray> pieces;
    // Cuts the data into pieceSize slices without copying, the last one shorter when the size is
    // not a multiple; empty data yields no pieces.
    for (qsizetype at = 0; at < data.size(); at += pieceSize)
        pieces << QByteArray::fromRawData(data.constData() + at, std::min(pieceSize, data.size() - at));
    return GPSWiFiHelper::isUtf8Text(pieces);
}

// A Wi-Fi download of the whole answer (head, blank line, body) from a server on the loopback
// interface, with the download limit of the test suite (32 MiB): whether the log was saved.
bool downloadOverWiFi(const QByteArray &answer)
{
    // Registers the limit only as a default, so an explicitly stored value for the same key would
    // still take precedence.
    UserDefaults::standard().registerDefaults({{GPSWiFiHelper::kMaximumDownloadSizeKey, qlonglong(32) << 20}});
    QTcpServer server;
    // Listening on port 0 of the loopback address lets the system pick a free port, which is then
    // read back through serverPort.
    if (!server.listen(QHostAddress::LocalHost))
        return false;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            auto request = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, request, &answer] {
                // Checked before appending: the answer is written only on the read that first
                // completes the request head, and any later reads on that socket are ignored.
                const bool answered = request->contains("\r\n\r\n");
                request->append(socket->readAll());
                if (answered || !request->contains("\r\n\r\n"))
                    return;
                socket->write(answer);
                // Closing after the answer marks the end of the body for answers that carry no
                // Content-Length.
                socket->disconnectFromHost();
            });
        }
    });
    // The service's address is handed over as the raw bytes of an IPv4 socket address with the
    // port in network byte order.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.serverPort());
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    auto service = std::make_shared<NetService>(
        QStringLiteral("Bench logger"), QStringLiteral("_pellagrin._tcp."), QStringLiteral("local."));
    service->setAddresses({QByteArray(reinterpret_cast<const char *>(&address), sizeof address)});

    // Both the download and the failure callbacks end the wait, so the event loop returns
    // whichever way the helper finishes; progress reports are ignored.
    struct Delegate : GPSHelperDelegate
    {
        QEventLoop loop;
        std::optional<QString> downloaded;
        void gpsHelperProgress(GPSHelper *, double) override { }
        void gpsHelperDidDownload(GPSHelper *, const QString &path) override
        {
            downloaded = path;
            loop.quit();
        }
        void gpsHelperDidFail(GPSHelper *, const std::optional<QString> &) override { loop.quit(); }
    } delegate;
    GPSWiFiHelper helper;
    helper.setDelegate(&delegate);
    // When the helper refuses to start, no callback will arrive, so the function returns before
    // entering the loop.
    if (!helper.processProtocol(QStringLiteral("pellagrin"), std::nullopt,
            {{GPSRunSettingsWifiServiceKey, QVariant::fromValue(service)}, {GPSRunSettingsDeviceKey, 2}}))
        return false;
    delegate.loop.exec();
    // The saved log is deleted so repeated runs do not pile up downloads; only whether a path was
    // reported is returned.
    if (delegate.downloaded)
        QFile::remove(*delegate.downloaded);
    return delegate.downloaded.has_value();
}

QByteArray okHead(qint64 length = -1)
{
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/gpx+xml\r\nConnection: close\r\n";
    // With no length given, the body ends when the server closes the connection.
    if (length >= 0)
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    return head + "\r\n";
}

QByteArray fourByteCharacters(qsizetype size)
{
    // Rounds size down to a whole number of the four-byte unit, for example 33554420 bytes gives
    // 8388605 units of exactly 33554420 bytes.
    return QByteArray("\xf4\x8f\xbf\xbf").repeated(size / 4);
}

bool readQstarzFiles(const QStringList &logs)
{
    const QString out = scratch(QStringLiteral("out.gpx"));
    // The GPX writer's output goes to the scratch folder; main is called directly, so the whole
    // read runs on this thread within the timing.
    GPSQStarzReaderOperation operation(
        logs, std::make_unique<MVTGPXWriter>(out, QStringLiteral("bench"), QStringLiteral("https://example.org")));
    operation.main();
    // Accepted means that the output file exists once the operation returns.
    return QFileInfo::exists(out);
}

bool readQstarz(const QByteArray &)
{
    return readQstarzFiles({scratch(QStringLiteral("log.bin"))});
}

// The number of log files written and read by the many-files case.
constexpr int kQstarzFiles = 4000;

// Writes the input as each of kQstarzFiles logs.
QByteArray savedAsManyLogs(const QByteArray &data)
{
    // Every file has the same content; the case's printed size is that of one file.
    for (int i = 0; i < kQstarzFiles; ++i)
        saved(QStringLiteral("LOG%1.BIN").arg(i), data);
    return data;
}

bool readManyQstarzLogs(const QByteArray &)
{
    QStringList logs;
    for (int i = 0; i < kQstarzFiles; ++i)
        logs << scratch(QStringLiteral("LOG%1.BIN").arg(i));
    return readQstarzFiles(logs);
}

QByteArray qstarzRecord(uint8_t reason)
{
    QstarzRecord r;
    r.reason = reason;
    return r.bytes();
}

bool detectFormat(const QByteArray &)
{
    for (const char *extension : {"bin", "csv", "log", "nmea", "txt"}) {
        // Each extension is a hard link to the single input file "detect", so the big input is
        // written once yet probed under five names.
        const QString path = scratch(QStringLiteral("detect.") + QLatin1String(extension));
        // The old link is removed first because link fails when the target path already exists.
        QFile::remove(path);
        ::link(QFile::encodeName(scratch(QStringLiteral("detect"))).constData(), QFile::encodeName(path).constData());
        TrackFileFormat::formatFromFile(path);
    }
    // Always true: these cases measure only the detection time, not its result.
    return true;
}

// Figures a case adds to its line (the application's own, for the start cases).
QByteArray &extraFigures()
{
    // Empty unless a start case filled it; each case runs in its own process, so figures never
    // carry over to another case's line.
    static QByteArray figures;
    return figures;
}

// A settings dictionary {"k": [count references to one object]}, references one byte each (at most
// 255 objects): a file of about count bytes that unfolds into count + 2 values.
QByteArray settingsOfReferences(quint32 count, const QByteArray &object)
{
    QByteArray data("bplist00");
    QList<quint64> offsets;
    const auto bigEndian = [&data](quint64 value, int size) {
        for (int i = size - 1; i >= 0; --i)
            data.append(char((value >> (8 * i)) & 0xFF));
    };
    // Each object's start is recorded for the offset table written after the last object.
    offsets << quint64(data.size());
    data.append("\xD1\x01\x02", 3);
    offsets << quint64(data.size());
    data.append("\x51k", 2);
    offsets << quint64(data.size());
    // The array's count follows as a four-byte big-endian integer, then count one-byte references,
    // all 3, the index of the fourth recorded object, which is the object passed in.
    data.append(char(0xAF));
    data.append(char(0x12));
    bigEndian(count, 4);
    data.append(QByteArray(qsizetype(count), '\x03'));
    offsets << quint64(data.size());
    data.append(object);
    // The offset table begins here; its position goes into the last field of the trailer.
    const quint64 table = quint64(data.size());
    for (quint64 offset : std::as_const(offsets))
        bigEndian(offset, 4);
    // Trailer: six padding bytes, the two sizes, then the object count, the top object's index and
    // the table's offset, each eight bytes big-endian.
    data.append(QByteArray(6, '\0'));
    data.append(char(4)); // offset size
    data.append(char(1)); // reference size
    bigEndian(quint64(offsets.size()), 8);
    bigEndian(0, 8); // top object
    bigEndian(table, 8);
    return data;
}

QByteArray settingsXml(const QByteArray &element, qsizetype count)
{
    // Like xmlArray, but with the array as the value of key "k" in a dictionary, the shape the
    // start cases' settings take.
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><array>" + element.repeated(count)
        + "</array></dict></plist>";
}

// Starts the staged application with the settings file given (none when empty) in a home of its own,
// offscreen, until its window is up (the settings file holds "daysUsed", written after the window is
// shown); then ends it. The time is the case's; the application's peak memory and processor time are
// added to its line. Read: the window came up within two minutes.
bool startApplication(const QByteArray &settings)
{
    const QString home = scratch(QStringLiteral("home"));
    // The settings path is derived from XDG_CONFIG_HOME as set below for the child.
    const QString config = home + QStringLiteral("/config/Trelvane");
    QDir().mkpath(config);
    const QString settingsPath = config + QStringLiteral("/Trelvane.plist");
    // For the plain start no file is written, so the one polled for below only appears when the
    // application writes its own.
    if (!settings.isEmpty())
        saved(QStringLiteral("home/config/Trelvane/Trelvane.plist"), settings);
    // The bundle path can be overridden through TRELVANE_BUNDLE, otherwise it is taken relative to
    // this program's folder.
    const QByteArray program
        = QFile::encodeName(qEnvironmentVariable("TRELVANE_BUNDLE",
                                QCoreApplication::applicationDirPath() + QStringLiteral("/../../Trelvane"))
            + QStringLiteral("/bin/trelvane"));
    QList<QByteArray> environment;
    for (const QString &variable : QProcess::systemEnvironment()) {
        const QByteArray entry = variable.toLocal8Bit();
        // Home and XDG folder variables and the platform choice are dropped from the inherited
        // environment and replaced below, so the application sees only the private home and runs
        // offscreen.
        if (!entry.startsWith("HOME=") && !entry.startsWith("XDG_CONFIG_HOME=") && !entry.startsWith("XDG_DATA_HOME=")
            && !entry.startsWith("XDG_CACHE_HOME=") && !entry.startsWith("QT_QPA_PLATFORM="))
            environment << entry;
    }
    const QByteArray base = QFile::encodeName(home);
    environment << "HOME=" + base << "XDG_CONFIG_HOME=" + base + "/config"
                << "XDG_DATA_HOME=" + base + "/data"
                << "XDG_CACHE_HOME=" + base + "/cache"
                << "QT_QPA_PLATFORM=offscreen";
    // The pointers point into the QByteArrays of environment, which must stay alive and unchanged
    // until execve has copied them.
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    // In the child: if execve returns, it failed, and _exit with 127 ends the copy without running
    // this process's exit handlers.
    if (child == 0) {
        char *argv[] = {const_cast<char *>(program.constData()), nullptr};
        ::execve(program.constData(), argv, envp.data());
        ::_exit(127);
    }
    QElapsedTimer waited;
    waited.start();
    bool up = false;
    // Polls every 20 ms for at most 120000 ms, the two minutes of the function's comment.
    while (!up && waited.elapsed() < 120000) {
        QFile file(settingsPath);
        up = file.open(QIODevice::ReadOnly) && file.readAll().contains("<key>daysUsed</key>");
        if (!up)
            ::usleep(20000);
        int status = 0;
        // A child that has already exited, crashed or failed to start counts as not read; waitpid
        // has reaped it, so it is not waited for again.
        if (::waitpid(child, &status, WNOHANG) == child)
            return false;
    }
    ::kill(child, SIGTERM);
    int status = 0;
    // wait4 both reaps the child after SIGTERM and fills in the resources it used.
    struct rusage usage
    {
    };
    ::wait4(child, &status, 0, &usage);
    // User and system time in milliseconds: for example 1 s 500000 us of user and 0 s 700000 us of
    // system time give 1000 + 1200 = 2200 ms.
    const qint64 cpu = (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    // On Linux ru_maxrss is in kibibytes, so dividing by 1024 gives MiB.
    extraFigures() = "  application: peak " + QByteArray::number(usage.ru_maxrss / 1024) + " MiB, processor "
        + QByteArray::number(cpu) + " ms";
    return up;
}

const QList<Case> &cases()
{
    // The plist file size limit, captured by the XML cases that fill one string or one nesting up
    // to it.
    const qint64 limit = PropertyList::kMaxFileSize;
    // Built once on first call; the input builders run only when runCase calls them, so a process
    // builds just its own case's input.
    static const QList<Case> all {
        {"plist-binary-refs-at-values-limit",
            [] { return binaryReferencesToOneInteger(quint32(PropertyList::kMaxValues - 6)); }, readPlist},
        {"plist-binary-1048570-refs", [] { return binaryReferencesToOneInteger(1048570); }, readPlist},
        {"plist-binary-table-at-values-limit", [] { return binaryObjectTable(quint64(PropertyList::kMaxValues)); },
            readPlist},
        {"plist-binary-table-60M", [] { return binaryObjectTable(60000000); }, readPlist},
        {"plist-binary-unfolding-at-bytes-limit",
            [] { return sharedBinaryPlist(4, 4, int(PropertyList::kMaxBinaryBytes / 256) - 16); }, readPlist},
        {"plist-binary-strings-at-both-limits",
            [] { return sharedBinaryPlist(7, 4, int(PropertyList::kMaxBinaryBytes / 16384) - 1); }, readPlist},
        {"plist-xml-values-limit", [] { return xmlArray("<true/>", PropertyList::kMaxValues - 1); }, readPlist},
        {"plist-xml-integers-limit",
            [] { return xmlArray("<integer>-9223372036854775808</integer>", PropertyList::kMaxValues - 1); },
            readPlist},
        {"plist-xml-reals-limit",
            [] { return xmlArray("<real>-1.7976931348623157e+308</real>", PropertyList::kMaxValues - 1); }, readPlist},
        {"plist-xml-dates-limit",
            [] { return xmlArray("<date>2101-01-01T00:00:00Z</date>", PropertyList::kMaxValues - 1); }, readPlist},
        {"plist-xml-string-at-size-limit",
            [limit] { return xmlArray("<string>" + QByteArray(limit - 100, 'x') + "</string>", 1); }, readPlist},
        {"plist-xml-controls-at-size-limit",
            [limit] { return xmlArray("<string>" + QByteArray(limit - 100, '\x01') + "</string>", 1); }, readPlist},
        {"plist-xml-crlf-at-size-limit",
            [limit] { return xmlArray("<string>" + QByteArray("\r\n").repeated(limit / 2 - 50) + "</string>", 1); },
            readPlist},
        {"plist-xml-nested-at-size-limit",
            [limit] {
                // Each level adds 15 bytes, 7 for the opening and 8 for the closing tag, so the
                // depth fills the limit less 100 bytes.
                const qsizetype depth = (limit - 100) / 15;
                return "<plist>" + QByteArray("<array>").repeated(depth) + QByteArray("</array>").repeated(depth)
                    + "</plist>";
            },
            readPlist},
        {"plist-xml-comments-at-size-limit",
            [limit] {
                // Each empty comment is 7 bytes, so (limit - 100) / 7 of them fill the file up to
                // about 100 bytes short of the limit.
                return "<?xml version=\"1.0\"?>" + QByteArray("<!---->").repeated((limit - 100) / 7) + "<plist/>";
            },
            readPlist},
        // The application's start, plain and with a settings file at the limits (1 MiB, the values
        // limit): the window is to come up within 3 times the time of a plain start, in at most twice
        // its memory.
        {"start-plain", [] { return QByteArray(); }, startApplication},
        {"start-settings-binary-refs-at-values-limit",
            [] { return settingsOfReferences(quint32(PropertyList::kMaxValues - 3), "\x09"); }, startApplication},
        {"start-settings-xml-values-limit", [] { return settingsXml("<true/>", PropertyList::kMaxValues - 3); },
            startApplication},
        // As many strings as fit the size limit once written back (with the writer's indents).
        {"start-settings-xml-strings-near-1MiB",
            [] {
                // Each element is 25 bytes; the 4 added to the divisor allow for the writer's
                // indent and line end per element.
                const QByteArray element = "<string>" + QByteArray(8, 'x') + "</string>";
                return settingsXml(element, (UserDefaults::kMaxFileSize - 200) / (element.size() + 4));
            },
            startApplication},
        {"store-ebcdic-entities",
            [] {
                // One parameter entity holding a 4000-character comment, referenced 500000 times,
                // which would come to about two billion characters if every reference were
                // expanded.
                const QString parameter = QStringLiteral("<!DOCTYPE objectstore [<!ENTITY % p \"<!--")
                    + QString(4000, u'x') + QStringLiteral("-->\"> ") + QStringLiteral("%p;").repeated(500000)
                    + QStringLiteral("]>");
                // The whole document after the declaration is encoded in IBM037, so the entity
                // declarations appear in the raw bytes only in that encoding.
                return "<?xml version=\"1.0\" encoding=\"EBCDIC-CP-NL\"?>"
                    + QByteArray(QStringEncoder("IBM037").encode(parameter + QStringLiteral("<objectstore/>")));
            },
            readStore},
        {"store-objects-64MiB",
            [] {
                // Identical objects repeated to fill the store size limit less 200 bytes.
                QByteArray object = "<object entity=\"GPSPreset\" id=\"1\"><string key=\"name\">A</string></object>";
                return storeHead()
                    + object.repeated((PersistentStoreCoordinator::kMaximumFileSize - 200) / object.size())
                    + "</objectstore>";
            },
            readStore},
        {"store-nested-64MiB",
            [] {
                // A level costs 21 bytes, 14 opening and 7 closing; dividing by 22 keeps the
                // nesting, with its head and tail, under the store size limit.
                const qsizetype depth = (PersistentStoreCoordinator::kMaximumFileSize - 300) / 22;
                return storeHead() + "<object entity=\"GPSPreset\" id=\"1\"><dict key=\"settings\">"
                    + QByteArray("<dict key=\"k\">").repeated(depth) + QByteArray("</dict>").repeated(depth)
                    + "</dict></object></objectstore>";
            },
            readStore},
        {"feed-items-4MiB",
            [] {
                // Identical items repeated to fill the feed size limit less 200 bytes.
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
                // One format line followed by about 16 MiB of options for that one format.
                const QByteArray option = "option\tgpx\tsnlen\tLength of generated shortnames\tinteger\t\t1\t\t\n";
                return "file\trwrwrw\tgpx\tgpx\tGPX XML\tgpx\n"
                    + option.repeated((16 * 1024 * 1024 - 100) / option.size());
            },
            [](const QByteArray &data) { return !GPSBabelFormatList::fromListing(data).isEmpty(); }},
        {"listing-formats-16MiB",
            [] {
                QByteArray listing;
                // Distinct format names f0, f1, and so on; the check runs before each append, so
                // the listing may pass 16 MiB - 100 by at most one line.
                for (int i = 0; listing.size() < 16 * 1024 * 1024 - 100; ++i)
                    listing += "file\trwrwrw\tf" + QByteArray::number(i) + "\tx\tA format\tx\n";
                return listing;
            },
            [](const QByteArray &data) { return !GPSBabelFormatList::fromListing(data).isEmpty(); }},
        {"mounts-100000-cards",
            [] {
                // 100000 mount lines, each with its own id, mount point and device.
                QByteArray table;
                for (int i = 0; i < 100000; ++i)
                    table += QByteArray::number(i + 1) + " 1 8:1 / /media/card" + QByteArray::number(i)
                        + " rw shared:1 - vfat /dev/sd" + QByteArray::number(i) + " rw\n";
                return saved(QStringLiteral("mountinfo"), table);
            },
            readMountTable},
        {"mounts-escapes-16MiB",
            [] {
                // A single mount point made of four-byte escapes that fill the table limit less
                // 100 bytes.
                return saved(QStringLiteral("mountinfo"),
                    "1 1 8:1 / /media/"
                        + QByteArray("\\040").repeated((VolumeMonitor::kMaximumMountTableSize - 100) / 4)
                        + " rw - ext4 /dev/sda1 rw");
            },
            readMountTable},
        {"mounts-blanks-16MiB",
            [] { return saved(QStringLiteral("mountinfo"), QByteArray(VolumeMonitor::kMaximumMountTableSize, ' ')); },
            readMountTable},
        {"mounts-line-ends-16MiB",
            [] { return saved(QStringLiteral("mountinfo"), QByteArray(VolumeMonitor::kMaximumMountTableSize, '\n')); },
            readMountTable},
        {"mounts-nul-bytes-16MiB",
            [] { return saved(QStringLiteral("mountinfo"), QByteArray(VolumeMonitor::kMaximumMountTableSize, '\0')); },
            readMountTable},
        {"mounts-separators-16MiB",
            [] {
                // One line whose tail repeats the optional-field separator about limit / 2 times.
                return saved(QStringLiteral("mountinfo"),
                    "1 1 8:1 / /media/a rw"
                        + QByteArray(" -").repeated(VolumeMonitor::kMaximumMountTableSize / 2 - 20));
            },
            readMountTable},
        {"mounts-tiny-16MiB",
            [] {
                // Each line is 20 bytes, so the table holds limit / 20 of the shortest lines given
                // here.
                const QByteArray tiny = "7 1 8:1 / /m rw - x\n";
                return saved(
                    QStringLiteral("mountinfo"), tiny.repeated(VolumeMonitor::kMaximumMountTableSize / tiny.size()));
            },
            readMountTable},
        {"mounts-past-limit-64MiB",
            [] {
                // A table of 64 MiB of ordinary lines, larger than the mount table limit that the
                // 16MiB cases are sized to.
                const QByteArray line = "7 1 8:1 / /media/card rw - vfat /dev/sdb1 rw\n";
                return saved(QStringLiteral("mountinfo"), line.repeated((qsizetype(64) << 20) / line.size()));
            },
            readMountTable},
        {"wifi-4-byte-chars-512MiB-1MiB-pieces",
            [] { return QByteArray("\xf4\x8f\xbf\xbf").repeated(GPSWiFiHelper::kDefaultMaximumDownloadSize / 4); },
            [](const QByteArray &data) { return checkWiFiBody(data, GPSWiFiHelper::kReadBufferSize); }},
        {"wifi-4-byte-chars-1MiB-1-byte-pieces", [] { return QByteArray("\xf4\x8f\xbf\xbf").repeated(1 << 18); },
            [](const QByteArray &data) { return checkWiFiBody(data, 1); }},
        {"wifi-download-4-byte-chars-32MiB",
            [] { return okHead() + "<gpx>" + fourByteCharacters((qsizetype(32) << 20) - 12) + "</gpx>"; },
            downloadOverWiFi},
        {"wifi-download-bad-last-byte-32MiB",
            [] { return okHead() + "<gpx>" + fourByteCharacters((qsizetype(32) << 20) - 16) + "\xff</gpx>"; },
            downloadOverWiFi},
        {"wifi-download-nul-bytes-32MiB",
            [] { return okHead(qint64(32) << 20) + QByteArray(qsizetype(32) << 20, '\0'); }, downloadOverWiFi},
        {"wifi-download-past-limit-32MiB", [] { return okHead() + QByteArray((qsizetype(32) << 20) + 1, 'x'); },
            downloadOverWiFi},
        {"wifi-download-50000-one-byte-chunks",
            [] {
                // The body, 5 + 49989 + 6 = 50000 bytes, is sent one byte per chunk, and the
                // zero-size chunk ends it.
                QByteArray chunks;
                for (const char c : "<gpx>" + QByteArray(50000 - 11, 'x') + "</gpx>")
                    chunks += "1\r\n" + QByteArray(1, c) + "\r\n";
                return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks
                    + "0\r\n\r\n";
            },
            downloadOverWiFi},
        {"qstarz-track-points-256MiB",
            [] { return saved(QStringLiteral("log.bin"), qstarzRecord('T').repeated((256 << 20) / 64)); }, readQstarz},
        {"qstarz-skipped-256MiB",
            [] { return saved(QStringLiteral("log.bin"), qstarzRecord('A').repeated((256 << 20) / 64)); }, readQstarz},
        {"qstarz-bad-last-256MiB",
            [] {
                // 4194304 records of the 64 bytes the division assumes; the last one is
                // overwritten with one whose reason is 0xFF.
                QByteArray log = qstarzRecord('T').repeated((256 << 20) / 64);
                log.replace(log.size() - 64, 64, qstarzRecord(0xFF));
                return saved(QStringLiteral("log.bin"), log);
            },
            readQstarz},
        {"qstarz-waypoints-256MiB",
            [] {
                return saved(
                    QStringLiteral("log.bin"), qstarzRecord(GPSQstarzRecord::kReasonButton).repeated((256 << 20) / 64));
            },
            readQstarz},
        {"qstarz-varied-256MiB", [] { return saved(QStringLiteral("log.bin"), generatedQstarzLog((256 << 20) / 64)); },
            readQstarz},
        {"qstarz-partial-last-256MiB",
            [] { return saved(QStringLiteral("log.bin"), qstarzRecord('T').repeated((256 << 20) / 64) + "x"); },
            readQstarz},
        {"qstarz-nul-bytes-256MiB", [] { return saved(QStringLiteral("log.bin"), QByteArray(256 << 20, '\0')); },
            readQstarz},
        {"qstarz-4000-files-of-one-record", [] { return savedAsManyLogs(qstarzRecord('T')); }, readManyQstarzLogs},
        {"detect-line-ends-64MiB", [] { return saved(QStringLiteral("detect"), QByteArray(64 << 20, '\n')); },
            detectFormat},
        {"detect-0xff-64MiB", [] { return saved(QStringLiteral("detect"), QByteArray(64 << 20, '\xff')); },
            detectFormat},
        {"detect-iblue-long-line-64MiB",
            [] {
                return saved(QStringLiteral("detect"),
                    "INDEX,RCR,DATE,TIME,VALID,LATITUDE,N/S,LONGITUDE,E/W,HEIGHT,SPEED\n" + QByteArray(64 << 20, '/'));
            },
            detectFormat},
    };
    return all;
}

int runCase(const Case &c)
{
    // The input is built before the timer starts, so only the read is timed.
    const QByteArray input = c.input();
    QElapsedTimer timer;
    timer.start();
    const bool read = c.read(input);
    const qint64 ms = timer.elapsed();
    // No line end here: the parent appends this process's peak memory and the newline to the same
    // line, which is why the output is flushed at once.
    std::printf("%-36s %10lld bytes  %-7s %6lld ms%s", c.name, qlonglong(input.size()), read ? "read" : "refused",
        qlonglong(ms), extraFigures().constData());
    std::fflush(stdout);
    // The status is always 0, so a refused input still counts as a completed case.
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Child mode, started by the loop below with one case name.
    if (argc == 3 && std::strcmp(argv[1], "--case") == 0) {
        for (const Case &c : cases()) {
            if (std::strcmp(c.name, argv[2]) == 0) {
                const int status = runCase(c);
                // Per-process scratch files are removed only after the case has run; an unknown
                // name exits with 2 instead.
                removeScratch();
                return status;
            }
        }
        // An unknown case name; the parent then marks the line as failed.
        return 2;
    }
    QStringList names;
    for (int i = 1; i < argc; ++i)
        names << QString::fromLocal8Bit(argv[i]);
    for (const Case &c : cases()) {
        // With no names given every case runs; otherwise only those listed, in the list's own
        // order.
        if (!names.isEmpty() && !names.contains(QLatin1String(c.name)))
            continue;
        // Each case runs in a fresh process of this program, so its peak memory is its own and
        // unaffected by earlier cases.
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/proc/self/exe", argv[0], "--case", c.name, static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // The peak memory printed is the child's, reported by wait4 in kibibytes and divided to
        // MiB.
        int status = 0;
        struct rusage usage
        {
        };
        ::wait4(child, &status, 0, &usage);
        // A child ended by a signal or with a non-zero status is marked as failed.
        std::printf("  peak %6ld MiB%s\n", usage.ru_maxrss / 1024,
            WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (failed)");
        std::fflush(stdout);
    }
    return 0;
}
