/*
 * Tests the object store layer: a model with two entities, a coordinator that opens an XML store
 * file, and a context that inserts, fetches, saves and undoes. Store bundles one coordinator and
 * context on a file path. Tests open a Store, change and save it, then open a second Store on the
 * same path to see what was written. Each test starts with the store file removed, so the first
 * Store opens no existing file. Other tests write XML by hand and check which forms open and which
 * are refused with an error code while the file stays as it was.
 */
#include "platform/EntityDescription.h"
#include "platform/ManagedObject.h"
#include "platform/ManagedObjectContext.h"
#include "platform/ManagedObjectModel.h"
#include "platform/PersistentStoreCoordinator.h"
#include "platform/PropertyList.h"
#include "utilities/QMRAdditions.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>
#include <QUndoStack>

#include <memory>

using Map = QVariantMap;
using Type = AttributeDescription::Type;

namespace {

// Its entity name must match the one in model(); template helpers on Item are expected to produce
// requests for "Item".
class Item : public ManagedObject
{
    Q_OBJECT
public:
    static QString entityName() { return QStringLiteral("Item"); }
};

class Note : public ManagedObject
{
    Q_OBJECT
public:
    static QString entityName() { return QStringLiteral("Note"); }
};

// Builds one model per version string and keeps it in a function-local static map, so every Store
// of that version shares a model that outlives its coordinators. Item has a string title, a 64-bit
// rank and a property-list value, and sorts by rank by default; Note has only a title and no sort
// key.
const ManagedObjectModel *model(const QString &version = QStringLiteral("1.0"))
{
    static std::map<QString, std::unique_ptr<ManagedObjectModel>> models;
    // operator[] makes an empty slot on the first use of a version; it is filled just below.
    auto &slot = models[version];
    if (!slot) {
        slot = std::make_unique<ManagedObjectModel>(version,
            QList<EntityDescription> {
                EntityDescription(QStringLiteral("Item"),
                    {{"title", Type::String}, {"rank", Type::Integer64}, {"value", Type::PropertyList}},
                    {{"defaultSortKey", "rank"}}, [] { return new Item; }),
                EntityDescription(QStringLiteral("Note"), {{"title", Type::String}}, {}, [] { return new Note; })});
    }
    return slot.get();
}

// A store on a file: the coordinator and the context that reads it.
struct Store
{
    std::unique_ptr<PersistentStoreCoordinator> coordinator;
    std::unique_ptr<ManagedObjectContext> context;
    // Filled only when opening fails: the error code and a description naming the file.
    PlatformError error;
    bool opened = false;

    // The context is made only when the store opened; on failure it stays null and error tells
    // why.
    explicit Store(const QString &path, const QString &version = QStringLiteral("1.0"))
        : coordinator(std::make_unique<PersistentStoreCoordinator>(model(version)))
    {
        opened = coordinator->addPersistentStore(path, &error);
        if (opened)
            context = std::make_unique<ManagedObjectContext>(coordinator.get());
    }

    // The rank is stored as a qlonglong to match the Integer64 attribute; without a rank the key
    // is never set and reads back absent.
    ManagedObject *insert(const QString &title, std::optional<qint64> rank = std::nullopt)
    {
        ManagedObject *object = context->insertNewObjectForEntityForName(QStringLiteral("Item"));
        object->setValueForKey(QStringLiteral("title"), title);
        if (rank)
            object->setValueForKey(QStringLiteral("rank"), QVariant::fromValue<qlonglong>(*rank));
        return object;
    }

    // Titles in the order the request returns them.
    QStringList titles(const FetchRequest &request) const
    {
        QStringList result;
        const auto objects = context->executeFetchRequest(request);
        for (ManagedObject *object : *objects)
            result.append(object->primitiveValueForKey(QStringLiteral("title"))->toString());
        return result;
    }
};

// Gives an empty array when the file cannot be opened.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestObjectStore : public QObject
{
    Q_OBJECT

private slots:
    // The temporary directory lives as long as the test object, so removing the file gives each
    // test a store that does not exist yet.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("store.storedata"));
        QFile::remove(m_path);
    }

    void valuesKeepTheirKinds();
    void refusedFiles_data();
    void refusedFiles();
    void documentForms_data();
    void documentForms();
    void fetchOrderAndConditions();
    void defaultSortKey();
    void undoGroupsAndRegistration();
    void tooLargeToReadIsNotWritten();

private:
    QTemporaryDir m_dir;
    QString m_path;
};

