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
    // The begun sheet owns itself until it has ended, or until its window goes (the application's
    // end): its page then goes too, and so stops its tools and removes its temporary files.
    auto *sheet = new TRVNavigationSheetController(window, std::move(page));
    sheet->setParent(window);
    sheet->beginSheetWithCompletionHandler(std::move(handler));
}

void setStarter(Starter starter)
{
    current() = std::move(starter);
}

} // namespace TRVSheetStarter
