#pragma once

#include "app/sheets/TRVSheetController.h"

#include <QList>
#include <QPointer>

class MVTErrorMessageCell;
#include <QStandardItemModel>
#include <QTableView>

// A sheet listing several errors, one row each: the message in bold over its detail. Rows cannot be
// selected. Its own error list stays empty, so it shows nothing when it ends.
class TRVSheetErrorsController : public TRVSheetController
{
    Q_OBJECT
public:
    TRVSheetErrorsController(QWidget *masterWindow, const QList<MVTSheetError> &sheetErrors);
    ~TRVSheetErrorsController() override;

    const QList<MVTSheetError> &sheetErrors() const { return m_sheetErrors; }
    QTableView *tableView() const { return m_tableView; }

    static bool tableViewShouldSelectRow(QTableView *tableView, int row);
    void tableViewWillDisplayCell(MVTErrorMessageCell *cell, int row) const;

protected:
    QDialog *loadWindow() override;
    void windowDidLoad() override;

private:
    const QList<MVTSheetError> m_sheetErrors;
    QPointer<QTableView> m_tableView;
    QPointer<QStandardItemModel> m_model;
};