void TestObjectStore::valuesKeepTheirKinds()
{
    const QDateTime when = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 123), Qt::UTC);
    // Covers each property-list kind, plus text with CRLF, a control character, a non-BMP
    // character and XML specials, an empty map and list, a date with milliseconds, bytes with a
    // NUL, a key with tabs and an empty string.
    const Map value {{"integer", 1}, {"truth", true}, {"real", 1.5},
        {"large", QVariant::fromValue<qlonglong>(-9007199254740993LL)},
        {"text", QStringLiteral("line\r\nnext \u0001 \U0001F600 <&>")}, {"empty", Map {}},
        {"list", QVariantList {QStringLiteral("a"), 2, false, QVariantList {}}}, {"when", when},
        {"bytes", QByteArray("\x00\xff", 2)}, {QStringLiteral("key\twith\ttabs"), QStringLiteral("")}};
    {
        Store store(m_path);
        QVERIFY(store.opened);
        ManagedObject *full = store.insert(QStringLiteral(" spaced title "), 42);
        full->setValueForKey(QStringLiteral("value"), value);
        // The bare item gets a title that is then cleared to absent, no rank, and an empty
        // dictionary.
        ManagedObject *bare = store.insert(QString());
        bare->setValueForKey(QStringLiteral("value"), Map {});
        bare->setValueForKey(QStringLiteral("title"), std::nullopt);
        QVERIFY(store.context->save());
        QVERIFY(!store.context->hasChanges());
    }
    Store reopened(m_path);
    QVERIFY2(reopened.opened, qPrintable(reopened.error.localizedDescription));
    const auto objects = *reopened.context->executeFetchRequest(
        qmr_fetchRequestForEntityInManagedObjectContext<Item>(reopened.context.get()));
    QCOMPARE(objects.size(), 2);
    // The bare object sorts first: its rank is absent.
    ManagedObject *bare = objects.at(0);
    ManagedObject *full = objects.at(1);
    // Absent values read back as absent, not as empty strings or zero.
    QVERIFY(!bare->primitiveValueForKey("title"));
    QVERIFY(!bare->primitiveValueForKey("rank"));
    // An empty map keeps its dictionary kind after the round trip.
    QCOMPARE(PropertyList::kindOf(*bare->primitiveValueForKey("value")), PropertyList::Kind::Dictionary);
    QCOMPARE(*full->primitiveValueForKey("title"), QVariant(QStringLiteral(" spaced title ")));
    QCOMPARE(full->primitiveValueForKey("rank")->typeId(), QMetaType::LongLong);
    const QVariant readBack = *full->primitiveValueForKey("value");
    QVERIFY2(PropertyList::isEqual(readBack, value), PropertyList::toData(readBack).constData());
    QCOMPARE(readBack.toMap().value("truth").typeId(), QMetaType::Bool);
    QCOMPARE(readBack.toMap().value("real").typeId(), QMetaType::Double);
    QCOMPARE(readBack.toMap().value("text").toString(), value.value("text").toString());
    QCOMPARE(readBack.toMap().value("when").toDateTime(), when);
    // The first object inserted is numbered 1.
    QCOMPARE(full->objectID().number, 1);
}

void TestObjectStore::refusedFiles_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("code");

    // A valid version 1.0 document; each row below damages one part of it.
    const QByteArray good = R"(<?xml version="1.0"?>
<objectstore format="1" modelVersion="1.0"><object entity="Item" id="1"><string key="title">A</string></object></objectstore>
)";
    // The file says version 1.0 while the model is 2.0, so it is refused as incompatible, not as
    // damaged.
    QTest::newRow("another model version")
        << good << "2.0" << int(PersistentStoreCoordinator::IncompatibleVersionError);
    QTest::newRow("not XML") << QByteArray("\x89PNG garbage") << "1.0"
                             << int(PersistentStoreCoordinator::FileCorruptError);
    QTest::newRow("another XML document") << QByteArray("<?xml version=\"1.0\"?><plist><dict/></plist>") << "1.0"
                                          << int(PersistentStoreCoordinator::FileCorruptError);
    // Dropping the last 30 bytes leaves elements open.
    QTest::newRow("cut short") << good.left(good.size() - 30) << "1.0"
                               << int(PersistentStoreCoordinator::FileCorruptError);
    QByteArray wrongKind = good;
    // An integer where the title attribute is a string.
    wrongKind.replace(R"(<string key="title">A</string>)", R"(<integer key="title">1</integer>)");
    QTest::newRow("value of the wrong kind") << wrongKind << "1.0" << int(PersistentStoreCoordinator::FileCorruptError);
    QByteArray unknown = good;
    // An attribute the Item entity does not have.
    unknown.replace(R"(key="title")", R"(key="colour")");
    QTest::newRow("unknown attribute") << unknown << "1.0" << int(PersistentStoreCoordinator::FileCorruptError);
    QByteArray twice = good;
    // A second object reusing id 1.
    twice.replace("</objectstore>", R"(<object entity="Item" id="1"/></objectstore>)");
    QTest::newRow("one id twice") << twice << "1.0" << int(PersistentStoreCoordinator::FileCorruptError);
    QByteArray badNumber = good;
    // Text that does not read fully as an integer.
    badNumber.replace(R"(<string key="title">A</string>)", R"(<integer key="rank">1x</integer>)");
    QTest::newRow("bad integer") << badNumber << "1.0" << int(PersistentStoreCoordinator::FileCorruptError);
}

