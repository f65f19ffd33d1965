#include "FakeHelpers.h"
#include "support/HeapUse.h"

#include "platform/AppBundle.h"
#include "platform/ErrorPresenter.h"
#include "platform/ManagedObjectContext.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PropertyList.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"
#include "utilities/QMRAdditions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The work of opening a large preset store, counted in heap blocks and bytes rather than time: a
// start with thousands of presets must stay within a small multiple of a plain start, and both the
// reading and the objects it makes are what it costs.
class TestStoreOpen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void openingIsLeanPerPreset();

private:
    struct Work
    {
        long long allocations = 0;
        long long bytesKept = 0;
        qsizetype presets = 0;
    };
    // Opens the store in folder as a start does (the store, the merge, the list the import screen
    // shows), and counts what it took while the manager is open.
    static Work open(const QString &folder);

    QTemporaryDir m_bundle;
};

namespace {

// A user's preset as the editor makes it: a copy of a factory preset, its settings and its notes.
PersistentStoreCoordinator::StoredObject userPreset(qint64 number)
{
    PersistentStoreCoordinator::StoredObject object;
    object.entityName = QStringLiteral("GPSPreset");
    object.number = number;
    object.values.insert(QStringLiteral("guid"),
        QStringLiteral("5E0C%1-7A4B-4E0F-9C11-3B5E2F6A7D01").arg(number, 4, 10, QLatin1Char('0')));
    object.values.insert(QStringLiteral("name"), QStringLiteral("Aardvark copy %1").arg(number));
    object.values.insert(QStringLiteral("helperName"), QStringLiteral("fakeA"));
    object.values.insert(QStringLiteral("protocol"), QStringLiteral("second"));
    object.values.insert(QStringLiteral("sortIndex"), QVariant::fromValue<qlonglong>(number));
    object.values.insert(QStringLiteral("settings"),
        QVariantMap {{QStringLiteral("device"), QVariant::fromValue<qlonglong>(number % 3)},
            {QStringLiteral("erase"), false}, {QStringLiteral("usbDeviceName"), QStringLiteral("usb:")}});
    object.values.insert(QStringLiteral("notes"),
        QStringLiteral("Connect the logger with its USB cable and switch it on before you press Import. Copy %1.")
            .arg(number));
    return object;
}

} // namespace

void TestStoreOpen::initTestCase()
{
    if (!HeapUse::available())
        QSKIP("The sanitizer owns the allocator: heap use is not counted");
    FakeHelpers::registerAll();
    QVERIFY(QDir().mkpath(m_bundle.filePath(QStringLiteral("share/resources"))));
    AppBundle::setBundlePath(m_bundle.path());
    const QVariantMap table {{QStringLiteral("0A3D1C52-7A4B-4E0F-9C11-3B5E2F6A7D01"),
        QVariantMap {{"name", "Aardvark"}, {"helper", "fakeA"}, {"protocol", "second"},
            {"defaultSettings", QVariantMap {{"device", 1}, {"erase", false}}}}}};
    QVERIFY(PropertyList::write(m_bundle.filePath(QStringLiteral("share/resources/GPSPresets.plist")), table));
    ErrorPresenter::setPresenter([](const PlatformError &error) { qWarning() << error.localizedDescription; });
}

void TestStoreOpen::cleanupTestCase()
{
    ErrorPresenter::setPresenter({});
    AppBundle::setBundlePath(QString());
}

TestStoreOpen::Work TestStoreOpen::open(const QString &folder)
{
    Work work;
    const long long bytesBefore = HeapUse::bytesInUse();
    const long long allocationsBefore = HeapUse::allocations.load();
    auto manager = std::make_unique<GPSPresetManager>(folder);
    const auto presets = qmr_fetchAllInManagedObjectContext<GPSPreset>(manager->managedObjectContext());
    work.allocations = HeapUse::allocations.load() - allocationsBefore;
    work.bytesKept = HeapUse::bytesInUse() - bytesBefore;
    work.presets = presets ? presets->size() : -1;
    return work;
}

void TestStoreOpen::openingIsLeanPerPreset()
{
    // A plain start (the factory preset only), and one with thousands of the user's presets; each
    // store is opened once first, so that the counted start merges and saves nothing.
    constexpr int kCount = 3000;
    QTemporaryDir plain;
    QTemporaryDir large;
    const PersistentStoreCoordinator coordinator(GPSPresetManager::presetModel());
    QList<PersistentStoreCoordinator::StoredObject> objects;
    for (int i = 1; i <= kCount; ++i)
        objects.append(userPreset(i));
    QFile file(QDir(large.path()).filePath(GPSPresetManager::storeFileName()));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(coordinator.serialize(objects)) > 0);
    file.close();
    QCOMPARE(open(plain.path()).presets, 1);
    QCOMPARE(open(large.path()).presets, kCount + 1);

    const Work base = open(plain.path());
    const Work full = open(large.path());
    QCOMPARE(full.presets, kCount + 1);
    const double allocationsPerPreset = double(full.allocations - base.allocations) / kCount;
    const double bytesPerPreset = double(full.bytesKept - base.bytesKept) / kCount;
    qInfo("per preset: %.1f heap blocks allocated, %.0f bytes kept", allocationsPerPreset, bytesPerPreset);
    // A preset holds a dozen values (its attributes and its settings) and is one object: reading it
    // makes each value once, texts that repeat from preset to preset once for all, and the values are
    // kept once, not once for the file and once more for the object. That is some thirty blocks and
    // under 2 KB; a reader that allocates per token or a copy of every value passes both bounds.
    QVERIFY2(allocationsPerPreset < 45, qPrintable(QString::number(allocationsPerPreset)));
    QVERIFY2(bytesPerPreset < 2600, qPrintable(QString::number(bytesPerPreset)));
}

QTEST_GUILESS_MAIN(TestStoreOpen)
#include "tst_storeopen.moc"
