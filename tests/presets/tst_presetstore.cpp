#include "FakeHelpers.h"
#include "support/FifoRelease.h"
#include "support/OtherUser.h"

#include "engine/GPSHelperRegistration.h"
#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/Localization.h"
#include "platform/ManagedObjectContext.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PropertyList.h"
#include "platform/SystemLog.h"
#include "platform/UnixSignalQuit.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"
#include "utilities/QMRAdditions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUndoStack>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using Map = QVariantMap;

namespace {

const QString kGuidA = QStringLiteral("0A3D1C52-7A4B-4E0F-9C11-3B5E2F6A7D01");
const QString kGuidB = QStringLiteral("1B4E2D63-8B5C-4F10-8D22-4C6F3A7B8E02");
const QString kGuidBeta = QStringLiteral("2C5F3E74-9C6D-4011-9E33-5D7A4B8C9F03");
const QString kGuidAlpha = QStringLiteral("3D6A4F85-AD7E-4122-AF44-6E8B5C9DA004");

Map entry(const QString &name, const QString &helper, const QString &protocol,
    const std::optional<Map> &defaults = Map {{"device", 1}, {"erase", false}})
{
    Map e {{"name", name}, {"helper", helper}, {"protocol", protocol}};
    if (defaults)
        e.insert("defaultSettings", *defaults);
    return e;
}

Map tableAB()
{
    return Map {{kGuidA, entry("Aardvark", "fakeA", "second")}, {kGuidB, entry("Bee", "fakeB", "third")}};
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList namesInOrder(ManagedObjectContext *context)
{
    QStringList names;
    const auto presets = qmr_fetchAllInManagedObjectContext<GPSPreset>(context);
    for (GPSPreset *preset : *presets)
        names.append(QStringLiteral("%1=%2").arg(preset->name()).arg(preset->sortIndexValue()));
    return names;
}

void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Child process: opens the store of XDG_DATA_HOME, edits preset A and keeps running until it is
// killed ("kill") or told to quit by a signal ("term", with saves after changes held back).
int runChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray mode = argv[2];
    FakeHelpers::registerAll();
    ErrorPresenter::setPresenter(
        [](const PlatformError &error) { print(QStringLiteral("error ") + error.localizedDescription); });
    // As a desktop session starts the application, whatever the test runner ignores.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    if (mode == "term" && !UnixSignalQuit::install())
        return 3;
    GPSPresetManager *manager = GPSPresetManager::presetManager();
    if (mode == "no-folder") {
        // Every way to the store once more, then a quit.
        if (manager->managedObjectContext() || manager->saveAndWait())
            return 2;
        manager->applicationWillTerminate();
        print(QStringLiteral("done"));
        return 0;
    }
    if (mode == "term")
        manager->setAutosaveDelay(60 * 1000);
    GPSPreset *preset = GPSPreset::presetWithGUID(kGuidA, manager->managedObjectContext());
    if (!preset)
        return 2;
    Map settings = preset->settingsDictionary().value_or(Map());
    settings.insert("serialDeviceName", "ttyEdited");
    preset->setSettingsDictionary(settings);
    print(QStringLiteral("edited ") + manager->storeFilePath());
    return QCoreApplication::exec();
}

} // namespace

class TestPresetStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstRun();
    void reopenKeepsEditsAndKinds();
    void savedStoreKeepsItsOwner();
    void renumbering();
    void arrangementSurvivesRestarts_data();
    void arrangementSurvivesRestarts();
    void earlierStoreFileIsCopied();
    void refusedStoreFile_data();
    void refusedStoreFile();
    void storePastTheLimitIsSetAside_data();
    void storePastTheLimitIsSetAside();
    void mergeNearTheLimitIsSaved();
    void openingGrowsLinearly();
    void storeThatIsNoRegularFile_data();
    void storeThatIsNoRegularFile();
    void storeWhereNoneCanBe_data();
    void storeWhereNoneCanBe();
    void missingDataFolderGivesOneAlert();
    void missingFactoryTable();
    void failedSaveIsPresentedOnce();
    void killedProcessKeepsEdit();
    void shippedFactoryTable();
    void terminationSignalSaves_data();
    void terminationSignalSaves();

