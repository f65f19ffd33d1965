/*
 * Keeps a list of tab items, each shown as a page of a QStackedWidget and as a checkable,
 * exclusive toolbar action with a tinted icon and, for the first nine, a Ctrl+digit shortcut.
 * addTabViewItem stores the item, adds its page, builds its action through
 * toolbarItemForItemIdentifier, and selects the first item added. Every selection goes through
 * selectTabViewItemAtIndex. It sizes the pages before and after switching, lays out the window so
 * that its height follows the new page, re-checks the toolbar buttons and emits
 * selectedTabChanged. The selected index is written to the defaults when the program hides the
 * widget, and read back, if it is in range, when the program shows it.
 */
#include "app/TRVTabViewController.h"

#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QHideEvent>
#include <QLayout>
#include <QPainter>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Dynamic property holding a tab's identifier on both its action and its button; identifierOf
// reads it back, giving an empty string for an object without it.
constexpr const char *kIdentifierProperty = "identifier";
// Edge length of the tab icons; a button's minimum width adds 24 to this for its label.
constexpr int kButtonSize = 32;

} // namespace

// Recolours an image to a single colour while keeping its alpha. SourceIn paints the fill only
// where the image has coverage, so a transparent pixel stays transparent and an opaque one takes
// the colour.
QImage templateImage(const QImage &image, const QColor &color)
{
    QImage tinted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&tinted);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), color);
    return tinted;
}

TRVTabViewController::TRVTabViewController(QWidget *parent)
    : QWidget(parent)
    , m_toolbar(new QToolBar(this))
    , m_toolbarGroup(new QActionGroup(this))
    , m_tabView(new QStackedWidget(this))
{
    m_toolbar->setObjectName(QStringLiteral("mainToolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setIconSize(QSize(kButtonSize, kButtonSize));
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_toolbar->toggleViewAction()->setVisible(false);
    m_toolbarGroup->setExclusive(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_tabView);
}

TRVTabViewController::~TRVTabViewController() = default;

UserDefaults &TRVTabViewController::defaults() const
{
    return m_defaults ? *m_defaults : UserDefaults::standard();
}

QString TRVTabViewController::identifierOf(const QObject *object)
{
    return object ? object->property(kIdentifierProperty).toString() : QString();
}

void TRVTabViewController::addTabViewItem(
    const QString &identifier, const QString &label, const QImage &image, QWidget *viewController)
{
    m_items.push_back({identifier, label, image, viewController});
    m_tabView->addWidget(viewController);
    // The item was appended just above, so an action is found for it. With a duplicate identifier,
    // the last matching item supplies the label and the icon.
    if (QAction *item = toolbarItemForItemIdentifier(identifier, true)) {
        m_toolbar->addAction(item);
        if (auto *button = qobject_cast<QToolButton *>(m_toolbar->widgetForAction(item))) {
            // The toolbar's button for the item: a 32-point toggle button without a border.
            button->setProperty(kIdentifierProperty, identifier);
            button->setAutoRaise(true);
            button->setCheckable(true);
            button->setIconSize(QSize(kButtonSize, kButtonSize));
            button->setMinimumWidth(kButtonSize + 24);
            // Reached with Tab and pressed with Space, like any other button of the window.
            button->setFocusPolicy(Qt::TabFocus);
        }
    }
    // Only the first item added is selected here. Later items only re-apply the size policies, so
    // that a new hidden page does not enlarge the stack.
    if (m_selected < 0)
        selectTabViewItemAtIndex(0);
    else
        holdFittingHeight(m_tabView, m_items[static_cast<size_t>(m_selected)]);
}

const TRVTabViewItem *TRVTabViewController::selectedTabViewItem() const
{
    if (m_selected < 0 || m_selected >= static_cast<int>(m_items.size()))
        return nullptr;
    return &m_items[static_cast<size_t>(m_selected)];
}

void TRVTabViewController::selectTabViewItemAtIndex(int index)
{
    // An out-of-range index, or the index already selected, is ignored, so choosing the same tab
    // again emits no signal.
    if (index < 0 || index >= static_cast<int>(m_items.size()) || index == m_selected)
        return;
    const TRVTabViewItem &item = m_items[static_cast<size_t>(index)];
    tabViewWillSelectTabViewItem(m_tabView, item);
    // m_selected changes between the two hooks. Only the second hook runs after the stack shows
    // the new page.
    m_selected = index;
    m_tabView->setCurrentIndex(index);
    tabViewDidSelectTabViewItem(m_tabView, item);
    Q_EMIT selectedTabChanged(index);
}

void TRVTabViewController::selectTabViewItemWithIdentifier(const QString &identifier)
{
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].identifier == identifier) {
            selectTabViewItemAtIndex(static_cast<int>(i));
            return;
        }
    }
}

void TRVTabViewController::viewWillAppear()
{
    // A stored index outside the items, such as the -1 written when nothing was selected, leaves
    // the selection as it is.
    const qint64 index = defaults().integerForKey(mainTabViewSelectedTabIndex);
    if (index >= 0 && index < static_cast<qint64>(m_items.size()))
        selectTabViewItemAtIndex(static_cast<int>(index));
    updateToolbar();
}

void TRVTabViewController::viewWillDisappear()
{
    // With no selection the not-found index is stored, which the next start ignores.
    defaults().setInteger(m_selected, mainTabViewSelectedTabIndex);
}

