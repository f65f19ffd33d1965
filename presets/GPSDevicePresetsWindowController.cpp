/*
 * Runs the window that lists GPS device presets in a table and edits the selected one in a details
 * pane. rearrangeObjects() fetches the presets from the managed-object context sorted by
 * sortIndex, hands them to the table model and keeps the same presets selected; context changes
 * are coalesced into one such pass per event-loop turn. Selection changes refill the pane through
 * updateDetails(), and the pane's fields write back to the last selected preset when editing ends.
 * Duplicating and drag-reordering rewrite sortIndex values in one undo group and then refetch.
 */
#include "presets/GPSDevicePresetsWindowController.h"

#include "engine/GPSHelperManager.h"
#include "platform/ManagedObjectContext.h"
#include "platform/SideWindow.h"
#include "platform/WindowShortcuts.h"
#include "platform/WindowUndoStack.h"
#include "presets/GPSPreset.h"
#include "presets/GPSPresetManager.h"
#include "utilities/QMRAdditions.h"

#include "ui_GPSDevicePresetsWindowController.h"

#include <QAction>
#include <QApplication>
#include <QDataStream>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QTimer>
#include <QUndoStack>

#include <algorithm>

namespace {

// Writes the row indexes as a QList<qint32> at a pinned stream version, so unarchivedRows() reads
// the same layout whatever Qt is running.
QByteArray archivedRows(const QList<int> &rows)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_6_4);
    QList<qint32> values;
    for (int row : rows)
        values.append(row);
    stream << values;
    return data;
}

