// Factory defaults and the user-defaults store over them.

#include "platform/PropertyList.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "support/FifoRelease.h"
#include "support/LockHolder.h"
#include "support/SharedBinaryPlist.h"
#include "utilities/NSUserDefaultsTrelvane.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr int kSaves = 400;

// The child mode: saves "<name>-<i>" and "<name>-last" = i, one save each, kSaves times; exits 0 when
// every save said it was done.
int savingChild(const QString &path, const QString &name)
{
    UserDefaults store(path);
    for (int i = 0; i < kSaves; ++i) {
        store.setInteger(i, name + QLatin1Char('-') + QString::number(i));
        store.setInteger(i, name + QStringLiteral("-last"));
        if (!store.synchronize())
            return 1;
    }
    return 0;
}

// The child mode of the quit: the application's store gets two changes, and main returns with them
// pending while another process may hold the lock. "exiting" is said once main has returned, before
// the store's own saving at exit (handlers registered later run first).
int quittingChild(const QString &configHome, const QString &log, int lockWaitMs)
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    SystemLog::setMirrorFilePath(log);
    UserDefaults &defaults = UserDefaults::standard();
    defaults.setSaveTiming(lockWaitMs, 200);
    defaults.setInteger(7, QStringLiteral("quitNumber"));
    defaults.setObject(QStringLiteral("x"), QStringLiteral("quitText"));
    std::atexit([] {
        std::puts("exiting");
        std::fflush(stdout);
    });
    return 0;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class DefaultsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void forcedKeys_data();
    void forcedKeys();
    void bundleFileValues();
    void userValueWinsOverFactoryValue();
    void storedValuesKeepTheirKind();
    void realsReadAsIntegers_data();
    void realsReadAsIntegers();
    void resetObjectStoresNothing();
    void damagedFileIsKeptBeside_data();
    void damagedFileIsKeptBeside();
    void otherThanAFileIsKeptBeside_data();
    void otherThanAFileIsKeptBeside();
    void twoProcessesSavingAtOnce();
    void savesWaitOffTheCallersThread_data();
    void savesWaitOffTheCallersThread();
    void quitSavesOnceTheLockIsFree_data();
    void quitSavesOnceTheLockIsFree();
    void unsavableFileIsKeptBeside_data();
    void unsavableFileIsKeptBeside();

private:
    // What the system log got since it was offset bytes long.
    QByteArray logSince(qint64 offset) const { return readAll(m_log).mid(offset); }

    QTemporaryDir m_dir;
    QString m_log;
};

void DefaultsTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The store's file goes into this folder; set before anything uses the store.
    qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toUtf8());
    m_log = m_dir.filePath(QStringLiteral("system.log"));
    SystemLog::setMirrorFilePath(m_log);
}

void DefaultsTest::forcedKeys_data()
{
    QTest::addColumn<QByteArray>("fileText");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("metric");

    const QByteArray againstForced
        = "<plist version=\"1.0\"><dict><key>KMLUseMetricUnits</key><false/>"
          "<key>UpdaterAutomaticallyUpdate</key><true/><key>other</key><integer>7</integer></dict></plist>";
    const QByteArray metricFile = "<plist version=\"1.0\"><dict><key>KMLUseMetricUnits</key><true/>"
                                  "<key>other</key><integer>7</integer></dict></plist>";
    QTest::newRow("metric locale over a file saying false") << againstForced << "de_DE" << true;
    QTest::newRow("US locale over a file saying true") << metricFile << "en_US" << false;
    QTest::newRow("no file") << QByteArray() << "fr_FR" << true;
    QTest::newRow("file not a dictionary") << QByteArray("<plist version=\"1.0\"><array/></plist>") << "en_US" << false;
}