private:
    void writeTable(const std::optional<Map> &table);
    std::unique_ptr<GPSPresetManager> open() { return std::make_unique<GPSPresetManager>(m_data->path()); }
    QString storePath() const { return QDir(m_data->path()).filePath(QStringLiteral("GPSPreset-7.0.storedata")); }
    // Runs the child in a mode until it reports its edit; returns the process (or null on failure).
    std::unique_ptr<QProcess> startChild(const QString &mode);
    QString childFolder() const { return m_data->filePath(QStringLiteral("Trelvane")); }
    bool childEditIsStored();

    std::unique_ptr<QTemporaryDir> m_bundle;
    std::unique_ptr<QTemporaryDir> m_data;
    QList<PlatformError> m_errors;
};

void TestPresetStore::initTestCase()
{
    FakeHelpers::registerAll();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestPresetStore::init()
{
    m_bundle = std::make_unique<QTemporaryDir>();
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(m_bundle->filePath(QStringLiteral("share/resources"))));
    AppBundle::setBundlePath(m_bundle->path());
    writeTable(tableAB());
    m_errors.clear();
    ErrorPresenter::setPresenter([this](const PlatformError &error) { m_errors.append(error); });
}

void TestPresetStore::cleanup()
{
    ErrorPresenter::setPresenter({});
    AppBundle::setBundlePath(QString());
}

void TestPresetStore::writeTable(const std::optional<Map> &table)
{
    const QString path = m_bundle->filePath(QStringLiteral("share/resources/GPSPresets.plist"));
    QFile::remove(path);
    if (table)
        QVERIFY(PropertyList::write(path, *table));
}

void TestPresetStore::firstRun()
{
    Map table = tableAB();
    table.insert(kGuidBeta, entry("beta", "fakeA", "first"));
    table.insert(kGuidAlpha, entry("Alpha", "fakeC", "alpha", std::nullopt));
    writeTable(table);
    QVERIFY(!QFile::exists(storePath()));

    auto manager = open();
    ManagedObjectContext *context = manager->managedObjectContext();
    QVERIFY(context);
    QCOMPARE(namesInOrder(context), (QStringList {"Aardvark=0", "Alpha=1", "Bee=2", "beta=3"}));
    QVERIFY(manager->waitForSaves());
    QVERIFY(QFile::exists(storePath()));
    QVERIFY(!context->hasChanges());
    QCOMPARE(context->undoManager()->count(), 0);
    QVERIFY(m_errors.isEmpty());

    GPSPreset *bee = GPSPreset::presetWithGUID(kGuidB, context);
    QVERIFY(bee);
    QCOMPARE(bee->protocol(), std::optional<QString>(QStringLiteral("third")));
    QVERIFY(PropertyList::isEqual(bee->settingsDictionary(), Map {{"device", 2}, {"erase", false}}));
}

void TestPresetStore::reopenKeepsEditsAndKinds()
{
    const Map edited {{"device", 1}, {"erase", true}, {"serialDeviceName", "ttyUSB0"}};
    {
        auto manager = open();
        GPSPreset *a = GPSPreset::presetWithGUID(kGuidA, manager->managedObjectContext());
        a->setSettingsDictionary(edited);
        a->setNotes(QString());
        manager->applicationWillTerminate();
    }
    auto manager = open();
    GPSPreset *a = GPSPreset::presetWithGUID(kGuidA, manager->managedObjectContext());
    QVERIFY(a);
    QVERIFY(PropertyList::isEqual(a->settingsDictionary(), edited));
    QCOMPARE(a->settingsDictionary()->value("erase").typeId(), QMetaType::Bool);
    QCOMPARE(a->settingsDictionary()->value("device").typeId(), QMetaType::LongLong);
    QVERIFY(PropertyList::isEqual(a->defaultSettingsDictionary(), Map {{"device", 1}, {"erase", false}}));
    QCOMPARE(a->notes(), std::optional<QString>(QString()));
    QCOMPARE(a->addlArguments(), std::nullopt);
    QCOMPARE(manager->managedObjectContext()->undoManager()->count(), 0);
}

// Root saving a store that belongs to another user: the saved store is still that user's, with the
// same group and mode, and never gains a set-ID bit.
void TestPresetStore::savedStoreKeepsItsOwner()
{
    if (!otherUserSkipReason().isEmpty())
        QSKIP(qPrintable(otherUserSkipReason()));
    open()->applicationWillTerminate();
    QVERIFY(giveToNobody(storePath()));
    QCOMPARE(::chmod(QFile::encodeName(storePath()).constData(), 06664), 0);
    struct stat before
    {
    };
    QCOMPARE(::stat(QFile::encodeName(storePath()).constData(), &before), 0);
    {
        auto manager = open();
        GPSPreset *a = GPSPreset::presetWithGUID(kGuidA, manager->managedObjectContext());
        QVERIFY(a);
        a->setNotes(QStringLiteral("saved by root"));
        manager->applicationWillTerminate();
    }
    struct stat after
    {
    };
    QCOMPARE(::stat(QFile::encodeName(storePath()).constData(), &after), 0);
    QVERIFY(after.st_ino != before.st_ino);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(int(after.st_mode & 07777), 0664);
    QVERIFY(m_errors.isEmpty());
}

