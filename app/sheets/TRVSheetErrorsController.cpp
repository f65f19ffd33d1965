/*
 * Shows several errors in a one-column table on a sheet. loadWindow builds the window and keeps
 * its table. windowDidLoad fills a model with each error's message and installs an
 * MVTErrorMessageCell delegate, whose willDisplay hook asks tableViewWillDisplayCell for that
 * row's detail. Its OK button cancels the sheet (code 0), so this sheet presents no errors of its
 * own and starts no follow-up.
 */
#include "app/sheets/TRVSheetErrorsController.h"

#include "app/sheets/MVTErrorMessageCell.h"
#include "app/sheets/TRVSheetWindow.h"

#include "ui_TRVSheetErrorsController.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>

TRVSheetErrorsController::TRVSheetErrorsController(QWidget *masterWindow, const QList<MVTSheetError> &sheetErrors)
    : TRVSheetController(QStringLiteral("TRVSheetErrorsController"), masterWindow)
    , m_sheetErrors(sheetErrors)
{
}

TRVSheetErrorsController::~TRVSheetErrorsController()
{
    // The delegate is detached from the table before it is deleted, so the table never holds a
    // freed delegate. The model has no parent and is deleted here.
    if (QTableView *table = m_tableView.data()) {
        QAbstractItemDelegate *cell = table->itemDelegate();
        table->setItemDelegate(nullptr);
        delete cell;
        table->setModel(nullptr);
    }
    delete m_model.data();
}

QDialog *TRVSheetErrorsController::loadWindow()
{
    auto *dialog = new TRVSheetWindow(masterWindow());
    Ui::TRVSheetErrorsController ui;
    ui.setupUi(dialog);
    m_tableView = ui.tableView;
    connect(ui.buttonBox, &QDialogButtonBox::accepted, this, [this] { cancel(m_tableView); });
    return dialog;
}

void TRVSheetErrorsController::windowDidLoad()
{
    TRVSheetController::windowDidLoad();
    QTableView *table = m_tableView.data();
    if (!table)
        return;
    // One row per error.
    auto *model = new QStandardItemModel(static_cast<int>(m_sheetErrors.size()), 1);
    m_model = model;
    for (int row = 0; row < m_sheetErrors.size(); ++row) {
        auto *item = new QStandardItem(m_sheetErrors.at(row).message());
        Qt::ItemFlags flags = Qt::ItemIsEnabled;
        // This always answers false, so rows are only enabled and cannot be selected.
        if (tableViewShouldSelectRow(table, row))
            flags |= Qt::ItemIsSelectable;
        item->setFlags(flags);
        model->setItem(row, 0, item);
    }
    table->setModel(model);
    auto *cell = new MVTErrorMessageCell(table);
    cell->willDisplay = [this](MVTErrorMessageCell *displayed, const QModelIndex &index) {
        tableViewWillDisplayCell(displayed, index.row());
    };
    table->setItemDelegate(cell);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
}

bool TRVSheetErrorsController::tableViewShouldSelectRow(QTableView *, int)
{
    return false;
}

void TRVSheetErrorsController::tableViewWillDisplayCell(MVTErrorMessageCell *cell, int row) const
{
    if (!cell)
        return;
    // A row outside the list gets no detail instead of reading past the end.
    if (row >= 0 && row < m_sheetErrors.size())
        cell->setDetailString(m_sheetErrors.at(row).detail());
    else
        cell->setDetailString(std::nullopt);
}