void DefaultsTest::forcedKeys()
{
    QFETCH(QByteArray, fileText);
    QFETCH(QString, locale);
    QFETCH(bool, metric);

    std::optional<QString> path;
    if (!fileText.isEmpty()) {
        path = m_dir.filePath(QStringLiteral("defaults.plist"));
        QFile file(*path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(fileText);
    } else {
        path = m_dir.filePath(QStringLiteral("missing.plist"));
    }
    const QVariantMap defaults = UserDefaults::buildFactoryDefaults(path, QLocale(locale));
    QVERIFY(PropertyList::isEqual(defaults.value(QStringLiteral("KMLUseMetricUnits")), metric));
    QVERIFY(PropertyList::isEqual(defaults.value(kUpdaterAutomaticallyUpdateKey), false));
    const bool readable = fileText.contains("<dict>");
    QCOMPARE(defaults.contains(QStringLiteral("other")), readable);
    if (readable)
        QVERIFY(PropertyList::isEqual(defaults.value(QStringLiteral("other")), qlonglong(7)));
    QCOMPARE(defaults.size(), readable ? 3 : 2);
}

void DefaultsTest::bundleFileValues()
{
    const auto file = PropertyList::readDictionary(
        qEnvironmentVariable("TRELVANE_SOURCE_DIR") + QStringLiteral("/resources/UserDefaults.plist"));
    QVERIFY(file);
    const QVariantMap defaults = factoryDefaults();
    for (auto it = file->cbegin(); it != file->cend(); ++it) {
        if (it.key() == QLatin1String("KMLUseMetricUnits") || it.key() == kUpdaterAutomaticallyUpdateKey)
            continue;
        QVERIFY2(PropertyList::isEqual(defaults.value(it.key()), it.value()), qPrintable(it.key()));
    }
    QVERIFY(PropertyList::isEqual(defaults.value(kUpdaterAutomaticallyUpdateKey), false));
    QVERIFY(PropertyList::isEqual(
        defaults.value(QStringLiteral("KMLUseMetricUnits")), QLocale().measurementSystem() == QLocale::MetricSystem));
    // Built once: the same dictionary every call.
    QVERIFY(PropertyList::isEqual(QVariant(factoryDefaults()), QVariant(defaults)));
}

void DefaultsTest::userValueWinsOverFactoryValue()
{
    UserDefaults &defaults = UserDefaults::standard();
    const QString key = QStringLiteral("gpsImportSelectedDataType");
    // Registered on first use, before any read.
    QCOMPARE(defaults.integerForKey(key), factoryDefaults().value(key).toLongLong());
    QVERIFY(!defaults.persistentObjectForKey(key));

    defaults.setInteger(1, key);
    QCOMPARE(defaults.integerForKey(key), 1);
    defaults.removeObjectForKey(key);
    QCOMPARE(defaults.integerForKey(key), 2);
    QVERIFY(!defaults.persistentObjectForKey(key));

    QVERIFY(!defaults.objectForKey(QStringLiteral("neverSet")));
    QCOMPARE(defaults.boolForKey(QStringLiteral("neverSet")), false);
    QVERIFY(!defaults.stringForKey(QStringLiteral("neverSet")));
}

void DefaultsTest::storedValuesKeepTheirKind()
{
    const QString path = m_dir.filePath(QStringLiteral("kinds/Kinds.plist"));
    {
        UserDefaults store(path);
        store.setBool(true, QStringLiteral("flag"));
        store.setInteger(42, QStringLiteral("count"));
        store.setObject(QStringLiteral("1"), QStringLiteral("text"));
        store.setObject(QVariantMap {{QStringLiteral("a"), qlonglong(1)}}, QStringLiteral("dict"));
        QVERIFY(store.synchronize());
    }
    UserDefaults reopened(path);
    QVERIFY(PropertyList::isEqual(*reopened.objectForKey(QStringLiteral("flag")), true));
    QVERIFY(PropertyList::isEqual(*reopened.objectForKey(QStringLiteral("count")), qlonglong(42)));
    QVERIFY(PropertyList::isEqual(*reopened.objectForKey(QStringLiteral("text")), QStringLiteral("1")));
    QVERIFY(PropertyList::isEqual(
        *reopened.objectForKey(QStringLiteral("dict")), QVariantMap {{QStringLiteral("a"), qlonglong(1)}}));
    // The file is a property list a person can read.
    QVERIFY(PropertyList::readDictionary(path));
}

void DefaultsTest::realsReadAsIntegers_data()
{
    QTest::addColumn<QByteArray>("real"); // as the settings file has it
    QTest::addColumn<qint64>("integer");
    QTest::newRow("fraction") << QByteArray("2.9") << qint64(2);
    QTest::newRow("negative fraction") << QByteArray("-2.9") << qint64(-2);
    QTest::newRow("least integer") << QByteArray("-9223372036854775808") << std::numeric_limits<qint64>::min();
    // Values no integer holds read as absent.
    QTest::newRow("2^63") << QByteArray("9223372036854775808") << qint64(0);
    QTest::newRow("beyond the range") << QByteArray("1e300") << qint64(0);
    QTest::newRow("below the range") << QByteArray("-1e19") << qint64(0);
    QTest::newRow("infinity") << QByteArray("inf") << qint64(0);
    QTest::newRow("minus infinity") << QByteArray("-inf") << qint64(0);
    QTest::newRow("NaN") << QByteArray("nan") << qint64(0);
}

void DefaultsTest::realsReadAsIntegers()
{
    QFETCH(QByteArray, real);
    QFETCH(qint64, integer);
    const QString path = m_dir.filePath(QStringLiteral("reals.plist"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>n</key><real>" + real + "</real></dict></plist>");
    file.close();
    const UserDefaults store(path);
    QCOMPARE(PropertyList::kindOf(*store.objectForKey(QStringLiteral("n"))), PropertyList::Kind::Real);
    QCOMPARE(store.integerForKey(QStringLiteral("n")), integer);
}

void DefaultsTest::resetObjectStoresNothing()
{
    UserDefaults reset;
    reset.registerDefaults(factoryDefaults());
    QCOMPARE(reset.integerForKey(QStringLiteral("gpsConvertSelectedDataType")), 2);
    QCOMPARE(*reset.stringForKey(QStringLiteral("gpsConvertSelectedInputFormat")), QStringLiteral("gpx"));
    reset.setInteger(5, QStringLiteral("gpsConvertSelectedDataType"));
    QCOMPARE(reset.integerForKey(QStringLiteral("gpsConvertSelectedDataType")), 5);
    // Nothing of it reaches the application's store.
    QVERIFY(!UserDefaults::standard().persistentObjectForKey(QStringLiteral("gpsConvertSelectedDataType")));
}

void DefaultsTest::damagedFileIsKeptBeside_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("damaged");
    const QByteArray list = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>kept</key><string>x";
    QTest::newRow("NUL in a string") << list + QByteArray(1, '\0') + "y</string></dict></plist>" << true;
    QTest::newRow("truncated") << list << true;
    QTest::newRow("not a dictionary") << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>")
                                      << true;
    QTest::newRow("binary, unfolding into 2.6 GB") << sharedBinaryPlist(9, 4, 10000) << true;
    QTest::newRow("readable") << list + "</string></dict></plist>" << false;
    QTest::newRow("empty") << QByteArray("\n") << false;
    // The size limit, and lists within it that a reader slower than linear takes minutes over.
    const QByteArray readable = list + "</string></dict></plist>";
    QTest::newRow("at the size limit") << readable + QByteArray(UserDefaults::kMaxFileSize - readable.size(), '\n')
                                       << false;
    QTest::newRow("above the size limit")
        << readable + QByteArray(UserDefaults::kMaxFileSize - readable.size() + 1, '\n') << true;
    QTest::newRow("binary, 100,000 references to one integer") << binaryReferencesToOneInteger(100000) << true;
    QTest::newRow("binary, 1,048,570 references to one integer") << binaryReferencesToOneInteger(1048570) << true;
}

void DefaultsTest::damagedFileIsKeptBeside()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, damaged);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Damaged.plist"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    {
        UserDefaults store(path);
        QCOMPARE(store.objectForKey(QStringLiteral("kept")).has_value(), !damaged && contents.contains("kept"));
        store.setInteger(7, QStringLiteral("written"));
        QVERIFY(store.synchronize());
    }
    const QStringList beside = QDir(dir.path()).entryList({QStringLiteral("Damaged.plist.damaged-*")}, QDir::Files);
    QCOMPARE(beside.size(), damaged ? 1 : 0);
    if (damaged) {
        QVERIFY(QRegularExpression(QStringLiteral("^Damaged\\.plist\\.damaged-\\d{8}-\\d{6}$"))
                    .match(beside.first())
                    .hasMatch());
        QFile kept(dir.filePath(beside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), contents);
    }
    // The store goes on in a fresh file.
    QCOMPARE(UserDefaults(path).integerForKey(QStringLiteral("written")), 7);
}

