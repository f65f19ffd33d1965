#pragma once

#include "app/sheets/TRVImportSheetViewController.h"
#include "app/sheets/TRVNavigationSheetController.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>

// An import from the iGotU stand-in on "usb:" into a GPX at outPath, begun as a sheet on master as
// the import screen begins one: the sheet's window, which goes when the run ends.
inline QPointer<QDialog> beginIGotUImport(QWidget *master, const QString &outPath)
{
    auto page = std::make_unique<TRVImportSheetViewController>();
    page->setHelperName(QStringLiteral("iGotU"));
    page->setSettings({{QStringLiteral("device"), 0}, {QStringLiteral("usbDeviceName"), QStringLiteral("usb:")},
        {QStringLiteral("erase"), false}, {QStringLiteral("outFormat"), QStringLiteral("gpx")},
        {QStringLiteral("dataTypes"), QStringList {QStringLiteral("t")}}, {QStringLiteral("outPath"), outPath}});
    auto *sheet = new TRVNavigationSheetController(master, std::move(page));
    sheet->beginSheetWithCompletionHandler();
    return sheet->window();
}
