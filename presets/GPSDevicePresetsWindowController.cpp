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
#include <QDrag>
#include <QDragMoveEvent>
#include <QHeaderView>
#include <QPainter>
#include <QSignalBlocker>
#include <QTimer>
#include <QUndoStack>

#include <algorithm>

namespace {

enum Column { NameColumn, HelperColumn, ProtocolColumn, ColumnCount };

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

// Table view

GPSPresetsTableView::GPSPresetsTableView(QWidget *parent)
    : QTableView(parent)
{
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // One preset at a time: the detail controls, Duplicate, Reset and Remove all act on one.
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setDropIndicatorShown(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAlternatingRowColors(true);
    setShowGrid(false);
    verticalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
}

QPair<int, int> GPSPresetsTableView::proposedDrop(const QPoint &pos) const
{
    const QModelIndex index = indexAt(pos);
    if (!index.isValid())
        return {model() ? model()->rowCount() : 0, GPSTableViewDropAbove};
    const QRect rect = visualRect(index);
    const int margin = qMax(2, rect.height() / 4);
    if (pos.y() < rect.top() + margin)
        return {index.row(), GPSTableViewDropAbove};
    if (pos.y() > rect.bottom() - margin)
        return {index.row() + 1, GPSTableViewDropAbove};
    return {index.row(), GPSTableViewDropOn};
}

void GPSPresetsTableView::startDrag(Qt::DropActions)
{
    if (!m_dataSource || !selectionModel())
        return;
    QList<int> rows;
    for (const QModelIndex &index : selectionModel()->selectedRows())
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    auto *pasteboard = new QMimeData;
    if (rows.isEmpty() || !m_dataSource->tableViewWriteRowsWithIndexes(this, rows, pasteboard)) {
        delete pasteboard;
        return;
    }
    auto *drag = new QDrag(this);
    drag->setMimeData(pasteboard);
    drag->exec(Qt::MoveAction, Qt::MoveAction);
}

void GPSPresetsTableView::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasFormat(GPSDevicePresetRowsType))
        event->acceptProposedAction();
    else
        event->ignore();
}

void GPSPresetsTableView::dragMoveEvent(QDragMoveEvent *event)
{
    auto [row, operation] = proposedDrop(event->position().toPoint());
    GPSPresetsDraggingInfo info;
    info.draggingSource = event->source();
    info.draggingPasteboard = event->mimeData();
    info.draggingSourceOperationMask
        = event->possibleActions().testFlag(Qt::MoveAction) ? GPSDragOperationMove : GPSDragOperationNone;
    const int answer
        = m_dataSource ? m_dataSource->tableViewValidateDrop(this, info, row, operation) : GPSDragOperationNone;
    if (answer == GPSDragOperationMove) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
        m_dropRow = row;
    } else {
        event->ignore();
        m_dropRow = -1;
    }
    viewport()->update();
}

void GPSPresetsTableView::dragLeaveEvent(QDragLeaveEvent *event)
{
    m_dropRow = -1;
    viewport()->update();
    event->accept();
}

void GPSPresetsTableView::dropEvent(QDropEvent *event)
{
    m_dropRow = -1;
    viewport()->update();
    auto [row, operation] = proposedDrop(event->position().toPoint());
    GPSPresetsDraggingInfo info;
    info.draggingSource = event->source();
    info.draggingPasteboard = event->mimeData();
    info.draggingSourceOperationMask
        = event->possibleActions().testFlag(Qt::MoveAction) ? GPSDragOperationMove : GPSDragOperationNone;
    if (!m_dataSource || m_dataSource->tableViewValidateDrop(this, info, row, operation) != GPSDragOperationMove) {
        event->ignore();
        return;
    }
    if (m_dataSource->tableViewAcceptDrop(this, info, row, operation)) {
        // The rows were moved here; the source must not remove anything itself.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void GPSPresetsTableView::paintEvent(QPaintEvent *event)
{
    QTableView::paintEvent(event);
    if (m_dropRow < 0 || !model())
        return;
    int y = 0;
    if (m_dropRow < model()->rowCount())
        y = visualRect(model()->index(m_dropRow, 0)).top();
    else if (model()->rowCount() > 0)
        y = visualRect(model()->index(model()->rowCount() - 1, 0)).bottom();
    QPainter painter(viewport());
    QPen pen(palette().color(QPalette::Highlight));
    pen.setWidth(2);
    painter.setPen(pen);
    painter.drawLine(0, y, viewport()->width(), y);
}

// Table model

int GPSPresetsTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_presets.size());
}

int GPSPresetsTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant GPSPresetsTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_presets.size())
        return {};
    GPSPreset *preset = m_presets.at(index.row());
    if (!preset)
        return {};
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case NameColumn:
            return preset->name();
        case HelperColumn:
            return preset->helperName().value_or(QString());
        case ProtocolColumn:
            return preset->protocol().value_or(QString());
        default:
            return {};
        }
    }
    if (role == Qt::ToolTipRole && index.column() == NameColumn)
        return preset->isEditable() ? tr("Your preset") : tr("Factory preset");
    return {};
}

QVariant GPSPresetsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case NameColumn:
        return tr("Name");
    case HelperColumn:
        return tr("Helper");
    case ProtocolColumn:
        return tr("Protocol");
    default:
        return {};
    }
}

