#include "station/ui/mail_dialogs.h"

#include "station/ui/prompter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace vantry::station::ui {

namespace {

// The snapshot size codes in their order: the captured size, then the fixed sizes.
constexpr const char* kPictureSizes[] = { "Original size", "320 x 240", "160 x 120", "80 x 60" };

void addButtons(QDialog* dialog, QVBoxLayout* layout)
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
}

// Shows the refusal and puts the focus on its field; true when there was one.
bool refuseShown(QDialog* dialog, Prompter& prompter, const Refusal& refusal)
{
    if (!refusal)
        return false;
    prompter.inform(dialog, refusal.messageId, refusal.text);
    if (refusal.focus) {
        refusal.focus->setFocus();
        if (auto* edit = qobject_cast<QLineEdit*>(refusal.focus))
            edit->selectAll();
    }
    return true;
}

// "host" or "host:port" with a port in 1..65535; a host with blanks or a second ':' is no
// host name the mail client could reach.
bool isServerAddress(const QString& text)
{
    const QString trimmed = text.trimmed();
    const int colon = trimmed.indexOf(':');
    const QString host = colon < 0 ? trimmed : trimmed.left(colon);
    if (host.isEmpty() || host.contains(' ') || host.contains('\t'))
        return false;
    if (colon < 0)
        return true;
    bool ok = false;
    const int port = trimmed.mid(colon + 1).toInt(&ok);
    return ok && port >= 1 && port <= 65535;
}

} // namespace

EmailServerOptionsDialog::EmailServerOptionsDialog(const common::StationSettings& s, Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , prompter_(prompter)
{
    setWindowTitle("Email Server Options");
    server = new QLineEdit(QString::fromStdString(s.smtpServer), this);
    userName = new QLineEdit(QString::fromStdString(s.smtpUserName), this);
    password = new QLineEdit(QString::fromStdString(s.smtpPassword), this);
    password->setEchoMode(QLineEdit::Password);
    sender = new QLineEdit(QString::fromStdString(s.smtpSender), this);
    acceptSelfSigned = new QCheckBox("Accept a certificate the server signed &itself", this);
    acceptSelfSigned->setChecked(s.smtpAcceptSelfSigned != 0);
    allowPlainPassword = new QCheckBox("Send the password &without encryption to a remote server", this);
    allowPlainPassword->setChecked(s.smtpAllowPlainPassword != 0);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("Outgoing mail server (&SMTP):", server);
    form->addRow("&User name:", userName);
    form->addRow("&Password:", password);
    form->addRow("Sender (&From):", sender);
    layout->addLayout(form);
    layout->addWidget(acceptSelfSigned);
    layout->addWidget(allowPlainPassword);
    addButtons(this, layout);
}

Refusal EmailServerOptionsDialog::check() const
{
    if (server->text().trimmed().isEmpty())
        return { 0, "The outgoing mail server (SMTP) is not specified!", server };
    if (!isServerAddress(server->text()))
        return { 0, "The outgoing mail server (SMTP) is not correct! Give a host name, optionally with \":port\" (1..65535).",
                 server };
    if (!sender->text().contains('@'))
        return { 0, "The sender address (From) is not correct!", sender };
    return {};
}

void EmailServerOptionsDialog::store(common::StationSettings& s) const
{
    s.smtpServer = server->text().trimmed().toStdString();
    s.smtpUserName = userName->text().toStdString();
    s.smtpPassword = password->text().toStdString();
    s.smtpSender = sender->text().trimmed().toStdString();
    s.smtpAcceptSelfSigned = acceptSelfSigned->isChecked() ? 1 : 0;
    s.smtpAllowPlainPassword = allowPlainPassword->isChecked() ? 1 : 0;
}

void EmailServerOptionsDialog::accept()
{
    if (!refuseShown(this, prompter_, check()))
        QDialog::accept();
}

EmailOptionsDialog::EmailOptionsDialog(const common::ChannelSettings& c, Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , prompter_(prompter)
{
    setWindowTitle("Email Options");
    receiver = new QLineEdit(QString::fromStdString(c.emailRecipients), this);
    receiver->setMaxLength(256);
    subject = new QLineEdit(QString::fromStdString(c.emailSubject), this);
    pictureCount = new QLineEdit(QString::number(c.emailPictureCount), this);
    pictureSize = new QComboBox(this);
    for (const char* label : kPictureSizes)
        pictureSize->addItem(label);
    pictureSize->setCurrentIndex(std::clamp(c.emailPictureSize, 0, 3));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("Receiver (&To):", receiver);
    form->addRow("&Subject:", subject);
    form->addRow("&Number of event snapshots (0..5):", pictureCount);
    form->addRow("Snapshot si&ze:", pictureSize);
    layout->addLayout(form);
    addButtons(this, layout);
}

Refusal EmailOptionsDialog::check() const
{
    if (!receiver->text().contains('@'))
        return { 0, "The receiver address (To) is not correct!", receiver };
    return checkRange(pictureCount, 0, 5);
}

void EmailOptionsDialog::store(common::ChannelSettings& c) const
{
    c.emailRecipients = receiver->text().trimmed().toStdString();
    // An empty subject would send mails without one; the report text is what "Default" gives.
    const QString text = subject->text().trimmed();
    c.emailSubject = text.isEmpty() ? "Default" : text.toStdString();
    c.emailPictureCount = fieldValue(pictureCount);
    c.emailPictureSize = pictureSize->currentIndex();
}

void EmailOptionsDialog::accept()
{
    if (!refuseShown(this, prompter_, check()))
        QDialog::accept();
}

} // namespace vantry::station::ui
