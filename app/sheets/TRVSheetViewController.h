#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class TRVNavigationSheetController;

// A page of a navigation sheet: a view controller with a view from its own interface file, a
// reference back to the sheet showing it (not owned), appear and disappear hooks and the means to
// end the sheet. Subclasses that override a hook call the base first.
class TRVSheetViewController : public QObject
{
    Q_OBJECT
public:
    explicit TRVSheetViewController(const QString &nibName, QObject *parent = nullptr);
    ~TRVSheetViewController() override;

    const QString &nibName() const { return m_nibName; }
    // The page's view, loaded on first use.
    QWidget *view();

    TRVNavigationSheetController *navigationSheetController() const;
    void setNavigationSheetController(TRVNavigationSheetController *sheet);

    // The Cancel action: cancel().
    virtual void cancelAction(QObject *sender);
    // Ends the sheet with 0.
    virtual void cancel();
    // Ends the navigation sheet with the code; nothing once the sheet is gone.
    void dismissSheetWithReturnCode(qint64 returnCode);

    virtual void sheetViewWillAppear(bool animated);
    virtual void sheetViewDidAppear(bool animated);
    virtual void sheetViewWillDisappear(bool animated);
    virtual void sheetViewDidDisappear(bool animated);

protected:
    // Makes the view from the interface file; the base gives an empty widget.
    virtual QWidget *loadView();
    virtual void viewDidLoad();

private:
    QString m_nibName;
    QPointer<QWidget> m_view;
    bool m_viewLoaded = false;
    QPointer<QObject> m_navigationSheetController;
};