void TestObjectStore::refusedFiles()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, version);
    QFETCH(int, code);
    {
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    Store store(m_path, version);
    QVERIFY(!store.opened);
    // The error code matches the row, the description names the file, no store is kept and the
    // file's bytes stay unchanged.
    QCOMPARE(store.error.code, code);
    QVERIFY(store.error.localizedDescription.contains(QStringLiteral("store.storedata")));
    QVERIFY(!store.coordinator->hasStore());
    QCOMPARE(readAll(m_path), contents);
}

void TestObjectStore::documentForms_data()
{
    // What XML lets a store's text be, as a program other than this one may write it: each form
    // reads to the title and rank it spells, or is refused as damaged (an empty title).
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("title");
    QTest::addColumn<qlonglong>("rank");

    // Wraps value elements in a one-object document after the given prolog.
    const auto store = [](const QByteArray &values, const QByteArray &prolog = "<?xml version=\"1.0\"?>") {
        return prolog + R"(<objectstore format="1" modelVersion="1.0"><object entity="Item" id="1">)" + values
            + "</object></objectstore>\n";
    };
    const QByteArray plain = R"(<string key="title">A</string><integer key="rank">5</integer>)";
    // UTF-16 little endian with a byte order mark.
    const auto utf16 = [](const QString &text) {
        return QByteArray(QStringEncoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom).encode(text));
    };
    // The declaration names UTF-16 to match the encoding the text is then given.
    const QString plainText = QString::fromUtf8(store(plain, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"));

    QTest::newRow("UTF-16 with a byte order mark") << utf16(plainText) << "A" << 5LL;
    // Line breaks between every pair of tags.
    QTest::newRow("CRLF line ends") << QByteArray(store(plain)).replace("><", ">\r\n<") << "A" << 5LL;
    QTest::newRow("a document type that only names its type")
        << store(plain, "<?xml version=\"1.0\"?><!DOCTYPE objectstore>") << "A" << 5LL;
    // CDATA keeps "<" as text, the comment is dropped and both references resolve; no rank is
    // written, so it reads as 0.
    QTest::newRow("CDATA, a comment and references in a text")
        << store(R"(<string key="title"><![CDATA[a<b]]><!-- c -->&#x1F600;&amp;</string>)") << "a<b\U0001F600&" << 0LL;
    // A leading plus, a leading zero read as decimal (010 gives 10), minus zero, and the two ends
    // of the 64-bit range.
    for (const auto &[text, value] : {std::pair {"+5", 5LL}, {"010", 10LL}, {"-0", 0LL},
             {"9223372036854775807", 9223372036854775807LL}, {"-9223372036854775808", qlonglong(1ULL << 63)}}) {
        QTest::addRow("the integer %s", text)
            << store("<string key=\"title\">A</string><integer key=\"rank\">" + QByteArray(text) + "</integer>") << "A"
            << value;
    }

    // From here on, each row is expected to be refused as damaged: declared, external and
    // undeclared entities, 2^63, an element inside a text, and nesting too deep.
    QTest::newRow("an entity declared") << store(
        R"(<string key="title">&e;</string>)", R"(<?xml version="1.0"?><!DOCTYPE objectstore [<!ENTITY e "x">]>)")
                                        << QString() << 0LL;
    QTest::newRow("an entity of a type read from outside")
        << store(R"(<string key="title">&e;</string>)", R"(<?xml version="1.0"?><!DOCTYPE objectstore SYSTEM "s.dtd">)")
        << QString() << 0LL;
    QTest::newRow("an entity never declared") << store(R"(<string key="title">&e;</string>)") << QString() << 0LL;
    QTest::newRow("an integer past 64 bits")
        << store(R"(<integer key="rank">9223372036854775808</integer>)") << QString() << 0LL;
    QTest::newRow("an element inside a text") << store(R"(<string key="title">A<b/></string>)") << QString() << 0LL;
    // The inner nesting alone is one past kMaxDepth, with the outer array adding one more level.
    QTest::newRow("values nested too deep")
        << store(R"(<array key="value">)" + QByteArray("<array>").repeated(PropertyList::kMaxDepth + 1)
               + QByteArray("</array>").repeated(PropertyList::kMaxDepth + 1) + "</array>")
        << QString() << 0LL;
}

void TestObjectStore::documentForms()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, title);
    QFETCH(qlonglong, rank);
    {
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    Store store(m_path);
    // An empty title marks a row whose file must be refused as damaged.
    if (title.isEmpty()) {
        QVERIFY(!store.opened);
        QCOMPARE(store.error.code, int(PersistentStoreCoordinator::FileCorruptError));
        return;
    }
    QVERIFY2(
        store.opened, qPrintable(store.error.userInfo.value(PlatformError::kLocalizedFailureReasonKey).toString()));
    const auto objects = *store.context->executeFetchRequest(
        qmr_fetchRequestForEntityInManagedObjectContext<Item>(store.context.get()));
    QCOMPARE(objects.size(), 1);
    QCOMPARE(objects.at(0)->primitiveValueForKey(QStringLiteral("title"))->toString(), title);
    // An absent rank is read as 0, as the rows expect.
    QCOMPARE(objects.at(0)->primitiveValueForKey(QStringLiteral("rank")).value_or(0LL).toLongLong(), rank);
}