void TestPresetStore::renumbering()
{
    QString userGuid;
    {
        auto manager = open();
        ManagedObjectContext *context = manager->managedObjectContext();
        GPSPreset::presetWithGUID(kGuidA, context)->setSortIndexValue(3);
        GPSPreset::presetWithGUID(kGuidB, context)->setSortIndexValue(0);
        GPSPreset *user = GPSPreset::presetWithGUID(kGuidA, context)->clone();
        user->setName(QStringLiteral("Mine"));
        user->setSortIndexValue(1);
        userGuid = user->guid();
        QVERIFY(manager->saveAndWait());
    }
    Map table = tableAB();
    table.insert(kGuidBeta, entry("beta", "fakeA", "first"));
    table.insert(kGuidAlpha, entry("Alpha", "fakeA", "first"));
    writeTable(table);
    // The stored presets keep their order, the user's among them, numbered from 0; the new ones
    // follow by name.
    {
        auto manager = open();
        QCOMPARE(namesInOrder(manager->managedObjectContext()),
            (QStringList {"Bee=0", "Mine=1", "Aardvark=2", "Alpha=3", "beta=4"}));
    }
    // Presets that left the table stay, in their places and with their factory settings.
    writeTable(Map {{kGuidB, table.value(kGuidB)}});
    for (int run = 0; run < 2; ++run) {
        auto manager = open();
        ManagedObjectContext *context = manager->managedObjectContext();
        QCOMPARE(namesInOrder(context), (QStringList {"Bee=0", "Mine=1", "Aardvark=2", "Alpha=3", "beta=4"}));
        QVERIFY(GPSPreset::presetWithGUID(kGuidA, context)->isResettable());
        QVERIFY(GPSPreset::presetWithGUID(userGuid, context)->isEditable());
    }
}

void TestPresetStore::arrangementSurvivesRestarts_data()
{
    // The order the editor leaves (numbered 0 to n-1 by a duplicate or a drag); "Mine" and "Yours"
    // are the user's presets.
    QTest::addColumn<QStringList>("arranged");
    QTest::newRow("copy below the first preset") << QStringList {"Aardvark", "Mine", "Bee", "beta"};
    QTest::newRow("copies first, factory order changed") << QStringList {"Mine", "Yours", "Bee", "Aardvark", "beta"};
    QTest::newRow("copies between and last") << QStringList {"Bee", "Mine", "beta", "Aardvark", "Yours"};
}

void TestPresetStore::arrangementSurvivesRestarts()
{
    QFETCH(QStringList, arranged);
    Map table = tableAB();
    table.insert(kGuidBeta, entry("beta", "fakeA", "first"));
    writeTable(table);
    {
        auto manager = open();
        ManagedObjectContext *context = manager->managedObjectContext();
        QMap<QString, GPSPreset *> byName;
        const auto presets = qmr_fetchAllInManagedObjectContext<GPSPreset>(context);
        for (GPSPreset *preset : *presets)
            byName.insert(preset->name(), preset);
        for (const QString &name : arranged) {
            if (byName.contains(name))
                continue;
            GPSPreset *copy = byName.value(QStringLiteral("Bee"))->clone();
            copy->setName(name);
            byName.insert(name, copy);
        }
        for (int i = 0; i < arranged.size(); ++i)
            byName.value(arranged.at(i))->setSortIndexValue(i);
        QVERIFY(manager->saveAndWait());
    }
    // A new factory preset joins at the end.
    table.insert(kGuidAlpha, entry("Alpha", "fakeA", "first"));
    writeTable(table);
    QStringList expected;
    for (int i = 0; i < arranged.size(); ++i)
        expected.append(QStringLiteral("%1=%2").arg(arranged.at(i)).arg(i));
    expected.append(QStringLiteral("Alpha=%1").arg(arranged.size()));
    for (int run = 0; run < 2; ++run) {
        auto manager = open();
        QCOMPARE(namesInOrder(manager->managedObjectContext()), expected);
    }
}