// The row indexes of an archive, ascending and without duplicates; empty for data that is not one.
QList<int> unarchivedRows(const QByteArray &data)
{
    // Negative indexes are dropped and the rest are sorted and deduplicated, so [3, 1, 3, -2]
    // gives [1, 3]; a truncated or foreign stream gives nothing.
    QDataStream stream(data);
    stream.setVersion(QDataStream::Qt_6_4);
    QList<qint32> values;
    stream >> values;
    if (stream.status() != QDataStream::Ok)
        return {};
    QList<int> rows;
    for (qint32 value : values) {
        if (value >= 0)
            rows.append(value);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

} // namespace

// A null context falls back to the preset manager's own context, so callers may pass none.
GPSDevicePresetsWindowController::GPSDevicePresetsWindowController(ManagedObjectContext *context, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_context(context ? context : GPSPresetManager::presetManager()->managedObjectContext())
    , m_ui(new Ui::GPSDevicePresetsWindowController)
{
    m_ui->setupUi(this);
    m_presetsTableView = m_ui->presetsTableView;
    m_model = new GPSPresetsTableModel(this);
    m_presetsTableView->setModel(m_model);
    WindowShortcuts::installClose(this, WindowShortcuts::Kind::Window);
    // Runs last because it needs the model already on the table: it connects to the table's
    // selection model and selects the first row.
    windowDidLoad();
}

GPSDevicePresetsWindowController::~GPSDevicePresetsWindowController()
{
    delete m_ui;
}

QUndoStack *GPSDevicePresetsWindowController::undoManager() const
{
    const ManagedObjectContext *context = m_context.data();
    if (!context)
        return nullptr;
    return context->undoManager();
}

QUndoStack *GPSDevicePresetsWindowController::windowWillReturnUndoManager(QWidget *) const
{
    return undoManager();
}

void GPSDevicePresetsWindowController::windowDidLoad()
{
    // The helper combo box is filled from this list, so a combo index is also an index into
    // m_helperNames.
    m_helperNames = GPSHelperManager::helperNames();
    m_ui->helperPopUpButton->addItems(m_helperNames);
    m_presetsTableView->setDataSource(this);
    rearrangeObjects();
    // Store changes only schedule a rearrange, so a burst of changes costs one refetch.
    if (m_context)
        connect(m_context, &ManagedObjectContext::objectsDidChange, this, [this] { scheduleRearrange(); });

    // Undo and redo in this window act on the preset changes.
    if (QUndoStack *stack = windowWillReturnUndoManager(this)) {
        // Registered on the window so that sheets shown on it find the same stack.
        WindowUndoStack::setUndoStack(this, stack);
        QAction *undo = stack->createUndoAction(this, tr("Undo"));
        undo->setShortcut(QKeySequence::Undo);
        undo->setShortcutContext(Qt::WindowShortcut);
        addAction(undo);
        QAction *redo = stack->createRedoAction(this, tr("Redo"));
        redo->setShortcut(QKeySequence::Redo);
        redo->setShortcutContext(Qt::WindowShortcut);
        addAction(redo);
    }

    // The factory hint keeps its room while hidden, so that the controls below it (Reset Settings)
    // stay in place from one preset to the next.
    QSizePolicy hintPolicy = m_ui->factoryHint->sizePolicy();
    hintPolicy.setRetainSizeWhenHidden(true);
    m_ui->factoryHint->setSizePolicy(hintPolicy);

    connect(m_presetsTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this] { updateDetails(); });
    connect(m_ui->duplicateButton, &QPushButton::clicked, this, [this] { duplicatePreset(); });
    connect(m_ui->removeButton, &QPushButton::clicked, this, [this] { removePreset(); });
    connect(m_ui->resetButton, &QPushButton::clicked, this, [this] { resetPreset(); });
    connect(m_ui->nameField, &QLineEdit::editingFinished, this, [this] { commitName(); });
    connect(m_ui->addlArgumentsField, &QLineEdit::editingFinished, this, [this] { commitAddlArguments(); });
    // Acts on the last selected preset, the one the pane shows; presets that are not editable and
    // out-of-range indexes are ignored.
    connect(m_ui->helperPopUpButton, &QComboBox::activated, this, [this](int index) {
        const QList<GPSPreset *> selected = selectedObjects();
        if (!selected.isEmpty() && selected.last()->isEditable() && index >= 0 && index < m_helperNames.size())
            selected.last()->setHelperName(m_helperNames.at(index));
    });
    // updateDetails() filled this combo box from the preset's supportedProtocolList(), so the
    // index is looked up in a fresh copy of that list.
    connect(m_ui->protocolPopUpButton, &QComboBox::activated, this, [this](int index) {
        const QList<GPSPreset *> selected = selectedObjects();
        if (selected.isEmpty() || !selected.last()->isEditable())
            return;
        const QStringList protocols = selected.last()->supportedProtocolList();
        if (index >= 0 && index < protocols.size())
            selected.last()->setProtocol(protocols.at(index));
    });
    // A plain text edit reports no editingFinished, so losing focus commits the notes through
    // eventFilter(); Tab moves the focus on instead of inserting a tab, which also commits.
    m_ui->notesField->installEventFilter(this);
    m_ui->notesField->setTabChangesFocus(true);

    m_presetsTableView->verticalHeader()->setDefaultSectionSize(m_presetsTableView->fontMetrics().height() + 8);
    m_presetsTableView->setColumnWidth(GPSPresetsTableModel::NameColumn, 220);
    m_presetsTableView->setColumnWidth(GPSPresetsTableModel::HelperColumn, 90);
    if (m_model->rowCount() > 0)
        setSelectionIndexes({0});
    updateDetails();
}

bool GPSDevicePresetsWindowController::eventFilter(QObject *watched, QEvent *event)
{
    // Commits on focus-out but never consumes the event, so the notes field still handles it.
    if (watched == m_ui->notesField && event->type() == QEvent::FocusOut)
        commitNotes();
    return QWidget::eventFilter(watched, event);
}

void GPSDevicePresetsWindowController::showWindow(QObject *)
{
    SideWindow::belongToMainWindow(this);
    show();
    raise();
    activateWindow();
}

// In model row order; a preset deleted since the last rearrange comes back as null, and each
// caller here skips such entries.
QList<GPSPreset *> GPSDevicePresetsWindowController::arrangedObjects() const
{
    QList<GPSPreset *> presets;
    for (const QPointer<GPSPreset> &preset : m_model->presets())
        presets.append(preset.data());
    return presets;
}

std::optional<int> GPSDevicePresetsWindowController::selectionIndex() const
{
    const QModelIndexList rows = m_presetsTableView->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    int first = rows.first().row();
    for (const QModelIndex &index : rows)
        first = qMin(first, index.row());
    return first;
}

// Sorted by row, so last() is the selected preset lowest in the table; rows beyond the list and
// deleted presets are skipped.
QList<GPSPreset *> GPSDevicePresetsWindowController::selectedObjects() const
{
    QList<int> rows;
    for (const QModelIndex &index : m_presetsTableView->selectionModel()->selectedRows())
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    QList<GPSPreset *> presets;
    const QList<GPSPreset *> arranged = arrangedObjects();
    for (int row : rows) {
        if (row < arranged.size() && arranged.at(row))
            presets.append(arranged.at(row));
    }
    return presets;
}

void GPSDevicePresetsWindowController::setSelectionIndexes(const QList<int> &rows)
{
    // The table selects a single row; of several given, the first is taken.
    QItemSelection selection;
    if (!rows.isEmpty() && rows.first() >= 0 && rows.first() < m_model->rowCount())
        selection.select(
            m_model->index(rows.first(), 0), m_model->index(rows.first(), GPSPresetsTableModel::ColumnCount - 1));
    // An empty or out-of-range first row leaves the selection cleared, because ClearAndSelect is
    // given an empty selection.
    m_presetsTableView->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // The current index moves to the row without touching the selection, so keyboard navigation
    // continues from there.
    if (!rows.isEmpty() && rows.first() >= 0 && rows.first() < m_model->rowCount())
        m_presetsTableView->selectionModel()->setCurrentIndex(
            m_model->index(rows.first(), 0), QItemSelectionModel::NoUpdate);
}

void GPSDevicePresetsWindowController::rearrangeObjects()
{
    // Cleared first, so a timer already queued by scheduleRearrange() finds nothing to do after
    // this direct pass.
    m_rearrangePending = false;
    // Taken before the model changes, while the rows still map to the old list.
    const QList<GPSPreset *> selected = selectedObjects();
    QList<QPointer<GPSPreset>> presets;
    if (m_context) {
        const FetchRequest request = qmr_fetchRequestForEntityInManagedObjectContext<GPSPreset>(
            m_context, QList<SortDescriptor> {SortDescriptor::sortDescriptorWithKey(QStringLiteral("sortIndex"))});
        if (const auto objects = m_context->executeFetchRequest(request)) {
            for (ManagedObject *object : *objects) {
                if (auto *preset = qobject_cast<GPSPreset *>(object))
                    presets.append(preset);
            }
        }
    }
    m_model->setPresets(presets);
    // The selected presets stay selected where they now are.
    QList<int> rows;
    // Matched by identity, so a preset that moved to another row stays selected and one that is
    // gone drops out of the selection.
    for (GPSPreset *preset : selected) {
        const qsizetype row = presets.indexOf(preset);
        if (row >= 0)
            rows.append(static_cast<int>(row));
    }
    setSelectionIndexes(rows);
    updateDetails();
}

void GPSDevicePresetsWindowController::scheduleRearrange()
{
    // At most one timer is outstanding; when several changes arrive in one event-loop turn, only
    // the first queues it.
    if (m_rearrangePending)
        return;
    m_rearrangePending = true;
    // The zero-delay timer fires on the next event-loop pass and, being bound to this, not after
    // the window is destroyed; the flag check skips it if rearrangeObjects() ran in between.
    QTimer::singleShot(0, this, [this] {
        if (m_rearrangePending)
            rearrangeObjects();
    });
}

void GPSDevicePresetsWindowController::insertObjectAtArrangedObjectIndex(GPSPreset *preset, int)
{
    // The order comes from the numbers, which the caller has set so that the preset lands at the
    // index; the inserted preset becomes the selection.
    rearrangeObjects();
    const qsizetype row = m_model->presets().indexOf(preset);
    if (row >= 0)
        setSelectionIndexes({static_cast<int>(row)});
}

void GPSDevicePresetsWindowController::duplicatePreset()
{
    // k is the lowest selected row while the copy is made from the last selected preset; with the
    // table's single selection they are the same row.
    const std::optional<int> k = selectionIndex();
    const QList<GPSPreset *> selected = selectedObjects();
    if (!k || selected.isEmpty() || !m_context)
        return;
    GPSPreset *source = selected.last();
    GPSPreset *copy = nullptr;
    {
        // The clone and the renumbering form one undo step; the group ends with this block, before
        // the pending changes are processed.
        ManagedObjectContext::UndoGrouping group(m_context);
        copy = source->clone();
        if (!copy)
            return;
        // With sort indexes 0 to 4 and row 2 selected, the copy gets 3 and the presets at rows 3
        // and 4 move to 4 and 5, which places the copy just below its source.
        copy->setSortIndexValue(source->sortIndexValue() + 1);
        const QList<GPSPreset *> arranged = arrangedObjects();
        for (int position = *k + 1; position < arranged.size(); ++position) {
            if (GPSPreset *preset = arranged.at(position))
                preset->setSortIndexValue(preset->sortIndexValue() + 1);
        }
    }
    m_context->processPendingChanges();
    insertObjectAtArrangedObjectIndex(copy, *k + 1);
}

void GPSDevicePresetsWindowController::resetPreset()
{
    const QList<GPSPreset *> selected = selectedObjects();
    // Only the last selected preset is reset, and only when it reports itself resettable.
    if (!selected.isEmpty() && selected.last()->isResettable())
        selected.last()->reset();
}

void GPSDevicePresetsWindowController::removePreset()
{
    if (!m_context)
        return;
    const QList<GPSPreset *> selected = selectedObjects();
    // All deletions form one undo step; presets that are not editable are left in place.
    ManagedObjectContext::UndoGrouping group(m_context);
    for (GPSPreset *preset : selected) {
        if (preset->isEditable())
            m_context->deleteObject(preset);
    }
}

bool GPSDevicePresetsWindowController::tableViewWriteRowsWithIndexes(
    QTableView *tableView, const QList<int> &rows, QMimeData *pasteboard)
{
    if (!tableView || tableView != m_presetsTableView || !pasteboard)
        return false;
    pasteboard->setData(GPSDevicePresetRowsType, archivedRows(rows));
    return true;
}

int GPSDevicePresetsWindowController::tableViewValidateDrop(
    QTableView *tableView, const GPSPresetsDraggingInfo &info, int &, int &dropOperation)
{
    if (!tableView || tableView != m_presetsTableView || info.draggingSource != m_presetsTableView)
        return GPSDragOperationNone;
    // A drop onto a row becomes a drop above it, so a drop always inserts between rows.
    if (dropOperation == GPSTableViewDropOn)
        dropOperation = GPSTableViewDropAbove;
    return GPSDragOperationMove;
}

bool GPSDevicePresetsWindowController::tableViewAcceptDrop(
    QTableView *tableView, const GPSPresetsDraggingInfo &info, int row, int)
{
    if (!tableView || tableView != m_presetsTableView || !(info.draggingSourceOperationMask & GPSDragOperationMove)
        || !info.draggingPasteboard || !m_context)
        return false;
    // The indexes refer to the arranged order at drag time; those past the current count are
    // skipped below.
    const QList<int> rows = unarchivedRows(info.draggingPasteboard->data(GPSDevicePresetRowsType));
    QList<GPSPreset *> arranged = arrangedObjects();
    const qsizetype count = arranged.size();
    // g is the insertion gap, clamped to 0..count; moved counts the rows from below the gap
    // already placed at it.
    qsizetype g = std::clamp<qsizetype>(row, 0, count);
    qsizetype moved = 0;
    // From the highest index down: the dragged rows end up together, in their order, at the drop.
    for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
        const qsizetype f = *it;
        if (f >= count)
            continue;
        // Dragging rows {1, 3} of A B C D E to gap 2: D is taken from 3 + 0 and put at 2, giving A
        // B D C E; B is then taken from 1 and put at gap - 1 = 1, which gives A B D C E with the
        // gap now at 1.
        if (f < g) {
            GPSPreset *item = arranged.takeAt(f);
            arranged.insert(g - 1, item);
            --g;
        } else {
            // Rows below the gap have shifted down by one for each row already inserted at it,
            // hence the offset.
            GPSPreset *item = arranged.takeAt(f + moved);
            arranged.insert(g, item);
            ++moved;
        }
    }
    {
        ManagedObjectContext::UndoGrouping group(m_context);
        // The presets are renumbered 0, 1, 2... in the new order within one undo step; null
        // entries are skipped, so their number stays unused.
        for (qsizetype position = 0; position < arranged.size(); ++position) {
            if (GPSPreset *preset = arranged.at(position))
                preset->setSortIndexValue(position);
        }
    }
    m_context->processPendingChanges();
    rearrangeObjects();
    return true;
}

