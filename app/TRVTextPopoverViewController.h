#pragma once

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

namespace Ui {
class TRVTextPopoverViewController;
}

// The content of a text popover: one text field that shows one text.
class TRVTextPopoverViewController : public QWidget
{
    Q_OBJECT
public:
    explicit TRVTextPopoverViewController(QWidget *parent = nullptr);
    ~TRVTextPopoverViewController() override;

    const std::optional<QString> &text() const { return m_text; }
    void setText(const std::optional<QString> &text);

    QLabel *textField() const { return m_textField; }
    // The text, or "" when there is none.
    QString nonNilText() const;

private:
    void viewDidLoad();
    void updateTextField();

    std::optional<QString> m_text;
    QPointer<QLabel> m_textField;
    Ui::TRVTextPopoverViewController *m_ui = nullptr;
};