void TestPresetStore::earlierStoreFileIsCopied()
{
    {
        auto manager = open();
        GPSPreset::presetWithGUID(kGuidA, manager->managedObjectContext())->clone()->setName(QStringLiteral("Mine"));
        QVERIFY(manager->saveAndWait());
    }
    const QString earlier = QDir(m_data->path()).filePath(QStringLiteral("GPSPreset.storedata"));
    QVERIFY(QFile::rename(storePath(), earlier));
    const QByteArray earlierContents = readAll(earlier);

    // The copy has no number: it lists before the stored presets, and keeps that place.
    auto manager = open();
    QCOMPARE(namesInOrder(manager->managedObjectContext()), (QStringList {"Mine=0", "Aardvark=1", "Bee=2"}));
    QVERIFY(manager->waitForSaves());
    QVERIFY(QFile::exists(storePath()));
    QCOMPARE(readAll(earlier), earlierContents);
    QVERIFY(m_errors.isEmpty());
}

void TestPresetStore::refusedStoreFile_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("code");
    const QByteArray head = "<?xml version=\"1.0\"?><objectstore format=\"1\" modelVersion=\"7.0\">"
                            "<object entity=\"GPSPreset\" id=\"1\"><string key=\"name\">A</string>";
    const QByteArray tail = "</object></objectstore>\n";
    QTest::newRow("damaged") << QByteArray("<objectstore format=\"1\" modelVersion=\"7.0\"><object")
                             << int(PersistentStoreCoordinator::FileCorruptError);
    QTest::newRow("another model version")
        << QByteArray("<?xml version=\"1.0\"?><objectstore format=\"1\" modelVersion=\"6.0\"/>")
        << int(PersistentStoreCoordinator::IncompatibleVersionError);
    QTest::newRow("nested 10000 deep (210 KB)") << head + "<dict key=\"settings\">"
            + QByteArray("<dict key=\"k\">").repeated(9999) + QByteArray("</dict>").repeated(10000)
            + tail << int(PersistentStoreCoordinator::FileCorruptError);
    // One entity of 4,000 characters, referred to until the file has the size given: expanded, the
    // largest would take gigabytes. Refused unexpanded, as damaged.
    const auto entities = [&](int size) {
        const QByteArray declaration = "<!DOCTYPE objectstore [<!ENTITY e \"" + QByteArray(4000, 'x') + "\">]>";
        const QByteArray start = "<?xml version=\"1.0\"?>" + declaration + head.mid(21).replace("A</string>", "");
        const QByteArray end = "</string>" + tail;
        return start + QByteArray("&e;").repeated((size - start.size() - end.size()) / 3) + end;
    };
    for (const int kilobytes : {19, 79, 750}) {
        QTest::addRow("entity referred to, %d KB", kilobytes)
            << entities(kilobytes * 1000) << int(PersistentStoreCoordinator::FileCorruptError);
    }
    const QString utf16
        = QStringLiteral("\uFEFF") + QString::fromUtf8(entities(20000)).replace("?>", " encoding=\"UTF-16\"?>");
    QTest::newRow("entity referred to, in UTF-16") << QByteArray(reinterpret_cast<const char *>(utf16.utf16()),
        utf16.size() * 2) << int(PersistentStoreCoordinator::FileCorruptError);
    QTest::newRow("undeclared entity") << QByteArray(head).replace("A</string>", "&e;</string>") + tail
                                       << int(PersistentStoreCoordinator::FileCorruptError);
}

void TestPresetStore::refusedStoreFile()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, code);
    {
        QFile file(storePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    // The file's opens, counted between the requests (the kernel merges like events not yet read).
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(storePath()).constData(), IN_OPEN) >= 0);
    const auto opens = [watch] {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t size; (size = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + size;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                count += (event->mask & IN_OPEN) ? 1 : 0;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    };
    const QString log = m_data->filePath(QStringLiteral("log.txt"));
    SystemLog::setMirrorFilePath(log);
    auto manager = open();
    QCOMPARE(opens(), 1);
    // The requests after the failure (the import screen's, the editor's) have their answer without
    // reading the file again, nor saying it again.
    QVERIFY(!manager->managedObjectContext());
    QVERIFY(!manager->managedObjectContext());
    QCOMPARE(opens(), 0);
    manager->applicationWillTerminate();
    QVERIFY(readAll(storePath()) == contents);
    ::close(watch);
    SystemLog::setMirrorFilePath(QString());
    QVERIFY2(!readAll(log).contains("preset store"), readAll(log).constData());

    // The user is told once: the store's own error, which names the file.
    QCOMPARE(m_errors.size(), 1);
    QCOMPARE(m_errors.at(0).code, code);
    QVERIFY(m_errors.at(0).localizedDescription.contains(QLatin1String("GPSPreset-7.0.storedata")));
    if (code == int(PersistentStoreCoordinator::FileCorruptError))
        QCOMPARE(m_errors.at(0).localizedDescription,
            QStringLiteral("The store file \u201cGPSPreset-7.0.storedata\u201d is damaged or is not a store file."));
}

