#pragma once

#include <QAction>
#include <QActionGroup>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QStringList>
#include <QToolBar>
#include <QWidget>

#include <vector>

class UserDefaults;

// The key under which the index of the selected tab survives between runs.
inline const QString mainTabViewSelectedTabIndex = QStringLiteral("mainTabViewSelectedTabIndex");

// One tab: its identifier (also the identifier of its toolbar item), label, image and screen.
struct TRVTabViewItem
{
    QString identifier;
    QString label;
    QImage image;
    QPointer<QWidget> viewController;
};

// The tab controller of the main window: its tabs are toggle buttons in the window's toolbar over a
// stack of screens. It remembers the selected tab across runs and makes the window's height follow
// the content of the selected tab.
class TRVTabViewController : public QWidget
{
    Q_OBJECT
public:
    explicit TRVTabViewController(QWidget *parent = nullptr);
    ~TRVTabViewController() override;

    // The toolbar that shows the tabs; the window that holds the tab controller puts it in place.
    QToolBar *toolbar() const { return m_toolbar; }
    QStackedWidget *tabView() const { return m_tabView; }

    // Adds a tab and its toolbar item; takes ownership of viewController.
    void addTabViewItem(const QString &identifier, const QString &label, const QImage &image, QWidget *viewController);
    const std::vector<TRVTabViewItem> &tabViewItems() const { return m_items; }

    // Index of the selected tab item, -1 when there is none.
    int indexOfSelectedTabViewItem() const { return m_selected; }
    const TRVTabViewItem *selectedTabViewItem() const;
    void selectTabViewItemAtIndex(int index);
    void selectTabViewItemWithIdentifier(const QString &identifier);

    // Defaults store for the selected-tab index (standard() unless set; not owned).
    void setUserDefaults(UserDefaults *defaults) { m_defaults = defaults; }

    void viewWillAppear();
    void viewWillDisappear();
    // Sets every toolbar button's state from the selected tab.
    void updateToolbar();
    // The toolbar item of a tab: a toggle button with the tab's image as a template image.
    QAction *toolbarItemForItemIdentifier(const QString &identifier, bool willBeInsertedIntoToolbar);
    // Selects the tab whose identifier is the sending button's identifier.
    void selectTabViewItemFromToolbarButton(QObject *sender);
    // No toolbar item carries the toolbar's own selection mark.
    QStringList toolbarSelectableItemIdentifiers(QToolBar *toolbar) const;

    // The identifier of a toolbar item or of its button.
    static QString identifierOf(const QObject *object);

Q_SIGNALS:
    void selectedTabChanged(int index);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

    void tabViewWillSelectTabViewItem(QStackedWidget *tabView, const TRVTabViewItem &item);
    void tabViewDidSelectTabViewItem(QStackedWidget *tabView, const TRVTabViewItem &item);

private:
    void holdFittingHeight(QStackedWidget *tabView, const TRVTabViewItem &item);
    UserDefaults &defaults() const;

    QToolBar *m_toolbar = nullptr;
    QActionGroup *m_toolbarGroup = nullptr;
    QStackedWidget *m_tabView = nullptr;
    std::vector<TRVTabViewItem> m_items;
    int m_selected = -1;
    UserDefaults *m_defaults = nullptr;
};

// An image drawn in the widget palette's tint: the alpha of image in the color given.
QImage templateImage(const QImage &image, const QColor &color);
