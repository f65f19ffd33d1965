#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>

// The window of a sheet: a dialog whose Escape key and close button ask its controller to cancel
// instead of closing it (the controller ends the sheet when its work has stopped).
//
// While it is shown the sheet keeps the keyboard: it asks for activation when it opens, and again
// whenever the window it blocks is activated (a compositor may hand the focus back to the master
// window when another dialog on it closes; key presses sent there are dropped, Escape included).
class TRVSheetWindow : public QDialog
{
    Q_OBJECT
public:
    explicit TRVSheetWindow(QWidget *parent = nullptr);

    std::function<void()> cancelRequested;

    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void takeFocus();

    QPointer<QWidget> m_master;
};
