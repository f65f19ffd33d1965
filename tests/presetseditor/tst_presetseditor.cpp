/*
 * Tests the preset editor window controller against a real store in a temporary folder. Each test
 * gets a fresh manager seeded with five known presets and an editor opened on the manager's
 * context, then drives drag-and-drop reordering, duplication, selection, renaming and the Reset
 * Settings button. It checks the shown order, the stored sort numbers and undo. The editor reads
 * the store's context and shares its undo manager, so seeding clears the undo history, and
 * teardown destroys the editor before the manager.
 */
#include "engine/GPSHelperClass.h"
#include "engine/GPSHelperManager.h"
#include "platform/ManagedObjectContext.h"
#include "presets/GPSDevicePresetsWindowController.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"

#include <QDataStream>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUndoStack>

namespace {

using Map = QVariantMap;

// The helper class is built once, on the first call, and the same object is returned afterwards.
// It offers protocols "one" and "two", preferred settings with device 0 and an empty property map.
const GPSHelperClass &fakeHelperClass()
{
    static const GPSHelperClass helperClass = [] {
        GPSHelperClass c;
        c.className = QStringLiteral("FakeEditorHelper");
        c.contract = GPSHelperContract::Download;
        c.supportedProtocols = [] { return QStringList {"one", "two"}; };
        c.preferredSettingsForProtocol = [](const QString &) -> std::optional<Map> { return Map {{"device", 0}}; };
        c.propertiesForProtocol = [](const QString &) -> std::optional<Map> { return Map {}; };
        return c;
    }();
    return helperClass;
}

} // namespace

class TestPresetsEditor : public QObject
{
    Q_OBJECT

private:
    // Replaced in each init, so every test writes to a new, empty folder.
    std::unique_ptr<QTemporaryDir> m_store;
    std::unique_ptr<GPSPresetManager> m_manager;
    std::unique_ptr<GPSDevicePresetsWindowController> m_editor;
    // The seeded presets in creation order: entry i is the preset named Pi, whatever order the
    // editor shows. Tests use it to name an object without going through the table.
    QList<GPSPreset *> m_made;

    // Only valid between init and cleanup, while m_manager is set.
    ManagedObjectContext *context() const { return m_manager->managedObjectContext(); }

    // Five presets numbered 0 to 4, named P0 to P4, all other presets of the store removed; P0 and
    // P1 are factory presets.
    void makeFivePresets()
    {
        const auto existing
            = context()->executeFetchRequest(FetchRequest::fetchRequestWithEntityName(GPSPresetEntityName));
        // A failed fetch yields an empty list, so nothing is deleted and the five presets are
        // simply added.
        for (ManagedObject *object : existing.value_or(QList<ManagedObject *>()))
            context()->deleteObject(object);
        m_made.clear();
        for (int i = 0; i < 5; ++i) {
            GPSPreset *preset = GPSPreset::insertInManagedObjectContext(context());
            preset->setName(QStringLiteral("P%1").arg(i));
            preset->setHelperName(QStringLiteral("fakeEditor"));
            preset->setProtocol(QStringLiteral("two"));
            // Only P0 and P1 get default settings. The tests treat these two as factory presets,
            // for example by expecting Reset Settings to be enabled for row 0 but not row 2.
            if (i < 2)
                preset->setDefaultSettingsDictionary(Map {{"device", 1}});
            preset->setSettingsDictionary(Map {{"device", 0}, {"index", i}});
            preset->setSortIndexValue(i);
            m_made.append(preset);
        }
        // Without this, a test's first undo would take back a seeding step rather than the step
        // under test.
        context()->undoManager()->clear();
    }

    QStringList shownNames() const
    {
        QStringList names;
        // Reads arrangedObjects, the editor's display order, not the insertion or fetch order.
        for (GPSPreset *preset : m_editor->arrangedObjects())
            names.append(preset->name());
        return names;
    }

    // The shown order is also the order of the stored numbers, 0 to n-1.
    void verifyNumbering() const
    {
        const QList<GPSPreset *> shown = m_editor->arrangedObjects();
        for (int i = 0; i < shown.size(); ++i)
            QCOMPARE(shown.at(i)->sortIndexValue(), qint64(i));
    }