void DefaultsTest::otherThanAFileIsKeptBeside_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << QStringLiteral("fifo");
    QTest::newRow("folder") << QStringLiteral("folder");
    QTest::newRow("link to a FIFO") << QStringLiteral("link");
}

void DefaultsTest::otherThanAFileIsKeptBeside()
{
    // Something at the settings path that is no file: it is not read (a FIFO would hold the start of
    // the application until someone wrote into it), but moved aside, and the settings work.
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Special.plist"));
    const QString fifo = kind == QLatin1String("link") ? dir.filePath(QStringLiteral("elsewhere")) : path;
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    else
        QVERIFY(makeFifo(fifo));
    if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(fifo, path));
    bool synchronized = false;
    QVERIFY(endsWithoutWaitingOnFifo(fifo, [&] {
        UserDefaults store(path);
        store.setInteger(7, QStringLiteral("written"));
        synchronized = store.synchronize();
    }));
    QVERIFY(synchronized);
    const QStringList beside = QDir(dir.path())
                                   .entryList({QStringLiteral("Special.plist.damaged-*")},
                                       QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    QCOMPARE(beside.size(), 1);
    if (kind == QLatin1String("folder"))
        QVERIFY(QFileInfo::exists(dir.filePath(beside.first() + QStringLiteral("/inside"))));
    QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
    QCOMPARE(UserDefaults(path).integerForKey(QStringLiteral("written")), 7);
}

