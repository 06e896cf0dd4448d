/*
 * Asks for a password in a masked field of at most 16 characters. The caller runs it with exec()
 * and reads password() only after the dialog is accepted.
 */
#include "viewer_ui/login_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

namespace vantry::viewer_ui {

LoginDialog::LoginDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle("Login");
    auto* layout = new QFormLayout(this);
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setMaxLength(16);
    auto* label = new QLabel("&Password:", this);
    label->setBuddy(password_);
    layout->addRow(label, password_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addRow(buttons);
}

QString LoginDialog::password() const
{
    // Returns the text exactly as typed, without trimming.
    return password_->text();
}

} // namespace vantry::viewer_ui