void TestPresetStore::storePastTheLimitIsSetAside_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("code");
    const QByteArray head = "<?xml version=\"1.0\"?><objectstore format=\"1\" modelVersion=\"7.0\">";
    const QByteArray named = "<object entity=\"GPSPreset\" id=\"%1\"><string key=\"name\">Mine</string></object>\n";
    QTest::newRow("a file larger than any store") << head + QByteArray(named).replace("%1", "1") + "</objectstore>\n"
            + QByteArray(int(PersistentStoreCoordinator::kMaximumFileSize), ' ')
                                                  << int(PersistentStoreCoordinator::FileTooLargeError);
    // Within the size limit, but more presets than anyone keeps: each would also take a sort number
    // at the merge, and the store's save would pass the limit at every start.
    QByteArray many = head;
    for (int i = 1; many.size() + named.size() + 16 < PersistentStoreCoordinator::kMaximumFileSize; ++i)
        many += QByteArray(named).replace("%1", QByteArray::number(i));
    QTest::newRow("more presets than anyone keeps") << many + "</objectstore>\n"
                                                    << int(PersistentStoreCoordinator::TooManyObjectsError);
}

void TestPresetStore::storePastTheLimitIsSetAside()
{
    // A valid store made larger than any real one: set aside, named in the one alert, and the presets
    // start again from the factory table.
    QFETCH(QByteArray, contents);
    QFETCH(int, code);
    {
        QFile file(storePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(contents), contents.size());
    }
    {
        auto manager = open();
        QCOMPARE(namesInOrder(manager->managedObjectContext()), (QStringList {"Aardvark=0", "Bee=1"}));
        QVERIFY(manager->waitForSaves());
        QVERIFY(!manager->managedObjectContext()->hasChanges());
    }
    const QStringList kept
        = QDir(m_data->path()).entryList({QStringLiteral("GPSPreset-7.0.storedata.too-large-*")}, QDir::Files);
    QCOMPARE(kept.size(), 1);
    QVERIFY(readAll(m_data->filePath(kept.first())) == contents);
    QVERIFY(QFileInfo(storePath()).size() < 64 * 1024);
    QCOMPARE(m_errors.size(), 1);
    QCOMPARE(m_errors.at(0).code, code);
    QVERIFY(m_errors.at(0).localizedDescription.contains(QLatin1String("GPSPreset-7.0.storedata")));
    QVERIFY(m_errors.at(0).userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString().contains(kept.first()));
    // The next start finds the new store and says nothing.
    auto manager = open();
    QCOMPARE(namesInOrder(manager->managedObjectContext()), (QStringList {"Aardvark=0", "Bee=1"}));
    QCOMPARE(m_errors.size(), 1);
}

void TestPresetStore::mergeNearTheLimitIsSaved()
{
    // A store just under the limit that the merge of new factory presets takes past it: the merge
    // is saved all the same (not refused at every start), and the edits after it too.
    const PersistentStoreCoordinator coordinator(GPSPresetManager::presetModel());
    PersistentStoreCoordinator::StoredObject mine {QStringLiteral("GPSPreset"), 1,
        {{QStringLiteral("name"), QStringLiteral("Mine")}, {QStringLiteral("guid"), QStringLiteral("MINE")},
            {QStringLiteral("notes"), QString()}}};
    const qint64 room = PersistentStoreCoordinator::kMaximumFileSize - coordinator.serialize({mine}).size() - 16;
    mine.values.insert(QStringLiteral("notes"), QString(int(room), QLatin1Char('n')));
    const QByteArray contents = coordinator.serialize({mine});
    QVERIFY(contents.size() <= PersistentStoreCoordinator::kMaximumFileSize);
    QVERIFY(contents.size() > PersistentStoreCoordinator::kMaximumFileSize - 64);
    {
        QFile file(storePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(contents), contents.size());
    }
    auto manager = open();
    ManagedObjectContext *context = manager->managedObjectContext();
    QCOMPARE(namesInOrder(context), (QStringList {"Mine=0", "Aardvark=1", "Bee=2"}));
    QVERIFY(manager->waitForSaves());
    QVERIFY(!context->hasChanges());
    QVERIFY(QFileInfo(storePath()).size() > PersistentStoreCoordinator::kMaximumFileSize);
    GPSPreset::presetWithGUID(kGuidA, context)->setName(QStringLiteral("Renamed"));
    QVERIFY(manager->saveAndWait());
    QVERIFY(m_errors.isEmpty());
}

