#pragma once

#include "app/sheets/TRVNavigationSheetController.h"

#include <QMainWindow>

#include <memory>

// What the run-page suites share: a shown master window, and a page begun on it in a navigation
// sheet, as the screens begin their runs, with what its end reported.

// The outcome of one sheet run, read in its completion handler (the page is gone soon after).
struct SheetOutcome
{
    qint64 code = -1;
    double progressValue = -1;
    double progressMaximum = -1;
};

// A fresh master window, shown at 800x600; the caller deletes it.
inline QMainWindow *makeShownMasterWindow()
{
    auto *master = new QMainWindow;
    master->resize(800, 600);
    master->show();
    return master;
}

// Begins page in a navigation sheet on master; at its end outcome holds the end code and the
// page's last progress. Returns the page, which the sheet owns.
template <typename Page> Page *beginRecordedSheet(QWidget *master, std::unique_ptr<Page> page, SheetOutcome *outcome)
{
    Page *pagePtr = page.get();
    auto *sheet = new TRVNavigationSheetController(master, std::move(page));
    sheet->beginSheetWithCompletionHandler([outcome, pagePtr](TRVSheetController *, qint64 code) {
        outcome->code = code;
        outcome->progressValue = pagePtr->progressValue();
        outcome->progressMaximum = pagePtr->progressMaximum();
    });
    return pagePtr;
}
