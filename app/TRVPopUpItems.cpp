/*
 * Fills and styles combo boxes so that names from elsewhere fit them. Each title is flattened to
 * one line and, past kMaximumTitleCharacters characters, shortened in the middle to that many
 * average character widths, with the whole name kept as the item's tool tip. Absent items are
 * marked in a private data role and disabled in a standard item model. showCurrentItem greys an
 * absent current item by copying the disabled text colours into the active and inactive groups of
 * the pop-up's palette.
 */
#include "app/TRVPopUpItems.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QPalette>
#include <QStandardItemModel>

#include <algorithm>

namespace {

// Private item-data role that marks an absent item; isAbsentItem reads it as a bool, so an item
// added any other way counts as present.
constexpr int kAbsentRole = Qt::UserRole + 71;

} // namespace

// One line: a line end or a tab in a name would make the widget taller or shift its text.
QString TRVPopUpItems::shortenedTitle(const QWidget *widget, const QString &name)
{
    const auto breaksLine
        = [](QChar c) { return c == u'\n' || c == u'\r' || c == u'\t' || c == QChar(0x2028) || c == QChar(0x2029); };
    // The name itself (shared, not copied) when it is one line already.
    QString title = name;
    if (std::any_of(name.cbegin(), name.cend(), breaksLine)) {
        for (QChar &c : title) {
            if (breaksLine(c))
                c = QLatin1Char(' ');
        }
    }
    // The length is counted in UTF-16 code units of the one-line title, while the eliding below
    // measures pixels. For example, a 60-character name becomes about 48 average character widths
    // with an ellipsis in its middle.
    if (title.size() <= TRVPopUpItems::kMaximumTitleCharacters)
        return title;
    const QFontMetrics metrics = widget->fontMetrics();
    return metrics.elidedText(
        title, Qt::ElideMiddle, metrics.averageCharWidth() * TRVPopUpItems::kMaximumTitleCharacters);
}

void TRVPopUpItems::addItem(QComboBox *popUp, const QString &title)
{
    const QString shown = shortenedTitle(popUp, title);
    popUp->addItem(shown);
    // Only a title that was changed gets a tool tip: a short one-line name keeps none.
    if (shown != title)
        popUp->setItemData(popUp->count() - 1, title, Qt::ToolTipRole);
}

QStringList TRVPopUpItems::shortenedTitles(const QWidget *widget, const QStringList &names)
{
    QStringList shown;
    shown.reserve(names.size());
    for (const QString &name : names)
        shown.append(shortenedTitle(widget, name));
    return shown;
}

void TRVPopUpItems::addAbsentItem(QComboBox *popUp, const QString &title, const QString &reason)
{
    popUp->addItem(shortenedTitle(popUp, title));
    const int index = popUp->count() - 1;
    popUp->setItemData(index, reason, Qt::ToolTipRole);
    popUp->setItemData(index, true, kAbsentRole);
    // Only a QStandardItemModel, the kind QComboBox makes for itself, lets the row be disabled.
    // With another model the item stays selectable and is marked only by the role.
    if (auto *model = qobject_cast<QStandardItemModel *>(popUp->model()))
        model->item(index)->setEnabled(false);
}

bool TRVPopUpItems::isAbsentItem(const QComboBox *popUp, int index)
{
    return index >= 0 && index < popUp->count() && popUp->itemData(index, kAbsentRole).toBool();
}

void TRVPopUpItems::showCurrentItem(QComboBox *popUp)
{
    const int index = popUp->currentIndex();
    // Starts from the parent's colours so that the greyed text matches its surroundings. For a
    // present item an empty palette is set instead, which drops the greyed colours again.
    QPalette palette = popUp->parentWidget() ? popUp->parentWidget()->palette() : QPalette();
    if (isAbsentItem(popUp, index)) {
        for (const QPalette::ColorRole role : {QPalette::Text, QPalette::ButtonText})
            for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
                palette.setColor(group, role, palette.color(QPalette::Disabled, role));
        popUp->setPalette(palette);
    } else {
        popUp->setPalette(QPalette());
    }
    // With no current item (index -1) the tool tip is cleared.
    popUp->setToolTip(index >= 0 ? popUp->itemData(index, Qt::ToolTipRole).toString() : QString());
}