    // Starts a drag the way the table does: the rows are written to the pasteboard through the
    // editor itself. The source is the editor's own table, and the operation is a move.
    GPSPresetsDraggingInfo dragOf(const QList<int> &rows, QMimeData *pasteboard)
    {
        GPSPresetsDraggingInfo info;
        info.draggingSource = m_editor->presetsTableView();
        info.draggingPasteboard = pasteboard;
        info.draggingSourceOperationMask = GPSDragOperationMove;
        // QVERIFY returns from the function it sits in, so it is wrapped in a void lambda. A
        // failure is still recorded, and dragOf returns the info anyway.
        [&] { QVERIFY(m_editor->tableViewWriteRowsWithIndexes(m_editor->presetsTableView(), rows, pasteboard)); }();
        return info;
    }

private Q_SLOTS:
    // Registered under "fakeEditor", the helper name every seeded preset carries.
    void initTestCase() { GPSHelperManager::registerHelperClass(fakeHelperClass(), QStringLiteral("fakeEditor")); }

    void init()
    {
        m_store = std::make_unique<QTemporaryDir>();
        m_manager = std::make_unique<GPSPresetManager>(m_store->path());
        makeFivePresets();
        // The editor is made after seeding, so the check below sees exactly P0 to P4.
        m_editor = std::make_unique<GPSDevicePresetsWindowController>(context());
        m_editor->showWindow();
        QCOMPARE(shownNames(), (QStringList {"P0", "P1", "P2", "P3", "P4"}));
    }

    void cleanup()
    {
        // The editor goes first because it holds the manager's context.
        m_editor.reset();
        m_manager.reset();
    }

    void dropMovesTheDraggedRows_data()
    {
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<int>("dropRow");
        QTest::addColumn<QStringList>("expected");
        // Worked case: P0 and P2 are lifted, leaving P1, P3, P4. Row 4 still means "above P4" in
        // the old numbering, so they land between P3 and P4.
        QTest::newRow("down past the others") << QList<int> {0, 2} << 4 << QStringList {"P1", "P3", "P0", "P2", "P4"};
        QTest::newRow("up") << QList<int> {3, 4} << 1 << QStringList {"P0", "P3", "P4", "P1", "P2"};
        QTest::newRow("to the end") << QList<int> {1} << 5 << QStringList {"P0", "P2", "P3", "P4", "P1"};
        QTest::newRow("onto its own place") << QList<int> {2} << 2 << QStringList {"P0", "P1", "P2", "P3", "P4"};
        // Row 2 is P2, which stays put: P0 and P4 go above it in their original order, giving P1,
        // P0, P4, P2, P3.
        QTest::newRow("rows around the drop") << QList<int> {0, 4} << 2 << QStringList {"P1", "P0", "P4", "P2", "P3"};
    }

    void dropMovesTheDraggedRows()
    {
        QFETCH(QList<int>, rows);
        QFETCH(int, dropRow);
        QFETCH(QStringList, expected);
        QMimeData pasteboard;
        const GPSPresetsDraggingInfo info = dragOf(rows, &pasteboard);
        QVERIFY(m_editor->tableViewAcceptDrop(m_editor->presetsTableView(), info, dropRow, GPSTableViewDropAbove));
        QCOMPARE(shownNames(), expected);
        verifyNumbering();
        // The move is one step in the undo history.
        context()->undoManager()->undo();
        // Retries until the list has caught up with the undone change.
        QTRY_COMPARE(shownNames(), (QStringList {"P0", "P1", "P2", "P3", "P4"}));
    }