void TestPresetStore::openingGrowsLinearly()
{
    // The work of a start with the store (reading, the merge, the sorted list the import screen
    // shows), for two sizes in one run: eight times the presets may cost at most three times eight
    // times the work. The processor time of this thread is counted, not the clock.
    const auto work = [this](int count) {
        const PersistentStoreCoordinator coordinator(GPSPresetManager::presetModel());
        QList<PersistentStoreCoordinator::StoredObject> objects;
        for (int i = 1; i <= count; ++i) {
            objects.append({QStringLiteral("GPSPreset"), i,
                {{QStringLiteral("name"), QStringLiteral("Copy %1").arg(count - i)},
                    {QStringLiteral("guid"), QStringLiteral("GUID-%1").arg(i)},
                    {QStringLiteral("sortIndex"), QVariant::fromValue<qlonglong>((i * 7919) % count)},
                    {QStringLiteral("settings"), Map {{"device", i % 3}, {"erase", false}}}}});
        }
        QFile file(storePath());
        if (!file.open(QIODevice::WriteOnly))
            return -1.0;
        file.write(coordinator.serialize(objects));
        file.close();
        timespec start {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        auto manager = open();
        const auto presets = qmr_fetchAllInManagedObjectContext<GPSPreset>(manager->managedObjectContext());
        timespec end {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        if (!presets || presets->size() != count + 2)
            return -1.0;
        return double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    };
    // The processor time of one thread varies with what else the machine runs: the least of a
    // few alternating starts of each size counts.
    work(500); // the first start loads what every start needs
    double small = 1e9;
    double large = 1e9;
    for (int i = 0; i < 3; ++i) {
        small = std::min(small, work(2000));
        large = std::min(large, work(16000));
    }
    QVERIFY(small > 0 && large > 0);
    QVERIFY2(large < 24 * small, qPrintable(QStringLiteral("2,000 presets: %1 s, 16,000: %2 s").arg(small).arg(large)));
}

void TestPresetStore::storeThatIsNoRegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << QStringLiteral("fifo");
    QTest::newRow("folder") << QStringLiteral("folder");
}

void TestPresetStore::storeThatIsNoRegularFile()
{
    // Something at the store's path that is no store: the store is not opened, and not waited on
    // (a FIFO would hold the main thread until someone wrote into it), nor replaced.
    QFETCH(QString, kind);
    QVERIFY(kind == QLatin1String("fifo") ? makeFifo(storePath()) : QDir().mkdir(storePath()));
    std::unique_ptr<GPSPresetManager> manager;
    QVERIFY(endsWithoutWaitingOnFifo(storePath(), [&] {
        manager = open();
        manager->applicationWillTerminate();
    }));
    QVERIFY(!manager->managedObjectContext());
    QCOMPARE(m_errors.size(), 1);
    QCOMPARE(m_errors.at(0).code, int(PersistentStoreCoordinator::FileReadError));
    QVERIFY(m_errors.at(0).localizedDescription.contains(QLatin1String("GPSPreset-7.0.storedata")));
    const QFileInfo left(storePath());
    QVERIFY(kind == QLatin1String("fifo") ? !left.isFile() && left.exists() && !left.isDir() : left.isDir());
}

void TestPresetStore::storeWhereNoneCanBe_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("dangling link") << QStringLiteral("link") << QStringLiteral("It is a symbolic link to");
    QTest::newRow("missing folder") << QStringLiteral("folder") << QStringLiteral("Its folder");
}