Qt::ItemFlags GPSPresetsTableModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}

void GPSPresetsTableModel::setPresets(const QList<QPointer<GPSPreset>> &presets)
{
    beginResetModel();
    m_presets = presets;
    endResetModel();
}

// Window controller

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
    m_helperNames = GPSHelperManager::helperNames();
    m_ui->helperPopUpButton->addItems(m_helperNames);
    m_presetsTableView->setDataSource(this);
    rearrangeObjects();
    if (m_context)
        connect(m_context, &ManagedObjectContext::objectsDidChange, this, [this] { scheduleRearrange(); });

    // Undo and redo in this window act on the preset changes.
    if (QUndoStack *stack = windowWillReturnUndoManager(this)) {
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
    connect(m_ui->helperPopUpButton, &QComboBox::activated, this, [this](int index) {
        const QList<GPSPreset *> selected = selectedObjects();
        if (!selected.isEmpty() && selected.last()->isEditable() && index >= 0 && index < m_helperNames.size())
            selected.last()->setHelperName(m_helperNames.at(index));
    });
    connect(m_ui->protocolPopUpButton, &QComboBox::activated, this, [this](int index) {
        const QList<GPSPreset *> selected = selectedObjects();
        if (selected.isEmpty() || !selected.last()->isEditable())
            return;
        const QStringList protocols = selected.last()->supportedProtocolList();
        if (index >= 0 && index < protocols.size())
            selected.last()->setProtocol(protocols.at(index));
    });
    m_ui->notesField->installEventFilter(this);
    m_ui->notesField->setTabChangesFocus(true);

    m_presetsTableView->verticalHeader()->setDefaultSectionSize(m_presetsTableView->fontMetrics().height() + 8);
    m_presetsTableView->setColumnWidth(NameColumn, 220);
    m_presetsTableView->setColumnWidth(HelperColumn, 90);
    if (m_model->rowCount() > 0)
        setSelectionIndexes({0});
    updateDetails();
}

bool GPSDevicePresetsWindowController::eventFilter(QObject *watched, QEvent *event)
{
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
        selection.select(m_model->index(rows.first(), 0), m_model->index(rows.first(), ColumnCount - 1));
    m_presetsTableView->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (!rows.isEmpty() && rows.first() >= 0 && rows.first() < m_model->rowCount())
        m_presetsTableView->selectionModel()->setCurrentIndex(
            m_model->index(rows.first(), 0), QItemSelectionModel::NoUpdate);
}

void GPSDevicePresetsWindowController::rearrangeObjects()
{
    m_rearrangePending = false;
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
    if (m_rearrangePending)
        return;
    m_rearrangePending = true;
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
    const std::optional<int> k = selectionIndex();
    const QList<GPSPreset *> selected = selectedObjects();
    if (!k || selected.isEmpty() || !m_context)
        return;
    GPSPreset *source = selected.last();
    GPSPreset *copy = nullptr;
    {
        ManagedObjectContext::UndoGrouping group(m_context);
        copy = source->clone();
        if (!copy)
            return;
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
    if (!selected.isEmpty() && selected.last()->isResettable())
        selected.last()->reset();
}

void GPSDevicePresetsWindowController::removePreset()
{
    if (!m_context)
        return;
    const QList<GPSPreset *> selected = selectedObjects();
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
    const QList<int> rows = unarchivedRows(info.draggingPasteboard->data(GPSDevicePresetRowsType));
    QList<GPSPreset *> arranged = arrangedObjects();
    const qsizetype count = arranged.size();
    qsizetype g = std::clamp<qsizetype>(row, 0, count);
    qsizetype moved = 0;
    // From the highest index down: the dragged rows end up together, in their order, at the drop.
    for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
        const qsizetype f = *it;
        if (f >= count)
            continue;
        if (f < g) {
            GPSPreset *item = arranged.takeAt(f);
            arranged.insert(g - 1, item);
            --g;
        } else {
            GPSPreset *item = arranged.takeAt(f + moved);
            arranged.insert(g, item);
            ++moved;
        }
    }
    {
        ManagedObjectContext::UndoGrouping group(m_context);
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
    m_updatingDetails = true;
    const QList<GPSPreset *> selected = selectedObjects();
    GPSPreset *preset = selected.isEmpty() ? nullptr : selected.last();
    const bool editable = preset && preset->isEditable();
    // A change elsewhere in the store does not overwrite what the user is typing for this preset.
    const bool samePreset = preset == m_detailPreset;
    m_detailPreset = preset;
    if (!samePreset || !m_ui->nameField->hasFocus())
        m_ui->nameField->setText(preset ? preset->name() : QString());
    {
        const QSignalBlocker blocker(m_ui->helperPopUpButton);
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
    for (QWidget *field : {static_cast<QWidget *>(m_ui->nameField), static_cast<QWidget *>(m_ui->helperPopUpButton),
             static_cast<QWidget *>(m_ui->protocolPopUpButton), static_cast<QWidget *>(m_ui->addlArgumentsField)})
        field->setEnabled(editable);
    m_ui->notesField->setReadOnly(!editable);
    m_ui->notesField->setEnabled(preset != nullptr);
    m_ui->factoryHint->setVisible(preset && !editable);
    m_ui->resetButton->setEnabled(preset && preset->isResettable());
    m_ui->duplicateButton->setEnabled(preset != nullptr);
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
