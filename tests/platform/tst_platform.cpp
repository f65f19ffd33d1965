// The platform layer's small pieces: property lists, message formats, the bundle, notifications,
// the system log's mirror file.

#include "platform/AppBundle.h"
#include "platform/FileReplacer.h"
#include "platform/FileStaging.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "platform/StringFormat.h"
#include "platform/SystemLog.h"
#include "platform/Updater.h"
#include "platform/VolumeMonitor.h"
#include "platform/XmlEntityGuard.h"
#include "support/FifoRelease.h"
#include "support/OtherUser.h"
#include "support/PropertyListValues.h"
#include "support/SharedBinaryPlist.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringEncoder>

#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using PropertyListValues::holdsDateXmlCannot;
using PropertyListValues::sameValue;

// A binary property list of arrays by hand: objects[i] lists the objects array i refers to.
QByteArray binaryArrays(const QList<QList<quint32>> &objects)
{
    // Builds the binary list byte by byte: the "bplist00" header, then one array object per entry,
    // then the offset table, then the 32-byte trailer that tells a reader where everything is.
    QByteArray data("bplist00");
    QList<quint32> offsets;
    // Writes the low `size` bytes of value, most significant first. For example, value 0x0102 with
    // size 4 appends 00 00 01 02.
    const auto bigEndian = [](QByteArray *out, quint64 value, int size) {
        for (int i = size - 1; i >= 0; --i)
            out->append(char((value >> (8 * i)) & 0xFF));
    };
    // Each array's references are object indices, not byte positions. So objects[0] = {1} makes
    // object 0 an array holding object 1.
    for (const QList<quint32> &refs : objects) {
        // The position is taken before the marker is written, so offsets[i] is where object i
        // starts; the offset table below lists these in order.
        offsets.append(quint32(data.size()));
        // Up to 14 elements fit in the marker's low nibble, so 3 references give 0xA3. From 15 on,
        // the nibble is 0xF and the count follows as an integer object: 0x12 is an integer of 2^2
        // = 4 bytes, then the count.
        if (refs.size() < 15) {
            data.append(char(0xA0 | refs.size()));
        } else {
            data.append(char(0xAF));
            data.append(char(0x12));
            bigEndian(&data, quint64(refs.size()), 4);
        }
        // Four bytes per reference, matching the reference size the trailer declares.
        for (quint32 ref : refs)
            bigEndian(&data, ref, 4);
    }
    // Where the offset table starts; it goes in the trailer's last field.
    const quint64 table = quint64(data.size());
    for (quint32 offset : std::as_const(offsets))
        bigEndian(&data, offset, 4);
    // Six zero bytes open the trailer, before the two size bytes and the three 8-byte fields.
    data.append(QByteArray(6, '\0'));
    data.append(char(4)); // offset size
    data.append(char(4)); // reference size
    // The object count, then the index of the root. Index 0 makes the first array the top object.
    bigEndian(&data, quint64(objects.size()), 8);
    bigEndian(&data, 0, 8); // top object
    bigEndian(&data, table, 8);
    return data;
}

// Arrays nested depth deep, array i holding array i+1.
QByteArray binaryNested(int depth)
{
    // Array i refers to array i + 1, and a final empty array closes the chain, so depth + 1 arrays
    // are nested. For example, depth 2 gives objects {1}, {2}, {}, which reads as [[[]]].
    QList<QList<quint32>> objects;
    for (int i = 0; i < depth; ++i)
        objects.append(QList<quint32> {quint32(i + 1)});
    objects.append(QList<quint32>());
    return binaryArrays(objects);
}

// Depth opening tags followed by as many closing ones, so xmlNested(n) holds n arrays, one inside
// the other, as the plist's root.
QByteArray xmlNested(int depth)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + QByteArray("<array>").repeated(depth)
        + QByteArray("</array>").repeated(depth) + "</plist>";
}

// Places a single NUL byte between before and after, inside a dictionary. Each caller splits a key
// or a string around it.
QByteArray xmlWithNul(const QByteArray &before, const QByteArray &after)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + before + QByteArray(1, '\0') + after
        + "</dict></plist>";
}

// What reading data gives in a child process: read or refused, and the peak of its resident memory
// above what it holds when the read starts.
struct ReadInChild
{
    // True only when the child wrote its whole message and then exited normally with status 0.
    bool exited = false;
    // Whether PropertyList::fromData returned a value in the child.
    bool read = false;
    // VmHWM after the read minus VmRSS before it, both in KiB.
    qint64 peakKiB = 0;
};

// About twice what the largest worst case below takes here (50 MiB for a string of control
// characters at the size limit; 9 MiB for references up to the values limit, where a million of them
// would take more than a hundred).
// Under AddressSanitizer every allocation carries its shadow and redzones, and freed memory waits in
// a quarantine of up to 256 MiB before it is reused, so the same reads peak several times higher.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kWorstCasePeakKiB = 512 * 1024;
#else
// Compared with a strict less-than in propertyListWorstCasesWithinTheLimits.
constexpr qint64 kWorstCasePeakKiB = 96 * 1024;
#endif

// Returns the number after field in the first line of /proc/self/status that starts with it. For
// example, "VmRSS:   1234 kB" gives 1234. Returns -1 when the file cannot be opened or no line
// matches.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The read runs in a forked child, so a crash or a huge allocation ends only the child. Its two
// results come back through a pipe. If the pipe cannot be made, the default result says the child
// did not exit.
ReadInChild readInChild(const QByteArray &data)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t child = ::fork();
    // The child closes the pipe's read end and keeps only the write end.
    if (child == 0) {
        ::close(pipeFds[0]);
        // Memory the parent freed goes back to the system, so that what the read takes counts; the
        // peak starts again from here.
        ::malloc_trim(0);
        // Writing "5" to clear_refs resets the peak resident size to the current one. If the file
        // cannot be opened, the reset is skipped and the peak also counts memory used earlier in
        // the process.
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        clear.close();
        // Taken after the reset, so peak minus before is what the read itself added.
        const qint64 before = statusKiB("VmRSS:");
        const bool read = PropertyList::fromData(data).has_value();
        const qint64 peak = statusKiB("VmHWM:") - before;
        // Two 64-bit integers, written as one block: 1 or 0 for the read, then the peak.
        const qint64 message[2] = {read ? 1 : 0, peak};
        // A short or failed write is not checked here; the parent then receives too few bytes and
        // reports the child as not exited.
        [[maybe_unused]] const auto written = ::write(pipeFds[1], message, sizeof message);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // Zeroed so that a message that never arrives yields read false and a peak of 0.
    qint64 message[2] = {0, 0};
    // The parent closed its write end just before, so if the child dies without writing, read sees
    // end of file instead of blocking forever. Only a message of exactly the full size counts.
    const bool received = child > 0 && ::read(pipeFds[0], message, sizeof message) == sizeof message;
    ::close(pipeFds[0]);
    int status = 0;
    // Reaps the child. When fork failed, status stays 0, but received is already false.
    if (child > 0)
        ::waitpid(child, &status, 0);
    // A child killed by a signal fails WIFEXITED, so a crash in the parser shows as exited false.
    return {received && WIFEXITED(status) && WEXITSTATUS(status) == 0, message[0] == 1, message[1]};
}

// The value the corpus generator tagged: {"k": kind, "v": value}.
QVariant untagged(const QJsonValue &tagged)
{
    // Each tagged value is an object whose "k" names the kind and whose "v" holds the value in a
    // form JSON can carry.
    const QJsonObject object = tagged.toObject();
    const QString kind = object.value(QStringLiteral("k")).toString();
    const QJsonValue value = object.value(QStringLiteral("v"));
    // Dictionaries and arrays recurse into their tagged members, so nesting of any depth is
    // rebuilt.
    if (kind == u"dict") {
        QVariantMap map;
        const QJsonObject entries = value.toObject();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            map.insert(it.key(), untagged(it.value()));
        return map;
    }
    if (kind == u"array") {
        QVariantList list;
        for (const QJsonValue &element : value.toArray())
            list.append(untagged(element));
        return list;
    }
    if (kind == u"str")
        return value.toString();
    // Integers come as decimal strings, which keeps 64-bit values that a JSON double cannot hold
    // exactly.
    if (kind == u"int")
        return value.toString().toLongLong();
    if (kind == u"bool")
        return value.toBool();
    if (kind == u"data")
        return QByteArray::fromBase64(value.toString().toLatin1());
    // Milliseconds since 1970 as a JSON number, in UTC. The cast to qint64 drops any fraction
    // toward zero, so -1.5 becomes -1.
    if (kind == u"date")
        return QDateTime::fromMSecsSinceEpoch(qint64(value.toDouble()), QTimeZone::utc());
    // The double's 64 bits as a hex string, copied bit for bit, so -0.0, infinities and NaNs come
    // through unchanged. For example, "8000000000000000" gives -0.0.
    if (kind == u"real") {
        const quint64 bits = value.toString().toULongLong(nullptr, 16);
        double real = 0;
        std::memcpy(&real, &bits, sizeof real);
        return real;
    }
    // An unknown kind gives an invalid QVariant, which matches no value that was read.
    return {};
}