    void dropsFromElsewhereAreRefused()
    {
        QMimeData pasteboard;
        GPSPresetsDraggingInfo info = dragOf({0}, &pasteboard);
        QTableView otherTable;
        int row = 3;
        int operation = GPSTableViewDropOn;
        // A drop on a row becomes a drop above it.
        QCOMPARE(
            m_editor->tableViewValidateDrop(m_editor->presetsTableView(), info, row, operation), GPSDragOperationMove);
        // validateDrop rewrites its row and operation arguments in place, turning a drop on a row
        // into a drop above it.
        QCOMPARE(operation, GPSTableViewDropAbove);
        QCOMPARE(row, 3);
        // Drags and drops are only honoured on the editor's own table.
        QCOMPARE(m_editor->tableViewValidateDrop(&otherTable, info, row, operation), GPSDragOperationNone);
        QVERIFY(!m_editor->tableViewWriteRowsWithIndexes(&otherTable, {0}, &pasteboard));

        // The same pasteboard content is refused when the drag claims to come from another view.
        GPSPresetsDraggingInfo foreign = info;
        foreign.draggingSource = &otherTable;
        QCOMPARE(m_editor->tableViewValidateDrop(m_editor->presetsTableView(), foreign, row, operation),
            GPSDragOperationNone);
        GPSPresetsDraggingInfo copying = info;
        // Without the move bit in the source's mask, the drop is not accepted.
        copying.draggingSourceOperationMask = GPSDragOperationNone;
        QVERIFY(!m_editor->tableViewAcceptDrop(m_editor->presetsTableView(), copying, 4, GPSTableViewDropAbove));
        QVERIFY(!m_editor->tableViewAcceptDrop(&otherTable, info, 4, GPSTableViewDropAbove));
        // Rows that are not there (a stale or forged drag) move nothing.
        QMimeData forged;
        forged.setData(GPSDevicePresetRowsType, QByteArray("garbage"));
        GPSPresetsDraggingInfo forgedInfo = info;
        forgedInfo.draggingPasteboard = &forged;
        // Unreadable row data is still accepted (the call returns true), but the order stays
        // unchanged.
        QVERIFY(m_editor->tableViewAcceptDrop(m_editor->presetsTableView(), forgedInfo, 2, GPSTableViewDropAbove));
        QCOMPARE(shownNames(), (QStringList {"P0", "P1", "P2", "P3", "P4"}));
    }

