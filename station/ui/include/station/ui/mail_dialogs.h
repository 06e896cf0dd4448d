// The mail dialogs: "Email Server Options" (section EmailServer, shared by every camera) and
// "Email Options" (one camera's receiver, subject and snapshots).
#pragma once

#include "common/station_settings.h"
#include "station/ui/dialog_checks.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace vantry::station::ui {

class Prompter;

class EmailServerOptionsDialog final : public QDialog {
    Q_OBJECT
public:
    EmailServerOptionsDialog(const common::StationSettings& settings, Prompter& prompter, QWidget* parent = nullptr);

    Refusal check() const;
    void store(common::StationSettings& settings) const;
    void accept() override;

    QLineEdit* server; // "host" or "host:port"
    QLineEdit* userName;
    QLineEdit* password;
    QLineEdit* sender;
    QCheckBox* acceptSelfSigned;
    QCheckBox* allowPlainPassword;

private:
    Prompter& prompter_;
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
