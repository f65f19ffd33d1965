#pragma once

#include "app/sheets/TRVSheetController.h"

#include <functional>
#include <memory>

class QWidget;
class TRVSheetViewController;

// How the screens begin a navigation sheet with a progress page on their window. The default makes a
// TRVNavigationSheetController, which keeps itself alive until the sheet has ended or the window
// goes; tests install a starter of their own to see the page and end the sheet themselves.
namespace TRVSheetStarter {

using Starter = std::function<void(
    QWidget *window, std::unique_ptr<TRVSheetViewController> page, TRVSheetController::CompletionHandler handler)>;

void beginSheet(
    QWidget *window, std::unique_ptr<TRVSheetViewController> page, TRVSheetController::CompletionHandler handler = {});
// An empty starter restores the default.
void setStarter(Starter starter);

} // namespace TRVSheetStarter