void TRVTabViewController::showEvent(QShowEvent *event)
{
    // Only shows and hides made by the program count. One sent by the window system, such as on
    // minimising, neither restores nor saves the tab.
    if (!event->spontaneous())
        viewWillAppear();
    QWidget::showEvent(event);
}

void TRVTabViewController::hideEvent(QHideEvent *event)
{
    if (!event->spontaneous())
        viewWillDisappear();
    QWidget::hideEvent(event);
}

void TRVTabViewController::updateToolbar()
{
    const TRVTabViewItem *selected = selectedTabViewItem();
    const QString selectedIdentifier = selected ? selected->identifier : QString();
    const QList<QAction *> actions = m_toolbar->actions();
    for (QAction *action : actions) {
        auto *button = qobject_cast<QToolButton *>(m_toolbar->widgetForAction(action));
        if (!button || identifierOf(action).isEmpty())
            continue; // spaces and other items without a button of their own
        const bool on = identifierOf(action) == selectedIdentifier;
        // The action and its button are both set, since the button was made checkable on its own
        // in addTabViewItem.
        action->setChecked(on);
        button->setChecked(on);
    }
}

QAction *TRVTabViewController::toolbarItemForItemIdentifier(const QString &identifier, bool willBeInsertedIntoToolbar)
{
    Q_UNUSED(willBeInsertedIntoToolbar)
    const TRVTabViewItem *item = nullptr;
    int index = 0;
    // The loop does not stop at a match, so the last item with this identifier wins.
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].identifier == identifier) {
            item = &m_items[i];
            index = static_cast<int>(i);
        }
    }
    if (!item)
        return nullptr;

    // The icons are tinted once, from the toolbar's palette at creation: the text colour when off,
    // the highlight when checked, the placeholder colour when disabled. A later palette change
    // does not recolour them.
    const QPalette palette = m_toolbar->palette();
    QIcon icon;
    icon.addPixmap(
        QPixmap::fromImage(templateImage(item->image, palette.color(QPalette::WindowText))), QIcon::Normal, QIcon::Off);
    icon.addPixmap(
        QPixmap::fromImage(templateImage(item->image, palette.color(QPalette::Highlight))), QIcon::Normal, QIcon::On);
    icon.addPixmap(QPixmap::fromImage(templateImage(item->image, palette.color(QPalette::PlaceholderText))),
        QIcon::Disabled, QIcon::Off);

    auto *action = new QAction(icon, item->label, m_toolbarGroup);
    action->setProperty(kIdentifierProperty, identifier);
    action->setObjectName(identifier);
    action->setCheckable(true);
    // Ctrl+1 for the first tab, Ctrl+2 for the second, and so on.
    if (index < 9) {
        action->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + index)));
        action->setShortcutContext(Qt::WindowShortcut);
        action->setToolTip(
            QStringLiteral("%1 (%2)").arg(item->label, action->shortcut().toString(QKeySequence::NativeText)));
    }
    // The selection is found through the action's identifier property, so the order of the items
    // does not matter.
    connect(action, &QAction::triggered, this, [this, action] { selectTabViewItemFromToolbarButton(action); });
    return action;
}

void TRVTabViewController::selectTabViewItemFromToolbarButton(QObject *sender)
{
    selectTabViewItemWithIdentifier(identifierOf(sender));
    // A press on the selected tab's button changes no selection; its state is set again all the same.
    updateToolbar();
}

QStringList TRVTabViewController::toolbarSelectableItemIdentifiers(QToolBar *toolbar) const
{
    Q_UNUSED(toolbar)
    return {};
}

void TRVTabViewController::holdFittingHeight(QStackedWidget *tabView, const TRVTabViewItem &item)
{
    // Only the selected screen counts for the stack's size, and it holds its own fitting height.
    for (const TRVTabViewItem &other : m_items) {
        if (!other.viewController)
            continue;
        // The selected page gets a fixed vertical policy, so the stack takes its height. Every
        // other page is Ignored both ways, so a taller hidden page cannot stretch the stack or the
        // window.
        if (other.viewController == item.viewController)
            other.viewController->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        else
            other.viewController->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        other.viewController->updateGeometry();
    }
    tabView->updateGeometry();
}

void TRVTabViewController::tabViewWillSelectTabViewItem(QStackedWidget *tabView, const TRVTabViewItem &item)
{
    holdFittingHeight(tabView, item);
}

void TRVTabViewController::tabViewDidSelectTabViewItem(QStackedWidget *tabView, const TRVTabViewItem &item)
{
    holdFittingHeight(tabView, item);
    if (QWidget *window = tabView->window(); window && window != tabView) {
        // Lay the window out at once: its height becomes the one the new tab needs.
        for (QWidget *w = tabView; w; w = w->parentWidget()) {
            if (w->layout())
                w->layout()->activate();
            if (w == window)
                break;
        }
        // The window fits its height to the new content when it handles the request.
        if (window->isWindow() && window != this) {
            // Sent rather than posted, so a window that refits its height in event() does so
            // before the toolbar is updated below.
            QEvent request(QEvent::LayoutRequest);
            QCoreApplication::sendEvent(window, &request);
        }
    }
    updateToolbar();
}