void GPSDevicePresetsWindowController::updateDetails()
{
    // Set while the fields are being filled, so a commit that fires in the meantime returns early.
    m_updatingDetails = true;
    const QList<GPSPreset *> selected = selectedObjects();
    GPSPreset *preset = selected.isEmpty() ? nullptr : selected.last();
    const bool editable = preset && preset->isEditable();
    // A change elsewhere in the store does not overwrite what the user is typing for this preset.
    const bool samePreset = preset == m_detailPreset;
    m_detailPreset = preset;
    // A field that has focus keeps its text only while the same preset is shown; switching presets
    // always overwrites it.
    if (!samePreset || !m_ui->nameField->hasFocus())
        m_ui->nameField->setText(preset ? preset->name() : QString());
    {
        const QSignalBlocker blocker(m_ui->helperPopUpButton);
        // -1 leaves the combo box blank when the preset has no helper, or has one that is not in
        // the list.
        m_ui->helperPopUpButton->setCurrentIndex(
            preset && preset->helperName() ? static_cast<int>(m_helperNames.indexOf(*preset->helperName())) : -1);
    }
    {
        const QSignalBlocker blocker(m_ui->protocolPopUpButton);
        m_ui->protocolPopUpButton->clear();
        if (preset) {
            const QStringList protocols = preset->supportedProtocolList();
            m_ui->protocolPopUpButton->addItems(protocols);
            m_ui->protocolPopUpButton->setCurrentIndex(
                preset->protocol() ? static_cast<int>(protocols.indexOf(*preset->protocol())) : -1);
        }
    }
    if (!samePreset || !m_ui->addlArgumentsField->hasFocus())
        m_ui->addlArgumentsField->setText(preset ? preset->addlArguments().value_or(QString()) : QString());
    if (!samePreset || !m_ui->notesField->hasFocus())
        m_ui->notesField->setPlainText(preset ? preset->notes().value_or(QString()) : QString());
    // Presets that are not editable show their values without allowing edits; notes are made
    // read-only rather than disabled, and are disabled only when nothing is selected.
    for (QWidget *field : {static_cast<QWidget *>(m_ui->nameField), static_cast<QWidget *>(m_ui->helperPopUpButton),
             static_cast<QWidget *>(m_ui->protocolPopUpButton), static_cast<QWidget *>(m_ui->addlArgumentsField)})
        field->setEnabled(editable);
    m_ui->notesField->setReadOnly(!editable);
    m_ui->notesField->setEnabled(preset != nullptr);
    m_ui->factoryHint->setVisible(preset && !editable);
    m_ui->resetButton->setEnabled(preset && preset->isResettable());
    m_ui->duplicateButton->setEnabled(preset != nullptr);
    // Remove is offered when any selected preset is editable, matching removePreset(), which skips
    // the others.
    bool removable = false;
    for (GPSPreset *candidate : selected)
        removable = removable || candidate->isEditable();
    m_ui->removeButton->setEnabled(removable);
    m_updatingDetails = false;
}

