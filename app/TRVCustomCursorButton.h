#pragma once

#include <QCursor>
#include <QPushButton>

#include <optional>

// A button that shows a cursor of its choice while the pointer is over it.
class TRVCustomCursorButton : public QPushButton
{
    Q_OBJECT
public:
    explicit TRVCustomCursorButton(QWidget *parent = nullptr);

    // Stores the cursor (none: the usual one) and registers it for the button's area at once.
    void setCursor(const std::optional<QCursor> &cursor);
    const std::optional<QCursor> &cursor() const { return m_cursor; }

    void resetCursorRects();

private:
    std::optional<QCursor> m_cursor;
};
