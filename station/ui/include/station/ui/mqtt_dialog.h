// "MQTT Options": the broker, the credentials, TLS, the topic and Home Assistant discovery
// (section MQTT), with "Test connection", which tries the settings as they stand in the dialog
// on a thread of its own and says the outcome under the button.
#pragma once

#include "common/station_settings.h"
#include "station/mqtt/mqtt_settings.h"
#include "platform/main_thread_relay.h"
#include "station/ui/dialog_checks.h"

#include <QDialog>

#include <atomic>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vantry::station::ui {

class Prompter;

class MqttDialog final : public QDialog {
    Q_OBJECT
public:
    MqttDialog(const common::StationSettings& settings, Prompter& prompter, QWidget* parent = nullptr);
    // A test still running is cancelled and waited for (it gives up within a moment).
    ~MqttDialog() override;

    Refusal check() const;
    void store(common::StationSettings& settings) const;
    void accept() override;

    // The settings as the fields hold them.
    mqtt::MqttSettings fieldSettings() const;
    // Starts "Test connection"; the result shows in `testResult` and testFinished follows.
    void testConnection();
    bool testRunning() const { return !testDone_; }

    QCheckBox* enable;
    QLineEdit* host;
    QLineEdit* port;
    QLineEdit* user;
    QLineEdit* password;
    QCheckBox* tls;
    QLineEdit* caFile;
    QPushButton* browseCaFile;
    QPushButton* test;
    QLabel* testResult;
    QLineEdit* topic;
    QCheckBox* discovery;
    QLineEdit* discoveryPrefix;
    QCheckBox* allowAnonymousCommands;

signals:
    void testFinished();

private:
    void updateEnabled();
    void finishTest(bool connected, const QString& text);

    Prompter& prompter_;
    std::string siteName_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    // The check's answer comes back to the dialog's thread, and only while the dialog is there.
    platform::WorkerThread worker_ { "mqtt-test" };
    bool testDone_ = true;
};

} // namespace vantry::station::ui
