/*
 * Builds the table of formats a GPSBabel converter reports, and hands it out once per converter
 * path. ask() runs the converter with the list arguments and collects its standard output through
 * a ListingReader delegate. It then passes that text to fromListing(), which turns format lines
 * and option lines into Format entries keyed by ASCII-lower-cased name. installedFuture() starts
 * one concurrent ask() per converter path and caches the future under a mutex, so installed(),
 * installedIfReady() and whenInstalledReady() share one result. Every lookup passes the asked name
 * through nameKey(), so it matches the keys fromListing() stored.
 */
#include "engine/helpers/GPSBabelFormatList.h"

#include "engine/PQXShellWrapper.h"
#include "engine/PQXShellWrapperDelegate.h"
#include "engine/helpers/GPSBabelCommand.h"
#include "platform/SystemLog.h"

#include <QFutureWatcher>
#include <QMutex>
#include <QMutexLocker>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

namespace {

// The listing of GPSBabel 1.8 is about 150 KB; anything far larger is not a listing.
constexpr qint64 kMaximumListing = 16 * 1024 * 1024;
// Used only after a stop: it is added to the stop grace period while ask() waits a second time.
constexpr int kStartTimeoutMs = 5000;
// How long ask() waits for the converter to end before stopping it.
constexpr int kAnswerTimeoutMs = 10000;

const QSet<QByteArrayView> &formatTypes()
{
    // Only lines whose first field is one of these start a format. The views point at string
    // literals, which live for the whole program.
    static const QSet<QByteArrayView> types {"file", "serial", "internal"};
    return types;
}

// The kinds of a six-letter flag field "rwrwrw" (waypoints, tracks, routes), read or written.
unsigned kindsOf(QByteArrayView flags, qsizetype letterOffset, char letter)
{
    unsigned kinds = 0;
    const unsigned order[] = {GPSBabelFormatList::Waypoints, GPSBabelFormatList::Tracks, GPSBabelFormatList::Routes};
    for (int i = 0; i < 3; ++i) {
        // The letters checked are at letterOffset, letterOffset+2 and letterOffset+4; a field too
        // short for a position adds no kind for it. Example: "r-rw--" with offset 0 and 'r' gives
        // Waypoints|Tracks, and with offset 1 and 'w' gives Tracks.
        const qsizetype at = 2 * i + letterOffset;
        if (at < flags.size() && flags.at(at) == letter)
            kinds |= order[i];
    }
    return kinds;
}

// GPSBabel names its formats in ASCII: a name is a key with its ASCII letters in lower case, and a
// name holding anything else names no format. Unicode case mapping is left out on purpose: it does
// not round-trip ("\u0390" upper-cases to three characters) and maps other letters onto ASCII ones
// (the Kelvin sign lower-cases to "k").
bool isAsciiName(QByteArrayView name)
{
    for (const char c : name) {
        // Any byte with the high bit set, which is every byte of a non-ASCII UTF-8 character,
        // rejects the whole name.
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

QString nameKey(QStringView name)
{
    QString key = name.toString();
    for (QChar &c : key) {
        // Only A to Z shift to a to z, and every other character is kept as it is. So "GPX"
        // becomes "gpx", while a non-ASCII name stays non-ASCII and cannot match any key
        // fromListing() stored.
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return key;
}

struct InstalledLists
{
    // Guards the hash, since installedFuture() and installedIfReady() may run on different
    // threads.
    QMutex mutex;
    QHash<QString, QFuture<std::shared_ptr<const GPSBabelFormatList>>> byConverter;
};

InstalledLists &installedLists()
{
    static InstalledLists lists;
    return lists;
}

QFuture<std::shared_ptr<const GPSBabelFormatList>> installedFuture()
{
    const QString path = GPSBabelCommand::converterPath();
    InstalledLists &lists = installedLists();
    const QMutexLocker locker(&lists.mutex);
    // A path already asked for returns its cached future, including one whose ask() failed and
    // gave an empty list: it is not asked again in the run.
    auto found = lists.byConverter.constFind(path);
    if (found != lists.byConverter.constEnd())
        return *found;
    auto future = QtConcurrent::run(
        [path] { return std::make_shared<const GPSBabelFormatList>(GPSBabelFormatList::ask(path)); });
    // Inserted before the lock is released, so concurrent callers for the same path share one
    // query.
    lists.byConverter.insert(path, future);
    return future;
}

// Keeps the listing on standard output, up to its limit; error text is dropped.
class ListingReader : public PQXShellWrapperDelegate
{
public:
    QByteArray listing;
    bool tooLong = false;
    // Stays -1 until a finish is reported, which ask() treats as a failure like any nonzero
    // status.
    int status = -1;

    void processAppendOutputData(PQXShellWrapper * /*wrapper*/, const QByteArray &piece) override
    {
        // Once the total would pass the limit, the collected text is dropped and every later piece
        // is ignored. ask() then sees tooLong rather than a truncated listing.
        if (tooLong || listing.size() + piece.size() > kMaximumListing) {
            tooLong = true;
            listing.clear();
            return;
        }
        listing.append(piece);
    }
    void processAppendOutput(PQXShellWrapper * /*wrapper*/, const QString & /*piece*/) override { }
    void processAppendError(PQXShellWrapper * /*wrapper*/, const QString & /*piece*/) override { }
    void processStarted(PQXShellWrapper * /*wrapper*/) override { }
    void processFinishedWithTerminationStatus(PQXShellWrapper * /*wrapper*/, int endStatus) override
    {
        status = endStatus;
    }
};

} // namespace

GPSBabelFormatList GPSBabelFormatList::fromListing(QByteArrayView listing)
{
    GPSBabelFormatList list;
    Format *current = nullptr;
    QString currentName;
    // A last line without a newline is still parsed; rest then becomes empty and ends the loop.
    for (QByteArrayView rest = listing; !rest.isEmpty();) {
        const qsizetype end = rest.indexOf('\n');
        const QByteArrayView line = end < 0 ? rest : rest.first(end);
        rest = end < 0 ? QByteArrayView() : rest.sliced(end + 1);
        if (line.isEmpty() || line.at(0) == '\t')
            continue; // a format's documentation link, or a blank line
        QList<QByteArrayView> fields;
        for (QByteArrayView field = line;;) {
            const qsizetype tab = field.indexOf('\t');
            // Consecutive tabs give empty fields, so each field keeps its position.
            fields.append(tab < 0 ? field : field.first(tab));
            if (tab < 0)
                break;
            field = field.sliced(tab + 1);
        }
        if (fields.size() >= 3 && formatTypes().contains(fields.at(0)) && !fields.at(2).isEmpty()
            && isAsciiName(fields.at(2))) {
            currentName = nameKey(QString::fromLatin1(fields.at(2)));
            // operator[] makes the entry on first sight. A second line for the same name, a file
            // format and a device driver, reuses it, so its kinds are merged with |=. Example:
            // "file\trw----\tGPX\tgpx\tGPS XML" gives key "gpx", reading and writing Waypoints.
            current = &list.m_formats[currentName];
            current->reads |= kindsOf(fields.at(1), 0, 'r');
            current->writes |= kindsOf(fields.at(1), 1, 'w');
            // Extension and description come from the first line of the name that has five fields;
            // later lines keep them.
            if (current->extension.isEmpty() && fields.size() >= 5) {
                current->extension = QString::fromUtf8(fields.at(3)).toLower();
                current->description = QString::fromUtf8(fields.at(4));
            }
        } else if (fields.size() >= 3 && fields.at(0) == "option" && current
            && nameKey(QString::fromUtf8(fields.at(1))) == currentName && !fields.at(2).isEmpty()) {
            // An option is kept only when it follows its own format's line, its lowered format
            // name equalling currentName. Options before any format line, or naming another
            // format, are dropped.
            current->options.insert(QString::fromUtf8(fields.at(2)));
        }
    }
    return list;
}

bool GPSBabelFormatList::hasFormat(const QString &format) const
{
    return m_formats.contains(nameKey(format));
}

unsigned GPSBabelFormatList::readKinds(const QString &format) const
{
    // An unknown name gives 0, so canRead() is false for it.
    const auto found = m_formats.constFind(nameKey(format));
    return found == m_formats.constEnd() ? 0 : found->reads;
}

unsigned GPSBabelFormatList::writtenKinds(const QString &format) const
{
    const auto found = m_formats.constFind(nameKey(format));
    return found == m_formats.constEnd() ? 0 : found->writes;
}

bool GPSBabelFormatList::takesOption(const QString &format, const QString &option) const
{
    const auto found = m_formats.constFind(nameKey(format));
    // Option names match exactly, case included.
    return found != m_formats.constEnd() && found->options.contains(option);
}

QStringList GPSBabelFormatList::readableFormats() const
{
    QStringList names;
    for (auto it = m_formats.constBegin(); it != m_formats.constEnd(); ++it) {
        if (it->reads)
            names.append(it.key());
    }
    // Hash order is arbitrary; sorting gives an alphabetical list.
    names.sort();
    return names;
}

QStringList GPSBabelFormatList::readableFormatsWithExtension(const QString &extension) const
{
    QStringList names;
    for (auto it = m_formats.constBegin(); it != m_formats.constEnd(); ++it) {
        // An empty argument matches nothing, not even formats that list no extension. Only the
        // argument is lowered, since fromListing() stored the extensions lowered.
        if (it->reads && !extension.isEmpty() && it->extension == extension.toLower())
            names.append(it.key());
    }
    names.sort();
    return names;
}

QString GPSBabelFormatList::description(const QString &format) const
{
    const auto found = m_formats.constFind(format.toLower());
    return found == m_formats.constEnd() ? QString() : found->description;
}

// Runs synchronously on the calling thread. Every failure logs and returns an empty list, which
// callers treat as knowing nothing.
GPSBabelFormatList GPSBabelFormatList::ask(const QString &converterPath)
{
    ListingReader reader;
    const auto wrapper = PQXShellWrapper::create(
        std::nullopt, std::nullopt, QStringList {converterPath} + GPSBabelCommand::formatListArguments());
    wrapper->setDelegate(&reader);
    wrapper->setBinaryOutput(true);
    if (const auto failure = wrapper->startProcess()) {
        SystemLog::log(QStringLiteral("GPSBabel's format list could not be asked for: %1").arg(failure->reason));
        return {};
    }
    // Closing input lets a converter that reads standard input see its end instead of waiting.
    wrapper->closeInput();
    if (!wrapper->waitForEnd(kAnswerTimeoutMs)) {
        wrapper->stopProcess();
        // The delegate is detached if the process has still not ended, because reader is a local
        // that dies when ask() returns.
        if (!wrapper->waitForEnd(PQXShellWrapper::kStopGraceMs + kStartTimeoutMs))
            wrapper->setDelegate(nullptr);
        SystemLog::log(QStringLiteral("GPSBabel did not answer for its format list; not used"));
        return {};
    }
    if (reader.tooLong) {
        SystemLog::log(QStringLiteral("GPSBabel's format list is too long; not used"));
        return {};
    }
    if (reader.status != 0) {
        SystemLog::log(QStringLiteral("GPSBabel could not list its formats (status %1); not used").arg(reader.status));
        return {};
    }
    GPSBabelFormatList list = fromListing(reader.listing);
    if (list.isEmpty())
        SystemLog::log(QStringLiteral("GPSBabel listed no formats"));
    return list;
}

const GPSBabelFormatList &GPSBabelFormatList::installed()
{
    // Blocks until the worker's ask() returns when the query is still running.
    const auto future = installedFuture();
    // The list lives in the future's result, which the cache keeps for the run.
    return *future.result();
}

const GPSBabelFormatList *GPSBabelFormatList::installedIfReady()
{
    const QString path = GPSBabelCommand::converterPath();
    InstalledLists &lists = installedLists();
    const QMutexLocker locker(&lists.mutex);
    const auto found = lists.byConverter.constFind(path);
    // A path never asked for gives null as well: this never starts the query.
    if (found == lists.byConverter.constEnd() || !found->isFinished())
        return nullptr;
    // The pointer stays valid because the cached future holds the shared_ptr for the run.
    return found->result().get();
}

void GPSBabelFormatList::whenInstalledReady(QObject *context, std::function<void()> ready)
{
    if (!context)
        return;
    // Parented to context, so the watcher and its connection go away with context and ready is
    // then never called.
    auto *watcher = new QFutureWatcher<std::shared_ptr<const GPSBabelFormatList>>(context);
    // Connected before setFuture(), so the finished signal is caught even for a future that has
    // already finished.
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, ready = std::move(ready)] {
        watcher->deleteLater();
        ready();
    });
    watcher->setFuture(installedFuture());
}
