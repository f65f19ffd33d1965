/*
 * Draws a row as a bold title in a top strip, with an optional word-wrapped detail below it in the
 * application font. The static geometry helpers keep paint, sizeHint and updateEditorGeometry in
 * step, so an editor covers only the title. The detail comes per row from willDisplay just before
 * painting and stays in a mutable member until it is set again.
 */
#include "app/sheets/MVTErrorMessageCell.h"

#include <QApplication>
#include <QPainter>

namespace {
constexpr double kTitleInset = 3.0;
constexpr double kDetailInset = 5.5;
constexpr double kDetailTop = 18.0;
constexpr int kDetailHeight = 30;
} // namespace

MVTErrorMessageCell::MVTErrorMessageCell(QObject *parent)
    : QStyledItemDelegate(parent)
{
}

QRectF MVTErrorMessageCell::titleRectForBounds(const QRectF &bounds)
{
    // For bounds (0,0,200,50) the title is (3,0,197,20) and the detail is (5.5,18,194.5,32), so
    // the two overlap by two pixels.
    return QRectF(bounds.x() + kTitleInset, bounds.y(), bounds.width() - kTitleInset, bounds.height() - kDetailHeight);
}

QRectF MVTErrorMessageCell::detailRectForBounds(const QRectF &bounds)
{
    return QRectF(bounds.x() + kDetailInset, bounds.y() + kDetailTop, bounds.width() - kDetailInset,
        bounds.height() - kDetailTop);
}

QSize MVTErrorMessageCell::cellSize(const QSize &ordinarySize)
{
    // A 20-pixel ordinary row becomes 50; the 30 added equals what titleRectForBounds takes off.
    return QSize(ordinarySize.width(), ordinarySize.height() + kDetailHeight);
}

void MVTErrorMessageCell::prepare(const QModelIndex &index) const
{
    // Painting is const, so the callback gets a mutable pointer it can use to call
    // setDetailString.
    if (willDisplay)
        willDisplay(const_cast<MVTErrorMessageCell *>(this), index);
}

void MVTErrorMessageCell::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    option->font.setBold(true);
    option->fontMetrics = QFontMetrics(option->font);
}

void MVTErrorMessageCell::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    prepare(index);
    if (!m_detailString) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QRectF bounds(option.rect);
    QStyleOptionViewItem titleOption(option);
    titleOption.rect = titleRectForBounds(bounds).toAlignedRect();

    // save and restore keep the font and pen from reaching the title painting that follows.
    painter->save();
    painter->setFont(QApplication::font());
    painter->setPen(option.palette.color(QPalette::Active, QPalette::Text));
    painter->drawText(detailRectForBounds(bounds), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, *m_detailString);
    painter->restore();
    QStyledItemDelegate::paint(painter, titleOption, index);
}

QSize MVTErrorMessageCell::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    return cellSize(QStyledItemDelegate::sizeHint(option, index));
}

void MVTErrorMessageCell::updateEditorGeometry(
    QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem titleOption(option);
    titleOption.rect = titleRectForBounds(QRectF(option.rect)).toAlignedRect();
    QStyledItemDelegate::updateEditorGeometry(editor, titleOption, index);
}
