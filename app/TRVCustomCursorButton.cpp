/*
 * Keeps an optional cursor on the button and applies it as the widget's own cursor, or restores
 * the usual one when none is set.
 */
#include "app/TRVCustomCursorButton.h"

TRVCustomCursorButton::TRVCustomCursorButton(QWidget *parent)
    : QPushButton(parent)
{
}

void TRVCustomCursorButton::setCursor(const std::optional<QCursor> &cursor)
{
    m_cursor = cursor;
    resetCursorRects();
}

void TRVCustomCursorButton::resetCursorRects()
{
    // The widget's cursor covers exactly its bounds.
    if (m_cursor)
        QWidget::setCursor(*m_cursor);
    else
        QWidget::unsetCursor();
}
