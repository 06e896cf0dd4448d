// The mail dialogs: "Email Server Options" (section EmailServer, shared by every camera) and
// "Email Options" (one camera's receiver, subject and snapshots).
#pragma once

#include "common/station_settings.h"
#include "station/services/test_mail.h"
#include "station/ui/dialog_checks.h"

#include <QDialog>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vantry::station::ui {

class Prompter;

// "Email Server Options" (the Outgoing Mail Server of Preferences and of Event Notification):
// server, login, sender, the two encryption exceptions, and a test mail with the values as
// they stand in the dialog, whose outcome the dialog shows.
class EmailServerOptionsDialog final : public QDialog {
    Q_OBJECT
public:
    EmailServerOptionsDialog(const common::StationSettings& settings, Prompter& prompter, QWidget* parent = nullptr);
    ~EmailServerOptionsDialog() override;

    Refusal check() const;
    void store(common::StationSettings& settings) const;
    void accept() override;
    // The test mail goes to this receiver when it holds an '@' (a camera's or the address
    // report's), else to the sender.
    void setTestReceiver(const QString& receiver) { testReceiver_ = receiver; }
    // Starts the test mail on a worker thread; the outcome shows in testResult. False when a
    // field was refused or a test is still running.
    bool sendTestMail();
    bool isTesting() const { return testMail_.running(); }

    // The settings of section EmailServer, which this dialog edits, from one record to another.
    static void copyMailServer(const common::StationSettings& from, common::StationSettings& to);
    static bool sameMailServer(const common::StationSettings& a, const common::StationSettings& b);

    QLineEdit* server; // "host" or "host:port"
    QLineEdit* userName;
    QLineEdit* password;
    QLineEdit* sender;
    QCheckBox* acceptSelfSigned;
    QCheckBox* allowPlainPassword;
    QPushButton* testButton;
    QLabel* testResult;

private:
    Prompter& prompter_;
    common::StationSettings settings_;
    QString testReceiver_;
    // A test still talking to the server when the dialog closes ends at once and its outcome
    // is dropped, so it never reaches the widgets after they are gone.
    services::TestMailSender testMail_;
};

class EmailOptionsDialog final : public QDialog {
    Q_OBJECT
public:
    EmailOptionsDialog(const common::ChannelSettings& camera, Prompter& prompter, QWidget* parent = nullptr);

    Refusal check() const;
    void store(common::ChannelSettings& camera) const;
    void accept() override;

    QLineEdit* receiver;
    QLineEdit* subject;
    QLineEdit* pictureCount;
    QComboBox* pictureSize;

private:
    Prompter& prompter_;
};

} // namespace vantry::station::ui

namespace vantry::station::ui {

// "FTP Settings": one camera's FTP address, account and snapshots.
class FtpSettingsDialog final : public QDialog {
    Q_OBJECT
public:
    FtpSettingsDialog(const common::ChannelSettings& camera, Prompter& prompter, QWidget* parent = nullptr);

    Refusal check() const;
    void store(common::ChannelSettings& camera) const;
    void accept() override;

    QLineEdit* address;
    QLineEdit* userName;
    QLineEdit* password;
    QLineEdit* pictureCount;
    QComboBox* pictureSize;
    QCheckBox* passive;

private:
    Prompter& prompter_;
};

// "Event Notification" of one camera: what an event starts. Works on copies of the settings;
// the caller stores them when the dialog is accepted.
class EventNotificationDialog final : public QDialog {
    Q_OBJECT
public:
    // The sub-dialogs, replaceable so that tests need no modal loop; each returns whether it
    // was accepted and then has changed the copies.
    struct Openers {
        std::function<bool(EventNotificationDialog&)> emailOptions;
        std::function<bool(EventNotificationDialog&)> emailServerOptions;
        std::function<bool(EventNotificationDialog&)> ftpSettings;
    };

    EventNotificationDialog(const common::StationSettings& settings, int camera, Prompter& prompter, QWidget* parent = nullptr);
    void setOpeners(Openers openers) { openers_ = std::move(openers); }

    // Ticking "Email notification": asks for what is missing until the mail can go out or the
    // user declines, which unticks the box.
    void confirmEmail();

    common::StationSettings& settingsCopy() { return settings_; }
    common::ChannelSettings& cameraCopy() { return settings_.channels[static_cast<size_t>(camera_)]; }
    // The copies with the dialog's fields.
    const common::StationSettings& result();

    QCheckBox* runProgram;
    QLineEdit* program;
    QCheckBox* bringToFront;
    QCheckBox* alarm;
    QLineEdit* alarmFile;
    QCheckBox* alarmLoop;
    QCheckBox* email;
    QCheckBox* ftp;

private:
    bool runOpener(const std::function<bool(EventNotificationDialog&)>& opener);

    common::StationSettings settings_;
    int camera_;
    Prompter& prompter_;
    Openers openers_;
};

} // namespace vantry::station::ui
