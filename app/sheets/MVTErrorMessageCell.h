#pragma once

#include <QRectF>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

// The row of an error list: the row's text as a bold title line over a detail line in the
// ordinary font. Before a row is drawn or measured, willDisplay (when set) is asked to set the
// row's detailString; without a detail the row is drawn the ordinary way in its whole rectangle.
class MVTErrorMessageCell : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit MVTErrorMessageCell(QObject *parent = nullptr);

    const std::optional<QString> &detailString() const { return m_detailString; }
    void setDetailString(const std::optional<QString> &detailString) { m_detailString = detailString; }

    std::function<void(MVTErrorMessageCell *cell, const QModelIndex &index)> willDisplay;

    // Geometry within a cell's rectangle (y grows downward).
    static QRectF titleRectForBounds(const QRectF &bounds);
    static QRectF detailRectForBounds(const QRectF &bounds);
    // The ordinary size with room for the detail line.
    static QSize cellSize(const QSize &ordinarySize);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void updateEditorGeometry(
        QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;

private:
    void prepare(const QModelIndex &index) const;
    mutable std::optional<QString> m_detailString;
};
