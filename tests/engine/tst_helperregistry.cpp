// The helper registries and the class side shared by download helpers, with fake classes and
// fixture data files.

#include "engine/GPSConversionHelperManager.h"
#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperDataFile.h"
#include "engine/GPSHelperManager.h"
#include "platform/AppBundle.h"
#include "platform/PropertyList.h"
#include "platform/SystemLog.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// Builds a helper class carrying only a class name and a contract, which is all the registries
// look at in these tests: a Download or Conversion contract decides which registry accepts it, and
// None is refused by both.
GPSHelperClass fakeClass(const QString &name, GPSHelperContract contract)
{
    GPSHelperClass c;
    c.className = name;
    c.contract = contract;
    return c;
}

// Kept at namespace scope so their addresses stay fixed for the whole run; the lookups below are
// compared against &kBabel and the others, so a registry must hand back the very object it was
// given.
const GPSHelperClass kBabel = fakeClass(QStringLiteral("FakeBabel"), GPSHelperContract::Download);
const GPSHelperClass kOther = fakeClass(QStringLiteral("FakeOther"), GPSHelperContract::Download);
const GPSHelperClass kConverter = fakeClass(QStringLiteral("FakeConverter"), GPSHelperContract::Conversion);
const GPSHelperClass kPlain = fakeClass(QStringLiteral("NotAHelper"), GPSHelperContract::None);

// With TRELVANE_FIXTURES_DIR unset this yields "/bundle", and the Info.plist check in initTestCase
// fails at once.
QString fixtureBundle()
{
    return qEnvironmentVariable("TRELVANE_FIXTURES_DIR") + QStringLiteral("/bundle");
}

} // namespace