void GPSDevicePresetsWindowController::commitName()
{
    const QList<GPSPreset *> selected = selectedObjects();
    if (m_updatingDetails || selected.isEmpty() || !selected.last()->isEditable())
        return;
    GPSPreset *preset = selected.last();
    if (preset->name() != m_ui->nameField->text())
        preset->setName(m_ui->nameField->text());
    // The field shows the name kept: the old one for an empty name, one line for several.
    if (preset->name() != m_ui->nameField->text()) {
        const QSignalBlocker blocker(m_ui->nameField);
        m_ui->nameField->setText(preset->name());
    }
}

void GPSDevicePresetsWindowController::commitAddlArguments()
{
    const QList<GPSPreset *> selected = selectedObjects();
    if (m_updatingDetails || selected.isEmpty() || !selected.last()->isEditable())
        return;
    const QString text = m_ui->addlArgumentsField->text();
    // An empty field is stored as no value rather than as an empty string, and an equal value is
    // not written again.
    const std::optional<QString> value = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    if (selected.last()->addlArguments() != value)
        selected.last()->setAddlArguments(value);
}

void GPSDevicePresetsWindowController::commitNotes()
{
    const QList<GPSPreset *> selected = selectedObjects();
    if (m_updatingDetails || selected.isEmpty() || !selected.last()->isEditable())
        return;
    const QString text = m_ui->notesField->toPlainText();
    const std::optional<QString> value = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    if (selected.last()->notes() != value)
        selected.last()->setNotes(value);
}
