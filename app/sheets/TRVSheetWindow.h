#pragma once

#include <QDialog>

#include <functional>

// The window of a sheet: a dialog whose Escape key and close button ask its controller to cancel
// instead of closing it (the controller ends the sheet when its work has stopped).
class TRVSheetWindow : public QDialog
{
    Q_OBJECT
public:
    explicit TRVSheetWindow(QWidget *parent = nullptr);

    std::function<void()> cancelRequested;

    void reject() override;
};