void TestObjectStore::fetchOrderAndConditions()
{
    // Fixes the default locale so the localized, case-insensitive sort has a known order.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    {
        Store store(m_path);
        store.insert(QStringLiteral("beta"), 1);
        store.insert(QStringLiteral("Alpha"), 1);
        store.insert(QStringLiteral("gamma"), 0);
        store.insert(QStringLiteral("Delta"), 1);
        // A Note in the same file, which Item fetches must not return.
        store.context->insertNewObjectForEntityForName(QStringLiteral("Note"));
        QVERIFY(store.context->save());
    }
    // Equal ranks keep the order in which the objects were made, also after a reload.
    Store store(m_path);
    // Sorted by rank; items of equal rank come back in the order they were made, also after the
    // reload.
    QCOMPARE(store.titles(qmr_fetchRequestForEntityInManagedObjectContext<Item>(store.context.get())),
        (QStringList {"gamma", "beta", "Alpha", "Delta"}));

    FetchRequest byTitle = FetchRequest::fetchRequestWithEntityName(QStringLiteral("Item"));
    byTitle.sortDescriptors = {SortDescriptor::sortDescriptorWithKey(
        QStringLiteral("title"), true, SortDescriptor::Comparison::LocalizedCaseInsensitive)};
    // Case-insensitive ascending gives Alpha, beta, Delta, gamma.
    QCOMPARE(store.titles(byTitle), (QStringList {"Alpha", "beta", "Delta", "gamma"}));
    byTitle.sortDescriptors = {SortDescriptor::sortDescriptorWithKey(QStringLiteral("title"), false)};
    // The default comparison is case-sensitive here: descending, lowercase g and b (103, 98) come
    // before uppercase D and A (68, 65).
    QCOMPARE(store.titles(byTitle), (QStringList {"gamma", "beta", "Delta", "Alpha"}));

    FetchRequest matching = qmr_fetchRequestForEntityInManagedObjectContext<Item>(store.context.get());
    matching.predicate = Predicate::keyEquals(QStringLiteral("rank"), QVariant(1));
    matching.fetchLimit = 2;
    // rank 1 matches beta, Alpha and Delta; the limit of 2 keeps the first two in rank order.
    QCOMPARE(store.titles(matching), (QStringList {"beta", "Alpha"}));
    matching.predicate = Predicate::keyEquals(QStringLiteral("rank"), QVariant(true));
    // true does not equal the integer 1, so kinds count in the predicate.
    QCOMPARE(store.titles(matching), QStringList());

    // An unknown entity gives no result at all, not an empty list.
    QVERIFY(!store.context->executeFetchRequest(FetchRequest::fetchRequestWithEntityName(QStringLiteral("Nothing"))));
    QCOMPARE(qmr_fetchAllInManagedObjectContext<Note>(store.context.get())->size(), 1);
}

