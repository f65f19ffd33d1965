#include "app/TRVSheetStarter.h"

#include "app/sheets/TRVNavigationSheetController.h"
#include "app/sheets/TRVSheetViewController.h"

namespace TRVSheetStarter {

namespace {

Starter &current()
{
    static Starter starter;
    return starter;
}

} // namespace

void beginSheet(
    QWidget *window, std::unique_ptr<TRVSheetViewController> page, TRVSheetController::CompletionHandler handler)
{
    if (current()) {
        current()(window, std::move(page), std::move(handler));
        return;
    }
    // The begun sheet owns itself until it has ended.
    auto *sheet = new TRVNavigationSheetController(window, std::move(page));
    sheet->beginSheetWithCompletionHandler(std::move(handler));
}

void setStarter(Starter starter)
{
    current() = std::move(starter);
}

} // namespace TRVSheetStarter
