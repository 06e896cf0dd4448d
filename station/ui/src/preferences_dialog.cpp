/*
 * Shows the station-wide settings in one dialog and writes them back. The constructor fills each
 * widget from a StationSettings, accept refuses to close while check finds a bad field, and store
 * copies the widgets into a StationSettings. The outgoing mail server settings are not edited in
 * place: they live in the mailServer_ copy, which the mail server dialog edits and store passes on
 * through EmailServerOptionsDialog::copyMailServer. Durations are shown in whole seconds and kept
 * in milliseconds.
 */
#include "station/ui/preferences_dialog.h"

#include "station/ui/mail_dialogs.h"
#include "station/ui/prompter.h"
#include "station/ui/ui_texts.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vantry::station::ui {

namespace {

// Builds a short text field for a whole number. Nothing limits what can be typed, so the ranges
// are checked only by check when OK is pressed.
QLineEdit* numberField(QWidget* parent, int value)
{
    auto* field = new QLineEdit(QString::number(value), parent);
    field->setMaximumWidth(80);
    return field;
}

} // namespace

// The dialog starts as a picture of s, and mailServer_ is initialised from the same settings so
// the mail dialog opens on the saved server values.
PreferencesDialog::PreferencesDialog(const common::StationSettings& s, Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , prompter_(prompter)
    , mailServer_(s)
{
    setWindowTitle("Preferences");
    siteName = new QLineEdit(QString::fromStdString(s.siteName), this);
    siteName->setMaxLength(64);
    passwordProtection = new QCheckBox("&Password protection", this);
    // Stored flags are integers. Any nonzero value shows as checked, and store writes back only 0
    // or 1.
    passwordProtection->setChecked(s.loginRequired != 0);
    password = new QLineEdit(QString::fromStdString(s.loginPassword), this);
    password->setEchoMode(QLineEdit::Password);
    password->setMaxLength(common::StationSettings::kMaxLoginPasswordLength);
    // Milliseconds are shown in whole seconds and any remainder is dropped: 5500 ms shows as 5,
    // and store then writes back 5000.
    loopSeconds = numberField(this, s.loopDisplayLengthMs / 1000);
    pauseSeconds = numberField(this, s.pauseDetectionLengthMs / 1000);
    restartComputer = new QCheckBox("R&estart computer at", this);
    restartComputer->setChecked(s.restartComputer != 0);
    restartHour = numberField(this, s.restartHour);
    notifyIpChange = new QCheckBox("&Notify IP change by e-mail", this);
    notifyIpChange->setChecked(s.notifyIPChange != 0);
    ipChangeRecipient = new QLineEdit(QString::fromStdString(s.ipChangeRecipient), this);
    ipChangeRecipient->setMaxLength(256);
    mailServer = new QPushButton("Outgoing mail &server...", this);
    displayCaption = new QCheckBox("&Display caption", this);
    displayCaption->setChecked(s.caption != 0);
    autoStart = new QCheckBox("S&tart Vantry when I log in", this);
    autoStart->setChecked(s.autoStart != 0);
    alwaysOnTop = new QCheckBox("Al&ways on top", this);
    alwaysOnTop->setChecked(s.alwaysOnTop != 0);
    keepProportions = new QCheckBox("&Keep video propertions in full screen display", this);
    keepProportions->setChecked(s.keepVideoProportions != 0);

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("&Site Name:", siteName);
    form->addRow(passwordProtection, password);
    auto* loopLabel = new QLabel("Length to &loop display for each camera (1..60 seconds):", this);
    loopLabel->setBuddy(loopSeconds);
    form->addRow(loopLabel, loopSeconds);
    form->addRow(new QLabel("Length to pause detection (5..600 seconds):", this), pauseSeconds);
    auto* restartRow = new QHBoxLayout;
    restartRow->addWidget(restartHour);
    restartRow->addWidget(new QLabel("o'clock (0..23)", this));
    restartRow->addStretch();
    form->addRow(restartComputer, restartRow);
    layout->addLayout(form);
    auto* ipBox = new QGroupBox(this);
    auto* ipForm = new QFormLayout(ipBox);
    ipForm->addRow(notifyIpChange);
    ipForm->addRow("Receiver (&To):", ipChangeRecipient);
    ipForm->addRow(mailServer);
    layout->addWidget(ipBox);
    for (QCheckBox* box : { displayCaption, autoStart, alwaysOnTop, keepProportions })
        layout->addWidget(box);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &PreferencesDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PreferencesDialog::reject);
    layout->addWidget(buttons);
    // The mail server button opens a nested dialog instead of fields inside this one.
    connect(mailServer, &QPushButton::clicked, this, &PreferencesDialog::editMailServer);
}

// Returns the first problem found, checked in this order: password, loop length, pause length,
// restart hour. It returns an empty Refusal when all pass. The restart hour is range-checked even
// when restarting is switched off.
Refusal PreferencesDialog::check() const
{
    // A protection without a password would ask for nothing and guard nothing.
    if (passwordProtection->isChecked() && password->text().isEmpty())
        return Refusal { text_ids::kEnterPasswordFirst, UiTexts::text(text_ids::kEnterPasswordFirst), password };
    if (Refusal r = checkRange(loopSeconds, 1, 60))
        return r;
    if (Refusal r = checkRange(pauseSeconds, 5, 600))
        return r;
    if (Refusal r = checkRange(restartHour, 0, 23))
        return r;
    return {};
}

// Writes every field, changed or not. The seconds fields are multiplied back to milliseconds, so
// 60 becomes 60000. Edits made in the mail dialog reach s only here, through mailServer_.
void PreferencesDialog::store(common::StationSettings& s) const
{
    s.siteName = siteName->text().toStdString();
    s.loginRequired = passwordProtection->isChecked() ? 1 : 0;
    s.loginPassword = password->text().toStdString();
    s.loopDisplayLengthMs = fieldValue(loopSeconds) * 1000;
    s.pauseDetectionLengthMs = fieldValue(pauseSeconds) * 1000;
    s.restartComputer = restartComputer->isChecked() ? 1 : 0;
    s.restartHour = fieldValue(restartHour);
    s.notifyIPChange = notifyIpChange->isChecked() ? 1 : 0;
    s.ipChangeRecipient = ipChangeRecipient->text().toStdString();
    EmailServerOptionsDialog::copyMailServer(mailServer_, s);
    s.caption = displayCaption->isChecked() ? 1 : 0;
    s.autoStart = autoStart->isChecked() ? 1 : 0;
    s.alwaysOnTop = alwaysOnTop->isChecked() ? 1 : 0;
    s.keepVideoProportions = keepProportions->isChecked() ? 1 : 0;
}

// Overrides the OK path. On a refusal it shows the message, moves focus to the offending field if
// one is named, and keeps the dialog open.
void PreferencesDialog::accept()
{
    const Refusal refusal = check();
    if (refusal) {
        prompter_.inform(this, refusal.messageId, refusal.text);
        if (refusal.focus)
            refusal.focus->setFocus();
        return;
    }
    QDialog::accept();
}

void PreferencesDialog::editMailServer()
{
    // The mail dialog starts from mailServer_ and writes back to mailServer_, not to the caller's
    // settings. Cancelling it leaves mailServer_ as it was. The recipient currently typed here,
    // saved or not, is offered as the test address.
    EmailServerOptionsDialog dialog(mailServer_, prompter_, this);
    dialog.setTestReceiver(ipChangeRecipient->text());
    if (dialog.exec() != QDialog::Accepted)
        return;
    dialog.store(mailServer_);
}

} // namespace vantry::station::ui
