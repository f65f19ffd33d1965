#include "app/sheets/TRVSheetWindow.h"

TRVSheetWindow::TRVSheetWindow(QWidget *parent)
    : QDialog(parent)
{
}

void TRVSheetWindow::reject()
{
    if (cancelRequested)
        cancelRequested();
    else
        QDialog::reject();
}