void TestPresetStore::storeWhereNoneCanBe()
{
    // A link at the store's path that leads nowhere, or a folder that is not there: one alert that
    // says so, and nothing made or replaced.
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString nowhere = m_data->filePath(QStringLiteral("gone/GPSPreset-7.0.storedata"));
    std::unique_ptr<GPSPresetManager> manager;
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(nowhere, storePath()));
        manager = open();
    } else {
        manager = std::make_unique<GPSPresetManager>(QFileInfo(nowhere).path());
    }
    manager->applicationWillTerminate();
    QVERIFY(!manager->managedObjectContext());
    QCOMPARE(m_errors.size(), 1);
    QCOMPARE(m_errors.at(0).code, int(PersistentStoreCoordinator::FileReadError));
    QVERIFY(m_errors.at(0).localizedDescription.contains(QLatin1String("GPSPreset-7.0.storedata")));
    const QString shown = m_errors.at(0).userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString();
    QVERIFY2(
        shown.startsWith(reason) && shown.contains(kind == QLatin1String("link") ? nowhere : QFileInfo(nowhere).path()),
        qPrintable(shown));
    QVERIFY(!QFileInfo::exists(nowhere));
    if (kind == QLatin1String("link"))
        QCOMPARE(QFileInfo(storePath()).symLinkTarget(), nowhere);
}

void TestPresetStore::missingDataFolderGivesOneAlert()
{
    // The data folder cannot be made (a file where its parent should be): the one alert says so.
    const Map info {{"CFBundleName", "Trelvane"}};
    QVERIFY(PropertyList::write(m_bundle->filePath(QStringLiteral("Info.plist")), info));
    const QString blocker = m_data->filePath(QStringLiteral("blocker"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TRELVANE_BUNDLE"), m_bundle->path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), blocker + QStringLiteral("/share"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), QStringLiteral("no-folder")});
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.first().startsWith(QStringLiteral("error The folder ")) && lines.first().contains(blocker)
            && lines.first().contains(QString::fromLocal8Bit(std::strerror(ENOTDIR))),
        qPrintable(lines.first()));
    QCOMPARE(lines.last(), QStringLiteral("done"));
}

void TestPresetStore::missingFactoryTable()
{
    {
        auto manager = open();
        GPSPreset::presetWithGUID(kGuidA, manager->managedObjectContext())->setName(QStringLiteral("Renamed"));
        QVERIFY(manager->saveAndWait());
    }
    writeTable(std::nullopt);
    auto manager = open();
    QCOMPARE(namesInOrder(manager->managedObjectContext()), (QStringList {"Renamed=0", "Bee=1"}));
    QVERIFY(m_errors.isEmpty());
}

void TestPresetStore::failedSaveIsPresentedOnce()
{
    auto manager = open();
    QVERIFY(manager->waitForSaves());
    GPSPreset *a = GPSPreset::presetWithGUID(kGuidA, manager->managedObjectContext());
    QVERIFY(QFile::remove(storePath()));
    QVERIFY(QDir().mkdir(storePath()));
    a->setName(QStringLiteral("One"));
    QVERIFY(!manager->saveAndWait());
    a->setName(QStringLiteral("Two"));
    QVERIFY(!manager->saveAndWait());
    QCOMPARE(m_errors.size(), 1);
    QCOMPARE(m_errors.first().code, int(PersistentStoreCoordinator::FileWriteError));
    QVERIFY(manager->managedObjectContext()->hasChanges());
    QVERIFY(QDir().rmdir(storePath()));
    QVERIFY(manager->saveAndWait());
}

std::unique_ptr<QProcess> TestPresetStore::startChild(const QString &mode)
{
    // The child finds its store in XDG_DATA_HOME under the bundle's name; an earlier run left it there.
    const Map info {{"CFBundleName", "Trelvane"}};
    if (!PropertyList::write(m_bundle->filePath(QStringLiteral("Info.plist")), info))
        return nullptr;
    QDir().mkpath(childFolder());
    GPSPresetManager(childFolder()).saveAndWait();

    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TRELVANE_BUNDLE"), m_bundle->path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_data->path());
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), mode});
    QByteArray output;
    while (!output.contains("edited ") || !output.endsWith('\n')) {
        if (!process->waitForReadyRead(120000)) {
            qWarning("child said: %s", output.constData());
            return nullptr;
        }
        output += process->readAllStandardOutput();
    }
    const QString path = QString::fromUtf8(output.mid(output.indexOf("edited ") + 7)).trimmed();
    if (QFileInfo(path).absolutePath() != QFileInfo(childFolder()).absoluteFilePath()) {
        qWarning("child store at %s", qPrintable(path));
        return nullptr;
    }
    return process;
}