void TestObjectStore::defaultSortKey()
{
    Store store(m_path);
    QCOMPARE(qmr_defaultSortKeyWithManagedObjectContext<Item>(store.context.get()),
        std::optional<QString>(QStringLiteral("rank")));
    QCOMPARE(qmr_defaultSortKeyWithManagedObjectContext<Note>(store.context.get()), std::nullopt);
    // Note has no default sort key, so its default request has no sort descriptors.
    QVERIFY(qmr_fetchRequestForEntityInManagedObjectContext<Note>(store.context.get()).sortDescriptors.isEmpty());
    const QList<SortDescriptor> own {SortDescriptor::sortDescriptorWithKey(QStringLiteral("title"), false)};
    const FetchRequest request = qmr_fetchRequestForEntityInManagedObjectContext<Item>(store.context.get(), own);
    // Descriptors passed in replace the default rank sort.
    QCOMPARE(request.sortDescriptors, own);
    QCOMPARE(request.entityName, QStringLiteral("Item"));
    QVERIFY(!request.predicate);
    // A default request has no predicate and limit 0, which returned every item in the fetch
    // tests.
    QCOMPARE(request.fetchLimit, 0);
}

void TestObjectStore::undoGroupsAndRegistration()
{
    Store store(m_path);
    QUndoStack *undo = store.context->undoManager();

    // Changes made while registration is off add no undo step, yet still count as unsaved changes.
    store.context->disableUndoRegistration();
    ManagedObject *quiet = store.insert(QStringLiteral("quiet"), 0);
    store.context->enableUndoRegistration();
    QCOMPARE(undo->count(), 0);
    QVERIFY(store.context->hasChanges());
    QVERIFY(store.context->save());

    // The grouping turns the insert and the rename into one undo step.
    store.context->beginUndoGrouping();
    ManagedObject *loud = store.insert(QStringLiteral("loud"), 1);
    quiet->setValueForKey(QStringLiteral("title"), QStringLiteral("renamed"));
    store.context->endUndoGrouping();
    QCOMPARE(undo->count(), 1);
    // Nothing changed: no step.
    quiet->setValueForKey(QStringLiteral("title"), QStringLiteral("renamed"));
    QCOMPARE(undo->count(), 1);

    // Undo deletes the grouped insert and restores the old title.
    undo->undo();
    QVERIFY(loud->isDeleted());
    QCOMPARE(*quiet->primitiveValueForKey(QStringLiteral("title")), QVariant(QStringLiteral("quiet")));
    // Undo leaves changes to save, and after saving, the file holds only the first item.
    QVERIFY(store.context->hasChanges());
    QVERIFY(store.context->save());
    {
        // The scope closes the second Store before the first one goes on.
        Store reread(m_path);
        QCOMPARE(
            reread.titles(FetchRequest::fetchRequestWithEntityName(QStringLiteral("Item"))), QStringList {"quiet"});
    }
    undo->redo();
    QVERIFY(!loud->isDeleted());
    // The delete is undone below, and the item shows up in fetches again.
    store.context->deleteObject(loud);
    QCOMPARE(store.titles(FetchRequest::fetchRequestWithEntityName(QStringLiteral("Item"))), QStringList {"renamed"});
    undo->undo();
    QCOMPARE(store.titles(FetchRequest::fetchRequestWithEntityName(QStringLiteral("Item"))),
        (QStringList {"renamed", "loud"}));
}

void TestObjectStore::tooLargeToReadIsNotWritten()
{
    // A text of 17 million "<" (written "&lt;") makes a file of some 68 MB, more than opening reads.
    {
        Store store(m_path);
        store.insert(QStringLiteral("kept"), 0);
        QVERIFY(store.context->save());
        ManagedObject *large = store.insert(QString(17 * 1000 * 1000, QLatin1Char('<')), 1);
        PlatformError error;
        // The save fails with a write error naming the file, and the changes stay unsaved.
        QVERIFY(!store.context->save(&error));
        QCOMPARE(error.code, int(PersistentStoreCoordinator::FileWriteError));
        QVERIFY(error.localizedDescription.contains(QStringLiteral("store.storedata")));
        QVERIFY(store.context->hasChanges());
        // Once the text is short again, the save goes through.
        large->setValueForKey(QStringLiteral("title"), QStringLiteral("short"));
        QVERIFY(store.context->save());
        // Growing the text again fails the next save too, so the file keeps the last save that
        // went through.
        large->setValueForKey(QStringLiteral("title"), QString(17 * 1000 * 1000, QLatin1Char('<')));
        QVERIFY(!store.context->save());
    }
    Store reopened(m_path);
    QVERIFY2(reopened.opened, qPrintable(reopened.error.localizedDescription));
    // The reopened file holds the two titles of the last successful save.
    QCOMPARE(reopened.titles(FetchRequest::fetchRequestWithEntityName(QStringLiteral("Item"))),
        (QStringList {"kept", "short"}));
}

QTEST_MAIN(TestObjectStore)
#include "tst_objectstore.moc"
