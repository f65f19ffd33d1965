#pragma once

#include "app/TRVSheetStarter.h"
#include "app/sheets/TRVSheetViewController.h"
#include "platform/FilePanel.h"

#include <QCoreApplication>
#include <QEvent>

#include <memory>
#include <vector>

// Stand-ins the screen tests answer panels and sheets with.

// Records every panel shown; the test answers them through the stored completions.
class PanelRecorder final : public FilePanel::Starter
{
public:
    PanelRecorder() { FilePanel::setStarter(this); }
    ~PanelRecorder() override { FilePanel::setStarter(nullptr); }

    struct OpenPanel
    {
        QWidget *window;
        FilePanel::OpenPanelOptions options;
        FilePanel::OpenCompletion completion;
    };
    struct SavePanel
    {
        QWidget *window;
        FilePanel::SavePanelOptions options;
        FilePanel::SaveCompletion completion;
    };
    // Kept in the order shown; tests answer the second panel through index 1.
    std::vector<OpenPanel> openPanels;
    std::vector<SavePanel> savePanels;

    void beginOpenPanel(
        QWidget *window, const FilePanel::OpenPanelOptions &options, FilePanel::OpenCompletion completion) override
    {
        openPanels.push_back({window, options, std::move(completion)});
    }
    void beginSavePanel(
        QWidget *window, const FilePanel::SavePanelOptions &options, FilePanel::SaveCompletion completion) override
    {
        savePanels.push_back({window, options, std::move(completion)});
    }
};

// Takes the sheets the screens begin instead of showing them.
class SheetRecorder
{
public:
    SheetRecorder()
    {
        TRVSheetStarter::setStarter([this](QWidget *window, std::unique_ptr<TRVSheetViewController> page,
                                        TRVSheetController::CompletionHandler handler) {
            sheets.push_back({window, std::move(page), std::move(handler)});
        });
    }
    ~SheetRecorder() { TRVSheetStarter::setStarter({}); }

    struct Sheet
    {
        QWidget *window;
        std::unique_ptr<TRVSheetViewController> page;
        TRVSheetController::CompletionHandler handler;
    };
    std::vector<Sheet> sheets;

    // Null when index is past the last sheet or that sheet's page is not a Page.
    template <class Page> Page *page(size_t index = 0) const
    {
        return index < sheets.size() ? dynamic_cast<Page *>(sheets[index].page.get()) : nullptr;
    }
};

inline void spinEventLoop(int turns = 3)
{
    for (int i = 0; i < turns; ++i) {
        // Runs pending deleteLater deletions explicitly, which processEvents alone may leave
        // undone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}