    void duplicateInsertsBelowTheSelection_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<QStringList>("expected");
        // Row 1 is a factory preset. Its copy goes to row 2, and P2 to P4 each move down one
        // place.
        QTest::newRow("factory preset in the middle") << 1 << QStringList {"P0", "P1", "P1", "P2", "P3", "P4"};
        QTest::newRow("last preset") << 4 << QStringList {"P0", "P1", "P2", "P3", "P4", "P4"};
    }

    void duplicateInsertsBelowTheSelection()
    {
        QFETCH(int, selected);
        QFETCH(QStringList, expected);
        m_editor->setSelectionIndexes({selected});
        m_editor->duplicatePreset();
        QCOMPARE(shownNames(), expected);
        verifyNumbering();
        GPSPreset *copy = m_editor->arrangedObjects().at(selected + 1);
        // A pointer absent from m_made proves the copy is a new object and not a moved original.
        QVERIFY(!m_made.contains(copy));
        QCOMPARE(m_editor->selectedObjects(), QList<GPSPreset *> {copy});
        // The copy is the user's: editable, not resettable, with the source's settings.
        QVERIFY(copy->isEditable());
        QVERIFY(!copy->isResettable());
        QCOMPARE(copy->settingsDictionary(), m_made.at(selected)->settingsDictionary());
        QCOMPARE(copy->protocol(), std::optional<QString>("two"));
        // Undo takes the copy and the renumbering back in one step.
        context()->undoManager()->undo();
        QTRY_COMPARE(shownNames(), (QStringList {"P0", "P1", "P2", "P3", "P4"}));
        verifyNumbering();
    }

    // One row at a time: with several, Duplicate would number the copy after the last selected
    // preset but move only the rows below the first, leaving a tie and a gap.
    void oneSelectedRow()
    {
        GPSPresetsTableView *table = m_editor->presetsTableView();
        // Real mouse clicks need a mapped viewport, so the test waits (up to 120 seconds) for the
        // window to be exposed.
        QVERIFY(QTest::qWaitForWindowExposed(m_editor.get(), 120000));
        auto click = [table](int row, Qt::KeyboardModifiers modifiers) {
            const QRect rect = table->visualRect(table->model()->index(row, 0));
            QTest::mouseClick(table->viewport(), Qt::LeftButton, modifiers, rect.center());
        };
        click(1, Qt::NoModifier);
        // A control-click does not add to the selection: only row 3 ends up selected.
        click(3, Qt::ControlModifier);
        QCOMPARE(m_editor->selectedObjects(), QList<GPSPreset *> {m_made.at(3)});
        click(0, Qt::ShiftModifier);
        QCOMPARE(m_editor->selectedObjects(), QList<GPSPreset *> {m_made.at(0)});
        // Setting two rows programmatically keeps just the first, row 1, which is the copy source
        // below.
        m_editor->setSelectionIndexes({1, 3});
        QCOMPARE(m_editor->selectedObjects(), QList<GPSPreset *> {m_made.at(1)});
        m_editor->duplicatePreset();
        QCOMPARE(shownNames(), (QStringList {"P0", "P1", "P1", "P2", "P3", "P4"}));
        verifyNumbering();
    }

    void duplicateWithoutSelectionDoesNothing()
    {
        m_editor->setSelectionIndexes({});
        m_editor->duplicatePreset();
        // No selection means nothing is inserted, and the call does not fail.
        QCOMPARE(shownNames().size(), 5);
    }

    // A name is one line, never empty: an empty rename keeps the old name, line ends and tabs become
    // spaces; the field shows the name kept.
    void namesAreOneLineAndNeverEmpty_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::newRow("empty") << ""
                               << "P2";
        QTest::newRow("spaces") << "   "
                                << "P2";
        QTest::newRow("line end") << "\n"
                                  << "P2";
        QTest::newRow("pasted lines") << "Garmin\r\nserial\nport"
                                      << "Garmin serial port";
        QTest::newRow("tab") << "A\tB"
                             << "A B";
        QTest::newRow("ends trimmed") << "  Name \n"
                                      << "Name";
    }

    void namesAreOneLineAndNeverEmpty()
    {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        m_editor->setSelectionIndexes({2});
        auto *field = m_editor->findChild<QLineEdit *>(QStringLiteral("nameField"));
        QVERIFY(field);
        // setText does not emit editingFinished, so the signal is emitted by hand to run the
        // editor's commit of the name.
        field->setText(typed);
        emit field->editingFinished();
        QCOMPARE(m_made.at(2)->name(), kept);
        // The field is rewritten with the name actually kept, for example "P2" after an empty
        // entry.
        QCOMPARE(field->text(), kept);
    }

    // Selecting a factory preset (Reset Settings on, the factory hint shown) or one of the user's
    // leaves the Reset Settings button where it was, at one height in the window.
    void resetButtonStaysInPlace()
    {
        // Found by object name, so renaming the widget breaks this test.
        auto *reset = m_editor->findChild<QPushButton *>(QStringLiteral("resetButton"));
        QVERIFY(reset);
        QVERIFY(QTest::qWaitForWindowExposed(m_editor.get(), 120000));
        m_editor->setSelectionIndexes({0});
        QTRY_VERIFY(reset->isEnabled());
        // Mapped to window coordinates, so a shift of any parent layout also counts as a move.
        const QRect factory(reset->mapTo(m_editor.get(), QPoint(0, 0)), reset->size());
        m_editor->setSelectionIndexes({2});
        QTRY_VERIFY(!reset->isEnabled());
        // Once the layout has had its turn.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QTest::qWait(20);
        QCOMPARE(QRect(reset->mapTo(m_editor.get(), QPoint(0, 0)), reset->size()), factory);
    }

    void undoManagerIsTheStoreContexts()
    {
        QCOMPARE(m_editor->undoManager(), context()->undoManager());
        // Both routes to the undo manager return the context's, so edits made anywhere in the
        // store share one history.
        QCOMPARE(m_editor->windowWillReturnUndoManager(m_editor.get()), context()->undoManager());
        // The list follows changes made elsewhere in the store.
        m_made.at(3)->setName(QStringLiteral("Renamed"));
        // A sort index of -1 puts the renamed preset first. This shows the list re-sorts on a sort
        // change as well as redrawing the new name.
        m_made.at(3)->setSortIndexValue(-1);
        QTRY_COMPARE(shownNames(), (QStringList {"Renamed", "P0", "P1", "P2", "P4"}));
    }
};

// QTEST_MAIN creates a full application, which the editor's widgets and the mouse clicks need.
QTEST_MAIN(TestPresetsEditor)
#include "tst_presetseditor.moc"