void DefaultsTest::twoProcessesSavingAtOnce()
{
    // Two instances saving the same settings file at the same time, each its own keys: every key
    // of both is there at the end, and each one's last value is its last.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Shared.plist"));
    QList<QProcess *> children;
    for (const QString &name : {QStringLiteral("first"), QStringLiteral("second")}) {
        auto *child = new QProcess(this);
        child->setProcessChannelMode(QProcess::ForwardedChannels);
        child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--saving-child"), path, name});
        children << child;
    }
    for (QProcess *child : std::as_const(children)) {
        QVERIFY(child->waitForFinished(120000));
        QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        QCOMPARE(child->exitCode(), 0);
        delete child;
    }
    const UserDefaults store(path);
    for (const QString &name : {QStringLiteral("first"), QStringLiteral("second")}) {
        for (int i = 0; i < kSaves; ++i)
            QVERIFY2(store.persistentObjectForKey(name + QLatin1Char('-') + QString::number(i)),
                qPrintable(name + QLatin1Char('-') + QString::number(i)));
        QCOMPARE(store.integerForKey(name + QStringLiteral("-last")), kSaves - 1);
    }
}

void DefaultsTest::savesWaitOffTheCallersThread_data()
{
    QTest::addColumn<int>("lockWaitMs");
    QTest::addColumn<bool>("releasedAfterAFailedWait");
    // A wait that ends within the test's own waits: a save that held this thread for it would let
    // the lock go only once its wait had run out, and the log would tell of that failed wait.
    QTest::newRow("released during the save's wait") << 120000 << false;
    QTest::newRow("released after a save's wait ran out") << 300 << true;
}

void DefaultsTest::savesWaitOffTheCallersThread()
{
    // Another process holds the settings lock: a change is read back at once and the event loop
    // keeps turning; the change reaches the file once the lock is let go, by the save that waits
    // for it or by the next try after one that gave up, with no further call.
    QFETCH(int, lockWaitMs);
    QFETCH(bool, releasedAfterAFailedWait);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Locked.plist"));
    LockHolder holder;
    QVERIFY(holder.hold(path + QStringLiteral(".lock")));
    const qint64 logStart = QFileInfo(m_log).size();
    UserDefaults store(path);
    store.setSaveTiming(lockWaitMs, 200);

    store.setInteger(7, QStringLiteral("waiting"));
    QCOMPARE(store.integerForKey(QStringLiteral("waiting")), 7);
    if (releasedAfterAFailedWait) {
        QTRY_VERIFY_WITH_TIMEOUT(logSince(logStart).contains("another process held the file"), 120000);
        holder.release();
    } else {
        // Let go by a timer of this thread: a save waiting here would keep the lock held until its
        // wait ran out.
        QTimer::singleShot(300, this, [&] { holder.release(); });
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        PropertyList::readDictionary(path).value_or(QVariantMap()).value(QStringLiteral("waiting")) == 7, 120000);
    QCOMPARE(logSince(logStart).contains("another process held the file"), releasedAfterAFailedWait);
}

void DefaultsTest::quitSavesOnceTheLockIsFree_data()
{
    QTest::addColumn<bool>("released");
    QTest::newRow("lock let go during the quit") << true;
    QTest::newRow("lock held for good") << false;
}