// QtTest runs the slots in declaration order, and the registries are shared process state, so
// emptyRegistriesAnswerNothing has to stay ahead of every slot that registers a class.
class HelperRegistryTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        // Mirrors the log into the temporary folder so malformedEntriesReadAsEmptyDictionaries can
        // read back the warning it expects.
        SystemLog::setMirrorFilePath(m_dir.filePath(QStringLiteral("log.txt")));
        AppBundle::setBundlePath(fixtureBundle());
        QVERIFY(QFileInfo::exists(fixtureBundle() + QStringLiteral("/Info.plist")));
    }

    // Passes only because nothing has been registered yet in this process.
    void emptyRegistriesAnswerNothing()
    {
        QCOMPARE(GPSConversionHelperManager::helperNames(), QStringList());
        QCOMPARE(GPSConversionHelperManager::helperClassWithInputFormat(QStringLiteral("gpx")), nullptr);
    }

    void downloadRegistry()
    {
        // The same name is registered twice, and the later class replaces the earlier one, so
        // "gpsbabel" resolves to kBabel and not to kOther.
        GPSHelperManager::registerHelperClass(kOther, QStringLiteral("gpsbabel"));
        GPSHelperManager::registerHelperClass(kBabel, QStringLiteral("gpsbabel")); // replaces
        GPSHelperManager::registerHelperClass(kOther, QStringLiteral("iGotU"));
        GPSHelperManager::registerHelperClass(kOther, QStringLiteral("Royaltek"));
        GPSHelperManager::registerHelperClass(kOther, QStringLiteral("pellagrin"));
        GPSHelperManager::registerHelperClass(kOther, QStringLiteral("iTrackU"));
        GPSHelperManager::registerHelperClass(kConverter, QStringLiteral("converter")); // wrong contract
        GPSHelperManager::registerHelperClass(kPlain, QStringLiteral("plain")); // no contract

        QCOMPARE(GPSHelperManager::helperClassWithName(QStringLiteral("gpsbabel")), &kBabel);
        // Lookups are case-sensitive, so "GPSBabel" finds nothing even though "gpsbabel" is
        // registered.
        QCOMPARE(GPSHelperManager::helperClassWithName(QStringLiteral("GPSBabel")), nullptr);
        QCOMPARE(GPSHelperManager::helperClassWithName(QString()), nullptr);
        QCOMPARE(GPSHelperManager::helperClassWithName(QStringLiteral("converter")), nullptr);
        QCOMPARE(GPSHelperManager::helperClassWithName(QStringLiteral("plain")), nullptr);
        // Classes refused for their contract are missing from the names, and the expected order
        // ignores case: gpsbabel, iGotU, iTrackU, pellagrin, Royaltek.
        QCOMPARE(GPSHelperManager::helperNames(),
            (QStringList {QStringLiteral("gpsbabel"), QStringLiteral("iGotU"), QStringLiteral("iTrackU"),
                QStringLiteral("pellagrin"), QStringLiteral("Royaltek")}));
    }

    void conversionRegistry()
    {
        GPSConversionHelperManager::registerHelperClass(kConverter, QStringLiteral("qstarz-bin"));
        // kBabel has a Download contract, so the conversion registry ignores it and "gpx" stays
        // unmapped.
        GPSConversionHelperManager::registerHelperClass(kBabel, QStringLiteral("gpx")); // wrong contract
        QCOMPARE(GPSConversionHelperManager::helperClassWithInputFormat(QStringLiteral("qstarz-bin")), &kConverter);
        QCOMPARE(GPSConversionHelperManager::helperClassWithInputFormat(QStringLiteral("gpx")), nullptr);
        QCOMPARE(GPSConversionHelperManager::helperNames(), QStringList {QStringLiteral("qstarz-bin")});
    }

    void registrationFromManyThreads()
    {
        // Static so the worker lambdas can reach it without a capture, and so the registered
        // addresses stay valid after this slot returns; it is filled completely before any thread
        // starts, because a later push_back could reallocate and move classes that are already
        // registered.
        static std::vector<GPSHelperClass> classes;
        for (int i = 0; i < 64; ++i)
            classes.push_back(fakeClass(QStringLiteral("C%1").arg(i), GPSHelperContract::Conversion));
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            threads << QThread::create([t] {
                // Thread t takes every fourth index starting at t, so thread 1 registers fmt1,
                // fmt5 and so on up to fmt61, and the 4 threads cover all 64 indexes exactly once.
                for (int i = t; i < 64; i += 4)
                    GPSConversionHelperManager::registerHelperClass(classes[size_t(i)], QStringLiteral("fmt%1").arg(i));
            });
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            // Each thread is waited for before it is deleted, because destroying a QThread that is
            // still running is an error.
            thread->wait();
            delete thread;
        }
        // Every format has to map to its own class, so any registration lost to the concurrent
        // writes shows up here.
        for (int i = 0; i < 64; ++i)
            QCOMPARE(GPSConversionHelperManager::helperClassWithInputFormat(QStringLiteral("fmt%1").arg(i)),
                &classes[size_t(i)]);
    }

    void dataFileProtocolsSettingsAndProperties()
    {
        GPSHelperDataFile file(QStringLiteral("Sorted"));
        QCOMPARE(
            file.supportedProtocols(), (QStringList {QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("c")}));
        const auto settings = file.preferredSettingsForProtocol(QStringLiteral("b"));
        QVERIFY(settings);
        // The first check accepts integer 1 for "device", and the second shows that true does not
        // count as 1, so the comparison tells booleans and integers apart.
        QVERIFY(PropertyList::isEqual(QVariant(*settings),
            QVariant(QVariantMap {{QStringLiteral("device"), qlonglong(1)}, {QStringLiteral("erase"), false}})));
        QVERIFY(!PropertyList::isEqual(QVariant(*settings),
            QVariant(QVariantMap {{QStringLiteral("device"), true}, {QStringLiteral("erase"), false}})));
        const auto properties = file.propertiesForProtocol(QStringLiteral("b"));
        QVERIFY(properties);
        QCOMPARE(properties->value(QStringLiteral("vendorID")).toLongLong(), 4292);
        QCOMPARE(file.propertiesForProtocol(QStringLiteral("c"))->value(QStringLiteral("service")).toString(),
            QStringLiteral("_test._tcp"));
        // Protocol keys are matched case-sensitively, and an unknown protocol gives an empty
        // optional.
        QVERIFY(!file.preferredSettingsForProtocol(QStringLiteral("B")));
        QVERIFY(!file.propertiesForProtocol(QStringLiteral("zzz")));
    }

    void unreadableDataFilesGiveNothing_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::newRow("missing") << QStringLiteral("NoSuchHelper");
        QTest::newRow("array root") << QStringLiteral("ArrayRoot");
        QTest::newRow("not a property list") << QStringLiteral("Garbage");
    }

    // All three fixture rows must give no protocols and an empty optional from both lookups.
    void unreadableDataFilesGiveNothing()
    {
        QFETCH(QString, resource);
        GPSHelperDataFile file(resource);
        QCOMPARE(file.supportedProtocols(), QStringList());
        QVERIFY(!file.preferredSettingsForProtocol(QStringLiteral("A")));
        QVERIFY(!file.propertiesForProtocol(QStringLiteral("A")));
    }

    void malformedEntriesReadAsEmptyDictionaries()
    {
        GPSHelperDataFile file(QStringLiteral("Malformed"));
        // The protocol names are still listed, and a missing or wrongly typed entry reads as an
        // empty map rather than as nothing, while the valid half of the entry stays usable.
        QCOMPARE(file.supportedProtocols(),
            (QStringList {QStringLiteral("noProperties"), QStringLiteral("noSettings"),
                QStringLiteral("notADictionary"), QStringLiteral("settingsOfWrongKind")}));
        QCOMPARE(*file.preferredSettingsForProtocol(QStringLiteral("noSettings")), QVariantMap());
        QCOMPARE(
            file.propertiesForProtocol(QStringLiteral("noSettings"))->value(QStringLiteral("vendorID")).toInt(), 1);
        QCOMPARE(*file.propertiesForProtocol(QStringLiteral("noProperties")), QVariantMap());
        QCOMPARE(*file.preferredSettingsForProtocol(QStringLiteral("notADictionary")), QVariantMap());
        QCOMPARE(*file.preferredSettingsForProtocol(QStringLiteral("settingsOfWrongKind")), QVariantMap());
        QFile log(m_dir.filePath(QStringLiteral("log.txt")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("protocol noSettings has no settings dictionary"));
    }

    // The file is rewritten after the first read, yet the second read still reports "x", so each
    // GPSHelperDataFile reads its file only once.
    void dataFileIsReadOnce()
    {
        QTemporaryDir bundle;
        QVERIFY(QDir().mkpath(bundle.filePath(QStringLiteral("share/resources"))));
        const QString path = bundle.filePath(QStringLiteral("share/resources/Once.plist"));
        QVERIFY(PropertyList::write(path,
            QVariantMap {{QStringLiteral("x"),
                QVariantMap {
                    {QStringLiteral("settings"), QVariantMap()}, {QStringLiteral("properties"), QVariantMap()}}}}));
        AppBundle::setBundlePath(bundle.path());
        GPSHelperDataFile file(QStringLiteral("Once"));
        QCOMPARE(file.supportedProtocols(), QStringList {QStringLiteral("x")});
        QVERIFY(PropertyList::write(path, QVariantMap {{QStringLiteral("y"), QVariantMap()}}));
        QCOMPARE(file.supportedProtocols(), QStringList {QStringLiteral("x")});
        // Restores the fixture bundle because creditStringNamesTheBundle takes the bundle name
        // from it.
        AppBundle::setBundlePath(fixtureBundle());
    }

    void creditStringNamesTheBundle()
    {
        // "%@" is replaced by the name found in the fixture bundle's Info.plist.
        QCOMPARE(GPSHelperDataFile::creditString(QStringLiteral("%@ uses the open source tool igotu2gpx.")),
            QStringLiteral("Fixture uses the open source tool igotu2gpx."));
    }
};

QTEST_GUILESS_MAIN(HelperRegistryTest)
#include "tst_helperregistry.moc"