bool TestPresetStore::childEditIsStored()
{
    GPSPresetManager manager(childFolder());
    GPSPreset *a = GPSPreset::presetWithGUID(kGuidA, manager.managedObjectContext());
    return a && a->settingsDictionary()
        && a->settingsDictionary()->value("serialDeviceName") == QVariant(QStringLiteral("ttyEdited"));
}

void TestPresetStore::killedProcessKeepsEdit()
{
    auto child = startChild(QStringLiteral("kill"));
    QVERIFY(child);
    // Saves follow a change without a quit: the edit is on disk while the child still runs.
    QTRY_VERIFY_WITH_TIMEOUT(childEditIsStored(), 120000);
    QCOMPARE(child->state(), QProcess::Running);
    ::kill(static_cast<pid_t>(child->processId()), SIGKILL);
    QVERIFY(child->waitForFinished(120000));
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    QVERIFY(childEditIsStored());
    QVERIFY(m_errors.isEmpty());
}

void TestPresetStore::terminationSignalSaves_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestPresetStore::terminationSignalSaves()
{
    QFETCH(int, signal);
    // The child holds its change-driven saves back for a minute: only the orderly quit can save.
    auto child = startChild(QStringLiteral("term"));
    QVERIFY(child);
    ::kill(static_cast<pid_t>(child->processId()), signal);
    QVERIFY(child->waitForFinished(120000));
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 0);
    QVERIFY(childEditIsStored());
}

void TestPresetStore::shippedFactoryTable()
{
    AppBundle::setBundlePath(qEnvironmentVariable("TRELVANE_BUNDLE"));
    Localization::installTranslations();
    const auto table = PropertyList::readDictionary(*AppBundle::pathForResource("GPSPresets", "plist"));
    QVERIFY(table && !table->isEmpty());
    // The shipped helpers, as the application registers them beside this suite's fakes; each answers
    // from its own data file.
    const QStringList fakes = GPSHelperManager::helperNames();
    registerGPSHelpers();
    QSet<QString> shipped;
    for (const QString &name : GPSHelperManager::helperNames()) {
        if (!fakes.contains(name))
            shipped.insert(name);
    }
    QSet<QString> helpers;
    const QRegularExpression guidForm(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"));
    for (auto it = table->cbegin(); it != table->cend(); ++it) {
        const QString where = it.key();
        QVERIFY2(guidForm.match(it.key()).hasMatch(), qPrintable(where));
        const Map e = it.value().toMap();
        QCOMPARE(PropertyList::kindOf(e.value("name")), PropertyList::Kind::String);
        QCOMPARE(PropertyList::kindOf(e.value("defaultSettings")), PropertyList::Kind::Dictionary);
        QCOMPARE(PropertyList::kindOf(e.value("defaultSettings").toMap().value("device")), PropertyList::Kind::Integer);
        const QString helper = e.value("helper").toString();
        QVERIFY2(shipped.contains(helper), qPrintable(where));
        helpers.insert(helper);
        const QString notes = Localization::localizedString(it.key(), GPSPresetsNotesTable);
        QVERIFY2(!notes.isEmpty() && notes != it.key(), qPrintable(where + " has no notes"));
        // The protocol must be one the helper's data file lists.
        if (const GPSHelperClass *helperClass = GPSHelperManager::helperClassWithName(helper)) {
            const QString protocol = e.value("protocol").toString();
            QVERIFY2(
                helperClass->supportedProtocols().contains(protocol), qPrintable(where + " names an unknown protocol"));
            // A new preset takes the protocol's preferred settings over its factory settings: where
            // both hold a key they must agree, so that each preset opens as its table entry says
            // (its own port kind above all).
            const Map preferred = helperClass->preferredSettingsForProtocol(protocol).value_or(Map());
            const Map factory = e.value("defaultSettings").toMap();
            for (auto key = preferred.cbegin(); key != preferred.cend(); ++key) {
                if (factory.contains(key.key()))
                    QVERIFY2(PropertyList::isEqual(factory.value(key.key()), key.value()),
                        qPrintable(QStringLiteral("%1 (%2): the %3 protocol's preferred \"%4\" overrides its own")
                                       .arg(e.value("name").toString(), where, protocol, key.key())));
            }
        }
    }
    QCOMPARE(helpers, shipped);
}

int main(int argc, char **argv)
{
    if (argc > 2 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestPresetStore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_presetstore.moc"