void DefaultsTest::quitSavesOnceTheLockIsFree()
{
    // The process ends with changes pending while another holds the lock: they are saved once it is
    // let go; if it never is, the log names the keys whose changes were lost.
    QFETCH(bool, released);
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("config"));
    const QFileInfo standard(UserDefaults::standardSettingsPath());
    const QString path = config + QLatin1Char('/') + standard.dir().dirName() + QLatin1Char('/') + standard.fileName();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QString log = dir.filePath(QStringLiteral("child.log"));
    LockHolder holder;
    QVERIFY(holder.hold(path + QStringLiteral(".lock")));

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--quitting-child"), config, log, QString::number(released ? 600000 : 1000)});
    QVERIFY(child.waitForStarted(120000));
    while (!child.canReadLine())
        QVERIFY(child.waitForReadyRead(120000));
    QCOMPARE(child.readLine(), QByteArray("exiting\n"));
    if (released) {
        QVERIFY(!child.waitForFinished(300));
        holder.release();
    }
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    const QVariantMap saved = PropertyList::readDictionary(path).value_or(QVariantMap());
    const QByteArray lostLine = "The user defaults could not be saved to " + QFile::encodeName(path)
        + ": the changes of quitNumber, quitText are lost";
    if (released) {
        QVERIFY(PropertyList::isEqual(saved.value(QStringLiteral("quitNumber")), qlonglong(7)));
        QVERIFY(PropertyList::isEqual(saved.value(QStringLiteral("quitText")), QStringLiteral("x")));
        QVERIFY2(!readAll(log).contains("are lost"), readAll(log).constData());
    } else {
        QVERIFY(!saved.contains(QStringLiteral("quitNumber")));
        QVERIFY2(readAll(log).contains(lostLine), readAll(log).constData());
    }
}

void DefaultsTest::unsavableFileIsKeptBeside_data()
{
    QTest::addColumn<QByteArray>("contents");
    // Within the size limit, but its values are written back larger.
    const QByteArray head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>own</key><integer>5</integer>"
                            "<key>foreign</key><string>";
    const QByteArray tail = "</string></dict></plist>";
    QTest::newRow("larger when saved") << head + QByteArray(UserDefaults::kMaxFileSize - head.size() - tail.size(), '>')
            + tail;
    // From another program, a date with a fraction of a second, which the XML file cannot hold:
    // written, it would be another date.
    const QDateTime fractional = QDateTime::fromMSecsSinceEpoch(1700000000123, QTimeZone::utc());
    QTest::newRow("a value the XML file cannot hold") << PropertyList::toData(
        QVariantMap {{QStringLiteral("own"), qlonglong(5)}, {QStringLiteral("foreign"), fractional}},
        PropertyList::Format::Binary);
}

void DefaultsTest::unsavableFileIsKeptBeside()
{
    // A file the store reads but cannot write back as it is: the save sets it aside and writes the
    // keys the application registers or sets, and every later save works.
    QFETCH(QByteArray, contents);
    QVERIFY(!contents.isEmpty() && contents.size() <= UserDefaults::kMaxFileSize);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Unsavable.plist"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(contents), contents.size());
    }
    {
        UserDefaults store(path);
        store.registerDefaults({{QStringLiteral("own"), qlonglong(1)}});
        QCOMPARE(store.integerForKey(QStringLiteral("own")), 5);
        QSignalSpy setAside(&store, &UserDefaults::fileSetAside);
        store.setInteger(7, QStringLiteral("written"));
        QVERIFY(store.synchronize());
        QCOMPARE(setAside.size(), 1);
        const QString keptAs = setAside.first().first().toString();
        QCOMPARE(store.takeSetAsideFiles(), QStringList {keptAs});
        QCOMPARE(readAll(keptAs), contents);
        QVERIFY(!store.objectForKey(QStringLiteral("foreign")));
        store.setInteger(8, QStringLiteral("later"));
        QVERIFY(store.synchronize());
    }
    const QVariantMap saved = *PropertyList::readDictionary(path);
    QCOMPARE(QStringList(saved.keys()),
        QStringList({QStringLiteral("later"), QStringLiteral("own"), QStringLiteral("written")}));
    QVERIFY(PropertyList::isEqual(saved.value(QStringLiteral("own")), qlonglong(5)));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "--saving-child") == 0)
        return savingChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "--quitting-child") == 0)
        return quittingChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), std::atoi(argv[4]));
    DefaultsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_defaults.moc"