// The value as QDebug prints it, cut to 2000 characters so that a fault about a large value stays
// readable.
QString describe(const QVariant &value)
{
    QString text;
    QDebug(&text) << value;
    return text.left(2000);
}

} // namespace

// Each private slot is one test, and a slot with a _data twin runs once for each of that twin's
// rows. All tests share one temporary folder, which is removed with the object, so each test uses
// its own file names in it.
class PlatformTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // The format travels as an int and is cast back to PropertyList::Format in the test.
    void propertyListRoundTrip_data()
    {
        QTest::addColumn<int>("format");
        QTest::newRow("xml") << int(PropertyList::Format::Xml);
        QTest::newRow("binary") << int(PropertyList::Format::Binary);
    }

    // Writes a dictionary with one value of each kind through a file and reads it back in the same
    // format.
    void propertyListRoundTrip()
    {
        QFETCH(int, format);
        // Covers an empty string, an empty array inside an array and an empty dictionary inside a
        // dictionary, as well as text that XML must escape.
        const QVariantMap value {
            {QStringLiteral("string"), QString::fromUtf8("Grüße <&>")},
            {QStringLiteral("empty"), QString(QLatin1String(""))},
            {QStringLiteral("integer"), qlonglong(4292)},
            {QStringLiteral("negative"), qlonglong(-17)},
            {QStringLiteral("real"), 47.25},
            {QStringLiteral("true"), true},
            {QStringLiteral("false"), false},
            {QStringLiteral("date"), QDateTime(QDate(1969, 7, 20), QTime(20, 17, 40), QTimeZone::utc())},
            {QStringLiteral("data"), QByteArray("\x00\x01\xff", 3)},
            {QStringLiteral("array"), QVariantList {qlonglong(1), QStringLiteral("two"), QVariantList()}},
            {QStringLiteral("dict"), QVariantMap {{QStringLiteral("nested"), QVariantMap()}}},
        };
        const QString path = m_dir.filePath(QStringLiteral("round.plist"));
        QVERIFY(PropertyList::write(path, value, PropertyList::Format(format)));
        const auto back = PropertyList::readDictionary(path);
        QVERIFY(back);
        // isEqual is strict about kinds (see strictEquality), so a bool read back as 1 or a number
        // read back as text would fail here.
        QVERIFY(PropertyList::isEqual(QVariant(*back), QVariant(value)));
        // Integers read back as LongLong and booleans as Bool, not as any other type that would
        // compare equal loosely.
        QCOMPARE(back->value(QStringLiteral("integer")).typeId(), int(QMetaType::LongLong));
        QCOMPARE(back->value(QStringLiteral("true")).typeId(), int(QMetaType::Bool));
        QCOMPARE(back->value(QStringLiteral("negative")).toLongLong(), -17);
    }

    // A corpus that Python's plistlib writes, in both formats with its options and the forms other
    // writers use (CRLF and CR line ends, "us-ascii", UTF-16, the edge numbers and dates): each file
    // reads as the values plistlib reads from it, or is refused; never as other values. What is read
    // is written back in both formats, and reads again as the same values, here and in plistlib.
    void propertyListsReadAsPlistlibReadsThem()
    {
        // The corpus is made by a Python script, so the test is skipped where python3 cannot be
        // found.
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            QSKIP("python3 is not installed");
        // With TRELVANE_SOURCE_DIR unset, the path starts at "/tests/...". The generator then
        // fails, and its standard error is shown by the check below.
        const QString script
            = qEnvironmentVariable("TRELVANE_SOURCE_DIR") + QStringLiteral("/tests/platform/plist_corpus.py");
        const QString folder = m_dir.filePath(QStringLiteral("corpus"));
        QProcess generator;
        // The script gets the output folder and the reader's depth limit.
        generator.start(python, {script, folder, QString::number(PropertyList::kMaxDepth)});
        // A timeout of -1 waits for the generator however long it runs.
        QVERIFY(generator.waitForFinished(-1));
        QVERIFY2(generator.exitCode() == 0, generator.readAllStandardError().constData());

        // Each case is a .json file describing the expected outcome, next to a .plist of the same
        // stem, taken in name order.
        const QStringList cases = QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        // Fails if the generator produced too few cases, so the loop below cannot pass vacuously.
        QVERIFY(cases.size() > 50);
        QStringList faults;
        for (const QString &entry : cases) {
            // chopped(5) drops ".json", giving the stem shared with the .plist.
            const QString stem = folder + QLatin1Char('/') + entry.chopped(5);
            QFile json(stem + QStringLiteral(".json"));
            QFile plist(stem + QStringLiteral(".plist"));
            QVERIFY(json.open(QIODevice::ReadOnly) && plist.open(QIODevice::ReadOnly));
            // The JSON holds "name", and either "refused" with a reason, or "read" with the tagged
            // value and an optional "mayRefuse".
            const QJsonObject expected = QJsonDocument::fromJson(json.readAll()).object();
            const QString name = expected.value(QStringLiteral("name")).toString();
            const std::optional<QVariant> read = PropertyList::fromData(plist.readAll());
            // A file plistlib refuses must not be read at all. Any value read from it is a fault.
            if (expected.contains(QStringLiteral("refused"))) {
                if (read)
                    faults << name + QStringLiteral(": read as ") + describe(*read) + QStringLiteral(", though ")
                            + expected.value(QStringLiteral("refused")).toString();
                continue;
            }
            const QVariant want = untagged(expected.value(QStringLiteral("read")));
            // Refusing a file plistlib reads is a fault only when the case does not allow it.
            if (!read) {
                if (!expected.value(QStringLiteral("mayRefuse")).toBool())
                    faults << name + QStringLiteral(": refused");
                continue;
            }
            if (!sameValue(*read, want)) {
                faults << name + QStringLiteral(": read as ") + describe(*read) + QStringLiteral(", not ")
                        + describe(want);
                continue;
            }
            // Written back: the same values, or (XML and a date it cannot hold) nothing, with the reason.
            for (const auto format : {PropertyList::Format::Xml, PropertyList::Format::Binary}) {
                const bool xml = format == PropertyList::Format::Xml;
                QString why;
                const QByteArray written = PropertyList::toData(*read, format, &why);
                // XML must refuse a date it cannot hold: empty data together with a reason,
                // checked before any reread.
                if (xml && holdsDateXmlCannot(*read)) {
                    if (!written.isEmpty() || why.isEmpty())
                        faults << name + QStringLiteral(": written as XML with a date it cannot hold");
                    continue;
                }
                const auto again = PropertyList::fromData(written);
                if (!again || !sameValue(*again, *read)) {
                    faults << name + (xml ? QStringLiteral(": written as XML") : QStringLiteral(": written as binary"))
                            + QStringLiteral(", reads as ") + (again ? describe(*again) : QStringLiteral("nothing"));
                    continue;
                }
                // Only outputs that read back correctly are saved, as .out.xml or .out.binary; the
                // "--check" run below has plistlib read them.
                QFile out(stem + (xml ? QStringLiteral(".out.xml") : QStringLiteral(".out.binary")));
                QVERIFY(out.open(QIODevice::WriteOnly) && out.write(written) == written.size());
            }
        }
        // Faults are gathered across all cases and printed one by one, so a single run shows every
        // mismatch before the test fails.
        for (const QString &fault : std::as_const(faults))
            qWarning("%s", qPrintable(fault));
        QVERIFY2(faults.isEmpty(),
            qPrintable(QStringLiteral("%1 files read or written as other values").arg(faults.size())));

        // The same script in check mode reads the written files with plistlib. A nonzero exit
        // fails the test, with both of its outputs as the message.
        QProcess check;
        check.start(python, {script, QStringLiteral("--check"), folder});
        QVERIFY(check.waitForFinished(-1));
        QVERIFY2(check.exitCode() == 0, (check.readAllStandardOutput() + check.readAllStandardError()).constData());
    }

    // Dates beyond 32-bit seconds from 2001 and before it with a fraction, and -0.0, are written as
    // what they are, or (XML: a fraction of a second) not at all, with the reason; never as others.
    void propertyListWritesWhatItCannotHoldAsItIsOrNotAtAll()
    {
        // Builds a UTC date; the omitted fields default to midnight with no milliseconds.
        const auto utc = [](int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
            return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
        };
        // 2069-01-19 03:14:08 is 2^31 seconds after 2001-01-01, and 1932-12-13 20:45:51 is 2^31 +
        // 1 seconds before it, each just outside a signed 32-bit count. -0.0 and 0.0 stand side by
        // side, so sameValue must tell them apart.
        const QVariantList whole {utc(2101, 1, 1), utc(1900, 1, 1), utc(9999, 12, 31, 23, 59, 59), utc(1, 1, 1),
            utc(1932, 12, 13, 20, 45, 51), utc(2069, 1, 19, 3, 14, 8), -0.0, 0.0};
        // Each date carries milliseconds, including ones just before 2001 and far on either side
        // of it.
        const QVariantList fractions {utc(1999, 12, 31, 23, 59, 59, 250), utc(1900, 1, 1, 0, 0, 0, 1),
            utc(2101, 1, 1, 0, 0, 0, 999), utc(2000, 12, 31, 23, 59, 59, 999)};
        for (const auto format : {PropertyList::Format::Xml, PropertyList::Format::Binary}) {
            const auto back = PropertyList::fromData(PropertyList::toData(whole, format));
            QVERIFY(back);
            QVERIFY2(sameValue(*back, whole), qPrintable(describe(*back)));
        }
        // The binary format keeps the fractions; only XML refuses them.
        const auto back = PropertyList::fromData(PropertyList::toData(fractions, PropertyList::Format::Binary));
        QVERIFY(back);
        QVERIFY2(sameValue(*back, fractions), qPrintable(describe(*back)));
        for (const QVariant &date : fractions) {
            QString why;
            // Writing to XML gives empty data and a reason that names whole seconds. write() to a
            // file fails the same way.
            QVERIFY(PropertyList::toData(QVariantList {date}, PropertyList::Format::Xml, &why).isEmpty());
            QVERIFY(why.contains(QStringLiteral("whole seconds")));
            QVERIFY(!PropertyList::write(m_dir.filePath(QStringLiteral("fraction.plist")), QVariantList {date},
                PropertyList::Format::Xml, &why));
        }
        // A text with U+0000 would be cut there; and writing it leaves the file as it was.
        for (const auto format : {PropertyList::Format::Xml, PropertyList::Format::Binary}) {
            QString why;
            // NUL is refused in a value in both formats, with a reason. It is refused in a key
            // too, where no reason is asked for.
            QVERIFY(PropertyList::toData(
                QVariantMap {{QStringLiteral("a"), QStringLiteral("x") + QChar(0) + QStringLiteral("y")}}, format, &why)
                        .isEmpty());
            QVERIFY(!why.isEmpty());
            QVERIFY(PropertyList::toData(QVariantMap {{QStringLiteral("a") + QChar(0), true}}, format).isEmpty());
        }
    }

    // Reals read and written in a locale with a decimal comma (the application takes the user's):
    // libplist reads them with strtod, which would read "1.5" as 1 there.
    void propertyListNumbersInAnyLocale()
    {
        // localedef compiles a de_DE locale into the temporary folder, and LOCPATH makes the C
        // library look for locales there.
        const QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
        const QString locales = m_dir.filePath(QStringLiteral("locales"));
        QDir().mkpath(locales);
        if (localedef.isEmpty()
            || QProcess::execute(localedef,
                   {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"), QStringLiteral("UTF-8"),
                       locales + QStringLiteral("/de_DE.UTF-8")})
                != 0)
            QSKIP("no de_DE locale can be made here");
        // Copied into a QByteArray because the string setlocale returns can be overwritten by the
        // next setlocale call.
        const QByteArray previous = std::setlocale(LC_ALL, nullptr);
        qputenv("LOCPATH", QFile::encodeName(locales));
        const bool set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        // The reads and writes run while the decimal comma is in force. For example, "1.5" must
        // still read as 1.5, not 1.
        const auto read
            = PropertyList::fromData("<?xml version=\"1.0\"?><plist version=\"1.0\"><real>1.5</real></plist>");
        const QVariantList reals {0.1, -2.5e-7, 1e300};
        const auto xml = PropertyList::fromData(PropertyList::toData(reals, PropertyList::Format::Xml));
        // The previous locale is restored before any check, so a failing check does not leave
        // later tests in de_DE.
        std::setlocale(LC_ALL, previous.constData());
        qunsetenv("LOCPATH");
        // The skip comes after the restore, for the same reason.
        if (!set)
            QSKIP("the de_DE locale made here is not taken");
        QVERIFY(read);
        QCOMPARE(read->toDouble(), 1.5);
        QVERIFY(xml);
        QVERIFY(sameValue(*xml, reals));
    }

    // Binary dates keep their milliseconds, on both sides of the format's epoch (2001).
    void propertyListBinaryDateFractions()
    {
        // One date lies before 1970, one 25.943 seconds before 2001, and one after 2001, so
        // fractions are checked on negative and positive offsets from the format's epoch.
        for (const QDateTime &date : {QDateTime(QDate(1969, 7, 20), QTime(20, 17, 40, 250), QTimeZone::utc()),
                 QDateTime(QDate(2000, 12, 31), QTime(23, 59, 34, 57), QTimeZone::utc()),
                 QDateTime(QDate(2026, 12, 16), QTime(14, 41, 13, 750), QTimeZone::utc())}) {
            const auto back = PropertyList::fromData(
                PropertyList::toData(QVariantMap {{QStringLiteral("when"), date}}, PropertyList::Format::Binary));
            QVERIFY(back);
            const qint64 difference = back->toMap().value(QStringLiteral("when")).toDateTime().toMSecsSinceEpoch()
                - date.toMSecsSinceEpoch();
            // A difference of one millisecond is allowed, in either direction.
            QVERIFY2(std::abs(difference) <= 1, qPrintable(date.toString(Qt::ISODateWithMs)));
        }
    }

    void propertyListControlCharactersRoundTrip()
    {
        // A folder name may hold any byte but NUL and '/': a remembered path with control characters
        // (carriage returns among them, which XML reads as line ends) must read back as it was.
        const QVariantMap value {{QStringLiteral("lastFolder"),
            QString(QStringLiteral("/home/u/a\x01b\x1b[0m\x7f\r\n\rc")) + QChar(0xFFFF) + QChar(0xFFFE)}};
        // The path also holds U+FFFF and U+FFFE, which are not XML 1.0 characters, so the XML
        // output must carry them some other way.
        for (const auto format : {PropertyList::Format::Xml, PropertyList::Format::Binary}) {
            const auto back = PropertyList::fromData(PropertyList::toData(value, format));
            QVERIFY(back);
            QVERIFY(PropertyList::isEqual(*back, QVariant(value)));
        }
    }

    void propertyListBadInputReadsAsAbsent()
    {
        const QString garbage = m_dir.filePath(QStringLiteral("garbage.plist"));
        QFile file(garbage);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A dictionary that never closes, with a key and no value.
        file.write("<?xml version=\"1.0\"?><plist><dict><key>a</key>");
        file.close();
        QVERIFY(!PropertyList::read(garbage));
        // A missing file, an unfinished document and empty data all read as absent, not as an
        // empty value.
        QVERIFY(!PropertyList::read(m_dir.filePath(QStringLiteral("missing.plist"))));
        QVERIFY(!PropertyList::fromData(QByteArray()));
        const QString array = m_dir.filePath(QStringLiteral("array.plist"));
        // Written with the default format. A list whose root is an array is refused by
        // readDictionary and accepted by readArray.
        QVERIFY(PropertyList::write(array, QVariantList {QStringLiteral("a")}));
        QVERIFY(!PropertyList::readDictionary(array));
        QVERIFY(PropertyList::readArray(array));
    }

    // Damaged data reads as absent, without crashing or exhausting memory; data at the limits reads.
    void propertyListDamagedData_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("readable");
        const int limit = PropertyList::kMaxDepth;
        // xmlNested(limit + 1) and binaryNested(limit) both hold limit + 1 arrays, so the two "at
        // the limit" rows are the same depth.
        QTest::newRow("XML at the depth limit") << xmlNested(limit + 1) << true;
        QTest::newRow("XML beyond the depth limit") << xmlNested(limit + 2) << false;
        QTest::newRow("XML nested 200000 deep") << xmlNested(200000) << false;
        QTest::newRow("binary at the depth limit") << binaryNested(limit) << true;
        QTest::newRow("binary beyond the depth limit") << binaryNested(limit + 1) << false;
        QTest::newRow("binary nested 200000 deep") << binaryNested(200000) << false;
        // Array i refers twice to array i + 1, over 60 levels, so 61 objects unfold into 2^60
        // values if every reference is copied.
        QList<QList<quint32>> doubling;
        for (quint32 i = 0; i < 60; ++i)
            doubling.append(QList<quint32> {i + 1, i + 1});
        doubling.append(QList<quint32>());
        QTest::newRow("binary unfolding into 2^60 values") << binaryArrays(doubling) << false;
        // One object referred to three times is legitimate sharing and must still read.
        QTest::newRow("binary shared object, few values") << binaryArrays({{1, 1, 1}, {}}) << true;
        // Few values, but strings that unfold into gigabytes (262,144 copies of one string).
        QTest::newRow("binary of 10 KB unfolding into 2.6 GB") << sharedBinaryPlist(9, 4, 10000) << false;
        QTest::newRow("binary of 2 KB unfolding into 524 MB") << sharedBinaryPlist(9, 4, 2000) << false;
        // The string lengths sit 16 below and 1 above the byte limit divided by 256, on either
        // side of the limit.
        QTest::newRow("binary strings unfolding to just below the byte limit")
            << sharedBinaryPlist(4, 4, int(PropertyList::kMaxBinaryBytes / 256) - 16) << true;
        QTest::newRow("binary strings unfolding to just above the byte limit")
            << sharedBinaryPlist(4, 4, int(PropertyList::kMaxBinaryBytes / 256) + 1) << false;
        QTest::newRow("binary unfolding into more values than the limit") << sharedBinaryPlist(10, 4, 1) << false;
        // Entities of the document's own are refused before any parser expands them.
        QTest::newRow("XML declaring an entity") << QByteArray(
            "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e \"xxxx\">]><plist version=\"1.0\">"
            "<string>&e;&e;</string></plist>") << false;
        QTest::newRow("XML referring to an undeclared entity") << QByteArray(
            "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\">"
            "<string>&e;</string></plist>") << false;
        // Predefined entities and character references still read when the standard public
        // document type is named.
        QTest::newRow("XML with a public document type and predefined entities") << QByteArray(
            "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\">"
            "<string>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;</string></plist>") << true;
        // Array 0 holds array 1, which holds array 0: a cycle with no end.
        QTest::newRow("binary loop") << binaryArrays({{1}, {0}}) << false;
        // Only one object exists, so reference 7 points past the offset table.
        QTest::newRow("binary reference out of range") << binaryArrays({{7}}) << false;
        // binaryNested(3) has four objects, so its offset table is 16 bytes. Cutting 40 bytes
        // removes the 32-byte trailer and half of that table.
        QTest::newRow("binary truncated") << binaryNested(3).chopped(40) << false;
        QTest::newRow("NUL in a string") << xmlWithNul("<key>a</key><string>x", "y</string>") << false;
        QTest::newRow("NUL in a key") << xmlWithNul("<key>a", "b</key><string>x</string>") << false;
        QTest::newRow("binary NUL in a UTF-16 string") << QByteArray::fromHex(
            "62706c69737430306300e9000000620800000000000001010000000000000001000000000000"
            "0000000000000000000f") << false;
        QTest::newRow("binary NUL in an ASCII key") << QByteArray::fromHex(
            "62706c6973743030d10102536100621001080b0f000000000000010100000000000000030000"
            "0000000000000000000000000011") << false;
        QTest::newRow("binary NUL in an ASCII string") << QByteArray::fromHex(
            "62706c69737430305378007908000000000000010100000000000000010000000000000000"
            "000000000000000c") << false;
        QTest::newRow("binary UTF-16 key and string") << QByteArray::fromHex(
            "62706c6973743030d1010262006100e962006200e9080b10000000000000010100000000000000"
            "0300000000000000000000000000000015") << true;
        // The closing tags cross each other, which a well-formed document never does.
        QTest::newRow("not well-formed") << QByteArray("<?xml version=\"1.0\"?><plist><dict><key>a</key>"
                                                       "<string>b</dict></string></plist>")
                                         << false;
        // White space before the XML declaration is accepted.
        QTest::newRow("leading white space")
            << QByteArray("\n  <?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>") << true;
    }

    void propertyListDamagedData()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, readable);
        // Only whether a value is read matters here, not which value.
        QCOMPARE(PropertyList::fromData(data).has_value(), readable);
    }

    // The XML parser reads a document in the encoding its byte order mark, its first characters or
    // its declaration give: an internal subset is found there too, where its markup has no ASCII
    // bytes of its own (a comment whose UTF-16 characters hold the bytes of "-->" and "<a>", in
    // either byte order, would end the prolog early when read byte for byte).
    void entityGuardReadsTheDocumentsEncoding_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("refused");
        // Refused however the rest would parse: here the parameter entity expands into text that no
        // declaration may hold.
        const QString subset = QStringLiteral("<!DOCTYPE o [<!ENTITY % p \"xx\"> %p;%p;]><o/>");
        const QString decoy = QStringLiteral("<!--\u2D2D\u4E3E\u2D2D\u3E4E <a> -->");
        // Encodes with a byte order mark first, in the byte order given.
        const auto utf16 = [](QStringConverter::Encoding encoding, const QString &text) {
            return QByteArray(QStringEncoder(encoding, QStringConverter::Flag::WriteBom).encode(text));
        };
        const QString declaration = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
        QTest::newRow("UTF-16LE") << utf16(QStringConverter::Utf16LE, declaration + decoy + subset) << true;
        QTest::newRow("UTF-16BE") << utf16(QStringConverter::Utf16BE, declaration + decoy + subset) << true;
        // The same decoy comment without a subset is not refused, so the guard acts on the subset
        // and not on the comment's bytes.
        QTest::newRow("UTF-16 without a subset")
            << utf16(QStringConverter::Utf16LE, declaration + decoy + QStringLiteral("<o>\u4E3E</o>")) << false;
        const QByteArray ebcdic = "<?xml version=\"1.0\" encoding=\"IBM037\"?>";
        QStringEncoder cp037("IBM037");
        // The data rows need an IBM037 encoder. Where Qt has none, this verification fails instead
        // of building wrong rows.
        QVERIFY(cp037.isValid());
        QTest::newRow("EBCDIC") << ebcdic + QByteArray(cp037.encode(subset)) << true;
        // Three hundred spaces put the encoding name far from the start of the declaration.
        QTest::newRow("EBCDIC, the declaration padded") << "<?xml version=\"1.0\"" + QByteArray(300, ' ')
                + "encoding=\"IBM037\"?>"
                + QByteArray(cp037.encode(subset)) << true;
        // An EBCDIC document is refused even with no subset at all.
        QTest::newRow("EBCDIC without a subset")
            << ebcdic + QByteArray(cp037.encode(QStringLiteral("<o>x</o>"))) << true;
        // The declaration's "L" reads as "<" in EBCDIC, which ended the scan of the prolog early.
        QTest::newRow("EBCDIC-CP-NL") << "<?xml version=\"1.0\" encoding=\"EBCDIC-CP-NL\"?>"
                + QByteArray(cp037.encode(subset))
                                      << true;
    }

    void entityGuardReadsTheDocumentsEncoding()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, refused);
        QCOMPARE(XmlEntityGuard::refusal(data).has_value(), refused);
    }

    // Documents are read in UTF-8, UTF-16 or UTF-32 only, as their bytes show them (US-ASCII too,
    // over ASCII bytes only): any other encoding, or a declaration at odds with the bytes, is refused
    // by every XML reader before a parser decodes the document.
    void xmlReadersTakeUnicodeOnly_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("refused");
        const auto declared
            = [](const QString &name) { return QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>").arg(name); };
        const QString body = QStringLiteral("<plist version=\"1.0\"><true/></plist>");
        // Every name here is refused over plain ASCII bytes: encodings other than Unicode, Unicode
        // names the bytes contradict, the name "UTF-8" with a trailing space, and an unknown name.
        for (const char *name : {"EBCDIC-CP-NL", "EBCDIC-XML-US", "IBM037", "cp037", "EBCDIC-CP-US", "IBM500",
                 "IBM1047", "UTF-7", "ISO-8859-1", "latin1", "windows-1252", "KOI8-R", "Shift_JIS", "GB18030", "UCS-2",
                 "ISO-10646-UCS-2", "UCS-4", "UTF-16", "UTF-32", "UTF-16BE", "UTF-8 ", "x"})
            QTest::newRow(name) << declared(QLatin1String(name)).toLatin1() + body.toLatin1() << true;
        // The accepted names, in either case, including "UTF8" without its hyphen.
        for (const char *name : {"UTF-8", "utf-8", "UTF8", "US-ASCII", "us-ascii"})
            QTest::newRow(name) << declared(QLatin1String(name)).toLatin1() + body.toLatin1() << false;
        // A US-ASCII declaration over bytes above 0x7F is refused.
        QTest::newRow("US-ASCII over a byte past ASCII") << declared(QStringLiteral("US-ASCII")).toLatin1()
                + "<plist version=\"1.0\"><string>\xc3\xa9</string></plist>"
                                                         << true;
        QTest::newRow("no declaration") << body.toLatin1() << false;
        // Encodes text with or without a byte order mark.
        const auto encoded = [](QStringConverter::Encoding encoding, const QString &text, bool bom = true) {
            return QByteArray(
                QStringEncoder(encoding, bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default)
                    .encode(text));
        };
        // UTF-16 and UTF-32 documents whose declarations agree with their bytes are read, even
        // without a byte order mark when the declaration names the byte order.
        QTest::newRow("UTF-16LE declaring UTF-16")
            << encoded(QStringConverter::Utf16LE, declared(QStringLiteral("UTF-16")) + body) << false;
        QTest::newRow("UTF-16BE without a byte order mark")
            << encoded(QStringConverter::Utf16BE, declared(QStringLiteral("UTF-16BE")) + body, false) << false;
        QTest::newRow("UTF-32 declaring UTF-32")
            << encoded(QStringConverter::Utf32LE, declared(QStringLiteral("UTF-32")) + body) << false;
        // UTF-16 bytes declared as something else are refused, whichever other name is given.
        QTest::newRow("UTF-16LE declaring UTF-8")
            << encoded(QStringConverter::Utf16LE, declared(QStringLiteral("UTF-8")) + body) << true;
        QTest::newRow("UTF-16LE declaring UTF-16BE")
            << encoded(QStringConverter::Utf16LE, declared(QStringLiteral("UTF-16BE")) + body) << true;
        QTest::newRow("UTF-16LE declaring UTF-32")
            << encoded(QStringConverter::Utf16LE, declared(QStringLiteral("UTF-32")) + body) << true;
        QTest::newRow("UTF-16LE declaring IBM037")
            << encoded(QStringConverter::Utf16LE, declared(QStringLiteral("IBM037")) + body) << true;
        // A UTF-8 byte order mark followed by a UTF-16 declaration contradicts itself and is
        // refused.
        QTest::newRow("UTF-8 with a byte order mark declaring UTF-16")
            << encoded(QStringConverter::Utf8, declared(QStringLiteral("UTF-16")) + body) << true;
    }

    void xmlReadersTakeUnicodeOnly()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, refused);
        QCOMPARE(XmlEntityGuard::refusal(document).has_value(), refused);
        // The guard's verdict and PropertyList::fromData agree on every row.
        QCOMPARE(PropertyList::fromData(document).has_value(), !refused);
        // The appcast parser must refuse every document the guard refuses.
        if (refused)
            QVERIFY(!Updater::parseAppcast(document));
    }

    // Hostile lists within the limits are read or refused in time linear in their size: a
    // generous bound that only a reader slower than linear (seconds to minutes for these) misses on
    // a busy machine.
    void propertyListWorstCasesWithinTheLimits_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("readable");
        // Rows are built around the reader's limit on the number of values.
        const auto values = quint32(PropertyList::kMaxValues);
        // The references stay 6 under the values limit in one row and reach it in the next.
        QTest::newRow("binary, references just under the values limit")
            << binaryReferencesToOneInteger(values - 6) << true;
        QTest::newRow("binary, references past the values limit") << binaryReferencesToOneInteger(values) << false;
        QTest::newRow("binary, a million references to one integer") << binaryReferencesToOneInteger(1000000) << false;
        QTest::newRow("binary, strings unfolding to the byte limit")
            << sharedBinaryPlist(4, 4, int(PropertyList::kMaxBinaryBytes / 256) - 16) << true;
        QTest::newRow("binary, object table at the values limit") << binaryObjectTable(values) << true;
        // An object table of 16 million entries is far past the values limit and must be refused.
        QTest::newRow("binary, object table of 16 million entries") << binaryObjectTable(16000000) << false;
        // Wraps count copies of element in one array, inside a plist.
        const auto xmlArray = [](const QByteArray &element, qsizetype count) {
            return "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>" + element.repeated(count)
                + "</array></plist>";
        };
        // values - 1 elements plus the array that holds them make kMaxValues values. One more
        // element makes the next row one past.
        QTest::newRow("XML, values up to the limit") << xmlArray("<true/>", values - 1) << true;
        QTest::newRow("XML, values past the limit") << xmlArray("<true/>", values) << false;
        // The most negative 64-bit integer, as the longest integer text that still reads.
        QTest::newRow("XML, integers up to the limit")
            << xmlArray("<integer>-9223372036854775808</integer>", values - 1) << true;
        QByteArray keys;
        // Builds values - 1 key and value pairs for one dictionary.
        for (quint32 i = 0; i + 1 < values; ++i)
            keys += "<key>k" + QByteArray::number(i) + "</key><true/>";
        QTest::newRow("XML, a dictionary of keys up to the limit")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + keys + "</dict></plist>" << true;
        const qsizetype limit = PropertyList::kMaxFileSize;
        // The markup around the string takes under 100 bytes, so the file stays within
        // kMaxFileSize.
        QTest::newRow("XML, one string up to the size limit")
            << xmlArray("<string>" + QByteArray(limit - 100, 'x') + "</string>", 1) << true;
        QTest::newRow("XML, control characters up to the size limit")
            << xmlArray("<string>" + QByteArray(limit - 100, '\x01') + "</string>", 1) << true;
        // limit / 2 - 50 pairs of CR and LF come to limit - 100 bytes, all line ends a reader must
        // keep or convert.
        QTest::newRow("XML, CRLF up to the size limit")
            << xmlArray("<string>" + QByteArray("\r\n").repeated(limit / 2 - 50) + "</string>", 1) << true;
        // Each level takes 15 bytes ("<array>" plus "</array>"), so limit / 16 levels stay under
        // the size limit and go far past the depth limit.
        QTest::newRow("XML, nested up to the size limit") << xmlNested(int(limit / 16)) << false;
        // Empty comments of 7 bytes each fill the prolog almost to the size limit before a small
        // root.
        QTest::newRow("XML, comments up to the size limit before the root")
            << "<?xml version=\"1.0\"?>" + QByteArray("<!---->").repeated(limit / 7 - 10) + "<plist><true/></plist>"
            << true;
    }

    // Read or refused as the limits say, in a child process whose peak memory is measured from where
    // it starts: libplist copies an object for every reference to it, and the values read are kept
    // for the life of the process.
    void propertyListWorstCasesWithinTheLimits()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, readable);
        // Runs in a child so that the read's peak memory can be measured and a crash fails only
        // this row.
        const ReadInChild result = readInChild(data);
        QVERIFY(result.exited);
        QCOMPARE(result.read, readable);
        qInfo("peak memory of the read: %lld KiB for %lld bytes", result.peakKiB, qint64(data.size()));
        // The peak must stay under kWorstCasePeakKiB. The message shows the measured peak.
        QVERIFY2(result.peakKiB < kWorstCasePeakKiB, qPrintable(QString::number(result.peakKiB)));
    }

    // Hostile mount tables up to the size limit are read, and one past it is read up to the limit only;
    // bench_readers' "mounts-" cases time them.
    void mountTableWorstCases_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<int>("volumes"); // -1: some, but not all of a table past the limit
        const qsizetype limit = VolumeMonitor::kMaximumMountTableSize;
        QByteArray mounts;
        // 100,000 well-formed lines in the mount table's field layout, each with its own mount
        // point and source.
        for (int i = 0; i < 100000; ++i)
            mounts += QByteArray::number(i + 1) + " 1 8:1 / /media/card" + QByteArray::number(i)
                + " rw shared:1 - vfat /dev/sd" + QByteArray::number(i) + " rw\n";
        QTest::newRow("100,000 cards") << mounts << 100000;
        const QByteArray head = "1 1 8:1 / /media/";
        const QByteArray tail = " rw - ext4 /dev/sda1 rw";
        // "\040" is the mount table's octal escape for a space. (limit - 100) / 4 copies of these
        // 4 bytes fill one line almost to the limit, with no final line end.
        QTest::newRow("one line of escapes up to the limit, no line end")
            << head + QByteArray("\\040").repeated((limit - 100) / 4) + tail << 1;
        QTest::newRow("blanks up to the limit") << QByteArray(limit, ' ') << 0;
        QTest::newRow("line ends up to the limit") << QByteArray(limit, '\n') << 0;
        QTest::newRow("NUL bytes up to the limit") << QByteArray(limit, '\0') << 0;
        // A single line with repeated " -" fields still yields exactly one volume.
        QTest::newRow("separators up to the limit")
            << "1 1 8:1 / /media/a rw" + QByteArray(" -").repeated(limit / 2 - 20) << 1;
        const QByteArray tiny = "7 1 8:1 / /m rw - x\n";
        // Tiny lines fill the table to its size limit, and kMaximumMounts of them are read.
        QTest::newRow("tiny mounts up to the limit")
            << tiny.repeated(limit / tiny.size()) << int(VolumeMonitor::kMaximumMounts);
        const QByteArray line = "7 1 8:1 / /media/" + QByteArray(150, 'c') + " rw - vfat /dev/sdb1 rw\n";
        // Each line here is 191 bytes, and there are 1000 lines more than fit within the limit, so
        // the file is past the size limit.
        QTest::newRow("past the limit") << line.repeated(limit / line.size() + 1000) << -1;
    }

    void mountTableWorstCases()
    {
        QFETCH(QByteArray, table);
        QFETCH(int, volumes);
        // The table goes into a file, and the shared monitor is pointed at that file.
        const QString path = m_dir.filePath(QStringLiteral("mountinfo"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(table), table.size());
        }
        VolumeMonitor &monitor = VolumeMonitor::shared();
        monitor.setMountInfoPath(path);
        const QList<MountedVolume> read = monitor.readMountTable();
        const QStringList roots = monitor.mountedVolumeURLs();
        // The monitor's path is reset before any check, so a failing check does not leave the
        // shared monitor reading the temporary file.
        monitor.setMountInfoPath(QString());
        if (volumes >= 0) {
            QCOMPARE(read.size(), volumes);
        } else {
            QVERIFY(read.size() > 0);
            // The lines are 191 bytes long, so no more than about limit / 190 of them can come
            // from within the limit. The last one read must carry its source, so no line is cut
            // short.
            QVERIFY(read.size() * 190 <= VolumeMonitor::kMaximumMountTableSize);
            QCOMPARE(read.constLast().source, QStringLiteral("/dev/sdb1"));
        }
        // The list of mounted roots is compared only for the row of 100,000 cards.
        if (QByteArrayView(QTest::currentDataTag()) == "100,000 cards")
            QCOMPARE(roots.size(), volumes);
    }

    // A replaced file keeps its permissions, a new one gets the mode asked for; a link at the path is
    // followed and stays; a folder there is refused.
    void fileReplacement()
    {
        const QString path = m_dir.filePath(QStringLiteral("replaced.txt"));
        // A new file gets the mode given in the fourth argument.
        QVERIFY(FileReplacer::replace(path, "one", nullptr, 0600));
        const auto mode = [](const QString &at) {
            struct stat info;
            return ::stat(QFile::encodeName(at).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
        };
        QCOMPARE(mode(path), 0600);
        // After the file's mode is changed to 0644, a replacement without a mode keeps 0644.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        QVERIFY(FileReplacer::replace(path, "two"));
        QCOMPARE(mode(path), 0644);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("two"));

        const QString link = m_dir.filePath(QStringLiteral("link.txt"));
        // Replacing through a link writes the file it points to, and the link stays a link.
        QVERIFY(QFile::link(path, link));
        QVERIFY(FileReplacer::replace(link, "three"));
        QVERIFY(QFileInfo(link).isSymLink());
        QFile again(path);
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll(), QByteArray("three"));

        const QString folder = m_dir.filePath(QStringLiteral("folder.txt"));
        QVERIFY(QDir().mkdir(folder));
        QString reason;
        // A folder at the path is refused, with a reason, and stays a folder.
        QVERIFY(!FileReplacer::replace(folder, "four", &reason));
        QVERIFY(!reason.isEmpty());
        QVERIFY(QFileInfo(folder).isDir());

        // Only a regular file is replaced, also at the end of a link; a loop of links is refused
        // and stays as it is.
        const QString fifo = m_dir.filePath(QStringLiteral("replaced-fifo"));
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        const QString toFifo = m_dir.filePath(QStringLiteral("to-fifo"));
        QVERIFY(QFile::link(fifo, toFifo));
        // A link to a FIFO is refused, and the message names both the link and the FIFO.
        QVERIFY(!FileReplacer::replace(toFifo, "five", &reason));
        QCOMPARE(reason, QStringLiteral("“%1” leads to “%2”, a FIFO, not a regular file.").arg(toFifo, fifo));
        struct stat st;
        // lstat shows the FIFO still in place and untouched.
        QVERIFY(::lstat(QFile::encodeName(fifo).constData(), &st) == 0 && S_ISFIFO(st.st_mode));
        const QString loopA = m_dir.filePath(QStringLiteral("loop-a"));
        const QString loopB = m_dir.filePath(QStringLiteral("loop-b"));
        // Two links pointing at each other; resolving either one fails with ELOOP, whose text ends
        // the reason.
        QVERIFY(QFile::link(loopB, loopA) && QFile::link(loopA, loopB));
        QVERIFY(!FileReplacer::replace(loopA, "six", &reason));
        QCOMPARE(reason, QStringLiteral("“%1”: %2.").arg(loopA, QString::fromLocal8Bit(strerror(ELOOP))));
        QVERIFY(QFileInfo(loopA).isSymLink() && QFileInfo(loopB).isSymLink());
    }

    // A link is followed only where the kernel's rule for shared folders would follow it, whatever
    // the system's setting: not another user's link in a sticky folder that others may write, unless
    // it is the folder owner's. Such a link is refused, named, and what it points to stays as it was,
    // at the end of the path, in a folder on the way, or at the end of the user's own link.
    void linksInSharedFolders_data()
    {
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<bool>("folderIsNobodys");
        QTest::addColumn<bool>("linkIsNobodys");
        QTest::addColumn<QString>("where"); // "end", "folder" (the link is a folder on the way), "chain"
        QTest::addColumn<bool>("followed");
        QTest::newRow("another user's link in a shared folder") << 01777 << false << true << "end" << false;
        QTest::newRow("another user's link as a folder on the way") << 01777 << false << true << "folder" << false;
        QTest::newRow("own link leading to another user's") << 01777 << false << true << "chain" << false;
        QTest::newRow("own link in a shared folder") << 01777 << false << false << "end" << true;
        QTest::newRow("own link as a folder on the way") << 01777 << false << false << "folder" << true;
        QTest::newRow("the folder owner's link") << 01777 << true << true << "end" << true;
        QTest::newRow("another user's link, folder not sticky") << 0777 << false << true << "end" << true;
        QTest::newRow("another user's link, folder sticky, not shared") << 01755 << false << true << "end" << true;
    }

    void linksInSharedFolders()
    {
        QFETCH(int, folderMode);
        QFETCH(bool, folderIsNobodys);
        QFETCH(bool, linkIsNobodys);
        QFETCH(QString, where);
        QFETCH(bool, followed);
        // Rows that need another user's file are skipped, with the reason otherUserSkipReason
        // gives, when it is not empty.
        if ((folderIsNobodys || linkIsNobodys) && !otherUserSkipReason().isEmpty())
            QSKIP(qPrintable(otherUserSkipReason()));
        // Each row works in a folder named after its data tag, so rows never meet.
        const QString base = m_dir.filePath(QStringLiteral("links/") + QString::fromLatin1(QTest::currentDataTag()));
        const QString shared = base + QStringLiteral("/shared");
        const QString real = base + QStringLiteral("/real");
        QVERIFY(QDir().mkpath(shared) && QDir().mkpath(real));
        const QString target = real + QStringLiteral("/file.txt");
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("original") == 8);
        file.close();

        // For "folder" the link is a folder named dir that leads to real. Otherwise it is a file
        // link that leads to the target.
        const QString link
            = shared + (where == QLatin1String("folder") ? QStringLiteral("/dir") : QStringLiteral("/link.txt"));
        QVERIFY(QFile::link(where == QLatin1String("folder") ? real : target, link));
        QString chosen = where == QLatin1String("folder") ? link + QStringLiteral("/file.txt") : link;
        // For "chain" the path given is a link of the user's own, outside the shared folder,
        // leading to the link in it.
        if (where == QLatin1String("chain")) {
            chosen = base + QStringLiteral("/mine.txt");
            QVERIFY(QFile::link(link, chosen));
        }
        // The row's flags decide which of the link and the shared folder are passed to
        // giveToNobody. The folder's mode is set afterwards.
        if (linkIsNobodys)
            QVERIFY(giveToNobody(link));
        if (folderIsNobodys)
            QVERIFY(giveToNobody(shared));
        QVERIFY(::chmod(QFile::encodeName(shared).constData(), mode_t(folderMode)) == 0);
        // mayFollowLink and replace agree on every row.
        QCOMPARE(FileStaging::mayFollowLink(link), followed);

        QString reason;
        QCOMPARE(FileReplacer::replace(chosen, "replaced", &reason), followed);
        QFile after(target);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), followed ? QByteArray("replaced") : QByteArray("original"));
        // The link stays a link whether it was followed or refused.
        QVERIFY(QFileInfo(link).isSymLink());
        if (followed)
            return;
        const QString rule
            = QStringLiteral("a link in a folder others can write, owned by another user; it is not followed.");
        // A link at the end of the path is named alone; one reached through another path is named
        // after the path that led to it.
        QCOMPARE(reason,
            chosen == link ? QStringLiteral("“%1” is %2").arg(link, rule)
                           : QStringLiteral("“%1” leads to “%2”, %3").arg(chosen, link, rule));
        // The real folder holds only file.txt, counting hidden files, so a refused replacement
        // leaves no staged file behind.
        QVERIFY(QDir(real).entryList(QDir::Files | QDir::Hidden) == QStringList {QStringLiteral("file.txt")});
    }

    // A replaced file keeps its owner and group where the process may give them (root), and its
    // read, write and execute bits, never a set-user-ID, set-group-ID or sticky bit.
    void replacedFileKeepsOwnerNotSetIdBits_data()
    {
        QTest::addColumn<bool>("nobodys");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("expectedMode");
        // The set-user-ID, set-group-ID and sticky bits are dropped; the read, write and execute
        // bits are kept.
        QTest::newRow("own set-ID file") << false << 06775 << 0775;
        QTest::newRow("own sticky file") << false << 01644 << 0644;
        QTest::newRow("another user's shared file") << true << 0664 << 0664;
        QTest::newRow("another user's set-user-ID file") << true << 04777 << 0777;
    }

    void replacedFileKeepsOwnerNotSetIdBits()
    {
        QFETCH(bool, nobodys);
        QFETCH(int, mode);
        QFETCH(int, expectedMode);
        if (nobodys && !otherUserSkipReason().isEmpty())
            QSKIP(qPrintable(otherUserSkipReason()));
        const QString path = m_dir.filePath(QStringLiteral("owned-") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(FileReplacer::replace(path, "old"));
        if (nobodys)
            QVERIFY(giveToNobody(path));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
        // Zero-initialised, so a failed stat leaves no garbage to compare.
        struct stat before
        {
        };
        QVERIFY(::stat(QFile::encodeName(path).constData(), &before) == 0);
        // Confirms that chmod set every bit, including the special ones, before the replacement.
        QCOMPARE(int(before.st_mode & 07777), mode);

        QString reason;
        QVERIFY2(FileReplacer::replace(path, "new", &reason), qPrintable(reason));
        struct stat after
        {
        };
        QVERIFY(::stat(QFile::encodeName(path).constData(), &after) == 0);
        // A new inode shows that the file was replaced rather than rewritten in place.
        QVERIFY(after.st_ino != before.st_ino);
        // The owner and group carry over to the new file.
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        QCOMPARE(int(after.st_mode & 07777), expectedMode);
    }

    void propertyListFileSizeLimit()
    {
        // A readable list padded with white space beyond the limit is not read at all.
        const QString path = m_dir.filePath(QStringLiteral("large.plist"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
        const QByteArray spaces(1024 * 1024, ' ');
        // Writes one MiB of spaces at a time while the count is at most the limit, so the padding
        // alone exceeds kMaxFileSize.
        for (qint64 written = 0; written <= PropertyList::kMaxFileSize; written += spaces.size())
            file.write(spaces);
        file.close();
        QVERIFY(!PropertyList::read(path));
        // Cut to 1024 bytes, the same list plus some padding reads again.
        QVERIFY(file.resize(1024));
        QVERIFY(PropertyList::readArray(path));
    }

    void strictEquality_data()
    {
        QTest::addColumn<QVariant>("a");
        QTest::addColumn<QVariant>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("true is not 1") << QVariant(true) << QVariant(1) << false;
        QTest::newRow("\"1\" is not 1") << QVariant(QStringLiteral("1")) << QVariant(1) << false;
        // Two integers of different widths are equal, but an integer and a double holding the same
        // number are not.
        QTest::newRow("int and longlong") << QVariant(1) << QVariant(qlonglong(1)) << true;
        QTest::newRow("1 is not 1.0") << QVariant(1) << QVariant(1.0) << false;
        // In a nested comparison, int and longlong members still match.
        QTest::newRow("nested equal") << QVariant(QVariantMap {{QStringLiteral("a"), QVariantList {1, true}}})
                                      << QVariant(
                                             QVariantMap {{QStringLiteral("a"), QVariantList {qlonglong(1), true}}})
                                      << true;
        QTest::newRow("nested differs") << QVariant(QVariantMap {{QStringLiteral("a"), QVariantList {1, true}}})
                                        << QVariant(QVariantMap {{QStringLiteral("a"), QVariantList {1, 1}}}) << false;
        QTest::newRow("missing key") << QVariant(QVariantMap {{QStringLiteral("a"), 1}})
                                     << QVariant(QVariantMap {{QStringLiteral("b"), 1}}) << false;
    }

    void strictEquality()
    {
        QFETCH(QVariant, a);
        QFETCH(QVariant, b);
        QFETCH(bool, equal);
        QCOMPARE(PropertyList::isEqual(a, b), equal);
        // Checked in both orders, so isEqual must be symmetric.
        QCOMPARE(PropertyList::isEqual(b, a), equal);
    }

    void absentAndEmptyDictionariesDiffer()
    {
        // An absent dictionary differs from an empty one, and two absent ones are equal.
        QVERIFY(!PropertyList::isEqual(std::optional<QVariantMap>(), std::optional<QVariantMap>(QVariantMap())));
        QVERIFY(PropertyList::isEqual(std::optional<QVariantMap>(), std::optional<QVariantMap>()));
    }

    void stringWithFormat_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QString>("expected");
        // %@ takes any value as text.
        QTest::newRow("objects") << "Caught %@: %@" << QVariantList {QStringLiteral("Err"), QStringLiteral("why")}
                                 << "Caught Err: why";
        QTest::newRow("long") << "Unsupported device type: %ld" << QVariantList {qlonglong(7)}
                              << "Unsupported device type: 7";
        QTest::newRow("unsigned") << "encoding: %u" << QVariantList {quint64(4)} << "encoding: 4";
        QTest::newRow("int and percent") << "%d%% done" << QVariantList {50} << "50% done";
        // 1.005e3 is 1005, so "%.2f" gives "1005.00".
        QTest::newRow("real precision") << "%.2f km" << QVariantList {1.005e3} << "1005.00 km";
        QTest::newRow("positional") << "%2$@ then %1$@" << QVariantList {QStringLiteral("a"), QStringLiteral("b")}
                                    << "b then a";
        // Percent signs inside a value are copied as they are, never read as a format.
        QTest::newRow("value with percent is not a format")
            << "Name: %@" << QVariantList {QStringLiteral("%@ %d %n")} << "Name: %@ %d %n";
        // A conversion with no value gives an empty string.
        QTest::newRow("missing value") << "a %@ b" << QVariantList {} << "a  b";
        QTest::newRow("address and port")
            << "%s:%d" << QVariantList {QStringLiteral("10.0.0.2"), 8080} << "10.0.0.2:8080";
        // A lone percent at the end stays in the output.
        QTest::newRow("trailing percent") << "100%" << QVariantList {} << "100%";
    }

    void stringWithFormat()
    {
        QFETCH(QString, format);
        QFETCH(QVariantList, args);
        QFETCH(QString, expected);
        QCOMPARE(::stringWithFormat(format, args), expected);
    }

    // Sizes in messages: the unit that keeps the number short, never rounded up.
    void byteSizeText()
    {
        // 1048575 bytes are 1023.999 KiB, shown as "1023.9 KiB": cut, not rounded up to 1024 or to
        // 1 MiB. Whole numbers carry no ".0".
        const QList<QPair<qint64, QString>> cases {
            {0, "0 bytes"},
            {1023, "1023 bytes"},
            {4096, "4 KiB"},
            {1536, "1.5 KiB"},
            {1024 * 1024 - 1, "1023.9 KiB"},
            {536870912, "512 MiB"},
            {qint64(1536) * 1024, "1.5 MiB"},
            {qint64(128) << 20, "128 MiB"},
        };
        for (const auto &[bytes, text] : cases)
            QCOMPARE(::byteSizeText(bytes), text);
    }

    void bundleLookups()
    {
        const QString root = m_dir.filePath(QStringLiteral("Bundle"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/share/resources")));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/libexec/tool/bin")));
        QVERIFY(PropertyList::write(root + QStringLiteral("/Info.plist"),
            QVariantMap {{QStringLiteral("CFBundleName"), QStringLiteral("Probe")},
                {QStringLiteral("CFBundleVersion"), QStringLiteral("7")}}));
        QFile resource(root + QStringLiteral("/share/resources/Data.plist"));
        QVERIFY(resource.open(QIODevice::WriteOnly));
        resource.close();
        QFile tool(root + QStringLiteral("/libexec/tool/bin/tool"));
        QVERIFY(tool.open(QIODevice::WriteOnly));
        tool.close();
        QFile plain(root + QStringLiteral("/libexec/tool/bin/plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // Only tool gets its owner's execute bit; plain, without one, is not found as an
        // executable.
        tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);

        AppBundle::setBundlePath(root);
        QCOMPARE(AppBundle::bundlePath(), root);
        QCOMPARE(AppBundle::bundleName(), QStringLiteral("Probe"));
        QCOMPARE(
            AppBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleVersion")).toString(), QStringLiteral("7"));
        // A resource is looked up by name and extension under share/resources, and the full path
        // comes back.
        QCOMPARE(AppBundle::pathForResource(QStringLiteral("Data"), QStringLiteral("plist")).value_or(QString()),
            resource.fileName());
        QVERIFY(!AppBundle::pathForResource(QStringLiteral("Data"), QStringLiteral("xml")));
        // A name climbing out with ".." is refused, for resources and for executables alike.
        QVERIFY(!AppBundle::pathForResource(QStringLiteral("../Info"), QStringLiteral("plist")));
        QCOMPARE(AppBundle::pathForAuxiliaryExecutable(QStringLiteral("tool/bin/tool")).value_or(QString()),
            tool.fileName());
        QVERIFY(!AppBundle::pathForAuxiliaryExecutable(QStringLiteral("tool/bin/plain")));
        QVERIFY(!AppBundle::pathForAuxiliaryExecutable(QStringLiteral("../Info.plist")));

        // With an empty path, the lookups go back to the bundle described below.
        AppBundle::setBundlePath(QString());
        // The staged bundle of the build, with its link to the system's GPSBabel.
        QCOMPARE(AppBundle::bundleName(), QStringLiteral("Trelvane"));
        QVERIFY(AppBundle::pathForAuxiliaryExecutable(QStringLiteral("gpsbabel/bin/gpsbabel")));
        QVERIFY(
            !AppBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleShortVersionString")).toString().isEmpty());
    }

    void notifications()
    {
        NotificationCenter center;
        int a = 0;
        int objectA = 0;
        int any = 0;
        // Two distinct variables, whose addresses serve as two different senders.
        const int sender = 0;
        const int other = 0;
        // Observes "A" from any sender. The token is kept so that it can be removed later.
        const auto tokenA = center.addObserver(QStringLiteral("A"), nullptr, [&](const Notification &) { ++a; });
        // Observes "A" only when it is posted with &sender.
        center.addObserver(QStringLiteral("A"), &sender, [&](const Notification &n) {
            ++objectA;
            QCOMPARE(n.userInfo.value(QStringLiteral("k")).toInt(), 1);
        });
        auto *context = new QObject;
        // An empty name and a null sender observe every post. The observer is tied to context.
        center.addObserver(
            QString(), nullptr, [&](const Notification &) { ++any; }, context);
        center.post(QStringLiteral("A"), &sender, {{QStringLiteral("k"), 1}});
        center.post(QStringLiteral("A"), &other, {{QStringLiteral("k"), 1}});
        center.post(QStringLiteral("B"), nullptr);
        // Both posts of "A" reach a, only the first reaches objectA, and all three posts reach
        // any.
        QCOMPARE(a, 2);
        QCOMPARE(objectA, 1);
        QCOMPARE(any, 3);
        // Removing the token and deleting context each silence one observer; the sender-bound
        // observer still hears the next post.
        center.removeObserver(tokenA);
        delete context;
        center.post(QStringLiteral("A"), &sender, {{QStringLiteral("k"), 1}});
        QCOMPARE(a, 2);
        QCOMPARE(any, 3);
        QCOMPARE(objectA, 2);

        // An observer removed by another one during a post hears nothing more.
        NotificationCenter::Token second = 0;
        int secondCalls = 0;
        center.addObserver(QStringLiteral("C"), nullptr, [&](const Notification &) { center.removeObserver(second); });
        second = center.addObserver(QStringLiteral("C"), nullptr, [&](const Notification &) { ++secondCalls; });
        // The first observer runs before the second and removes it, so the second is never called.
        center.post(QStringLiteral("C"), nullptr);
        QCOMPARE(secondCalls, 0);
    }

    void systemLogMirrorIsCapped()
    {
        const QString mirror = m_dir.filePath(QStringLiteral("mirror/app.log"));
        // The mirror's folder does not exist yet; logging creates it.
        SystemLog::setMirrorFilePath(mirror);
        SystemLog::log(QStringLiteral("first line"));
        QFile file(mirror);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("first line"));
        file.close();
        const QString big(4096, QLatin1Char('x'));
        // Writes ten chunks of 4096 characters more than the limit holds, forcing at least one
        // rotation.
        for (int i = 0; i < int(SystemLog::kMirrorLimit / 4096) + 10; ++i)
            SystemLog::log(big);
        // The 8192 bytes allow for one entry past the cap.
        QVERIFY(QFileInfo(mirror).size() <= SystemLog::kMirrorLimit + 8192);
        // The rotated file keeps the ".1" suffix.
        QVERIFY(QFileInfo::exists(mirror + QStringLiteral(".1")));
        // Neither the group nor others may read the mirror.
        QCOMPARE(QFileInfo(mirror).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
            QFileDevice::Permissions());
    }

    void systemLogMirrorThatIsNoFileIsNotWaitedOn()
    {
        // A FIFO in the mirror's place: log() must neither wait for a reader nor write into it.
        const QString mirror = m_dir.filePath(QStringLiteral("fifo/app.log"));
        QVERIFY(QDir().mkpath(QFileInfo(mirror).path()));
        // makeFifo and endsWithoutWaitingOnFifo check that log() returns without a reader on the
        // FIFO.
        QVERIFY(makeFifo(mirror));
        SystemLog::setMirrorFilePath(mirror);
        QVERIFY(endsWithoutWaitingOnFifo(mirror, [] { SystemLog::log(QStringLiteral("into a FIFO")); }));
        // Points the mirror at a regular file again, so later logging does not reach the FIFO.
        SystemLog::setMirrorFilePath(m_dir.filePath(QStringLiteral("after.log")));
    }

    void systemLogMirrorThatCannotRotateStaysCapped()
    {
        // The rotated file's name is taken by a folder that cannot be removed: the mirror is started
        // afresh instead of growing without end.
        const QString mirror = m_dir.filePath(QStringLiteral("stuck/app.log"));
        // A folder with content sits at the rotated file's name.
        QVERIFY(QDir().mkpath(mirror + QStringLiteral(".1/inside")));
        SystemLog::setMirrorFilePath(mirror);
        const QString big(4096, QLatin1Char('x'));
        // Logs twice the limit's worth, so a mirror that kept growing would be far past the cap.
        for (int i = 0; i < 2 * int(SystemLog::kMirrorLimit / 4096) + 10; ++i)
            SystemLog::log(big);
        SystemLog::log(QStringLiteral("last line"));
        // The mirror is moved to another file before the checks read this one.
        SystemLog::setMirrorFilePath(m_dir.filePath(QStringLiteral("after.log")));
        QVERIFY(QFileInfo(mirror).size() <= SystemLog::kMirrorLimit + 8192);
        QFile file(mirror);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Every entry ends with a line end, and the last entry is still in the restarted mirror.
        QVERIFY(file.readAll().endsWith("last line\n"));
        // The folder in the rotated file's place is left as it was.
        QVERIFY(QFileInfo::exists(mirror + QStringLiteral(".1/inside")));
    }
};

// Provides main with a QCoreApplication and no GUI. The moc output is included because the
// Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(PlatformTest)
#include "tst_platform.moc"
