/*
 * Holds an optional text and mirrors it into the form's text field. Both the initial load and
 * setText go through updateTextField, which also resizes the widget.
 */
#include "app/TRVTextPopoverViewController.h"

#include "ui_TRVTextPopoverViewController.h"

TRVTextPopoverViewController::TRVTextPopoverViewController(QWidget *parent)
    : QWidget(parent)
    , m_ui(new Ui::TRVTextPopoverViewController)
{
    m_ui->setupUi(this);
    // This must be set before viewDidLoad, because updateTextField returns early while the field
    // is null.
    m_textField = m_ui->textField;
    viewDidLoad();
}

TRVTextPopoverViewController::~TRVTextPopoverViewController()
{
    delete m_ui;
}

void TRVTextPopoverViewController::viewDidLoad()
{
    updateTextField();
}

void TRVTextPopoverViewController::setText(const std::optional<QString> &text)
{
    m_text = text;
    updateTextField();
}

QString TRVTextPopoverViewController::nonNilText() const
{
    return m_text.value_or(QString());
}

void TRVTextPopoverViewController::updateTextField()
{
    if (!m_textField)
        return;
    m_textField->setText(nonNilText());
    updateGeometry();
    adjustSize();
}
