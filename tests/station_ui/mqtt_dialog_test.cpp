// MQTT Options: refusals with the field that gets the focus, what OK stores, and "Test
// connection", which must leave the dialog usable while it waits.
#include "ui_test_support.h"
#include "station/ui/mqtt_dialog.h"
#include "test_support/free_port.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>

namespace vantry::station::ui {
namespace {

using test::RecordingPrompter;

TEST(MqttDialog, RefusesWhatCannotWorkAndStoresTheRest)
{
    common::StationSettings settings;
    settings.siteName = "Shop Front";
    settings.mqttHost = "broker.lan";
    RecordingPrompter prompter;
    const struct {
        const char* what;
        std::function<void(MqttDialog&)> set;
        const char* text; // a part of the refusal; empty: accepted
        std::function<QWidget*(MqttDialog&)> focus;
    } cases[] = {
        { "switched off, nothing checked",
          [](auto& d) {
              d.enable->setChecked(false);
              d.host->clear();
          },
          "", nullptr },
        { "no host", [](auto& d) { d.host->setText(" "); }, "host name is not specified", [](auto& d) { return d.host; } },
        { "host and port together", [](auto& d) { d.host->setText("broker.lan 1883"); }, "host name is not correct",
          [](auto& d) { return d.host; } },
        { "port 0", [](auto& d) { d.port->setText("0"); }, "1", [](auto& d) { return d.port; } },
        { "port not a number", [](auto& d) { d.port->setText("mqtt"); }, "1", [](auto& d) { return d.port; } },
        { "wildcard topic", [](auto& d) { d.topic->setText("shop/#"); }, "topic is not correct",
          [](auto& d) { return d.topic; } },
        { "bad prefix", [](auto& d) { d.discoveryPrefix->setText("a//b"); }, "discovery prefix",
          [](auto& d) { return d.discoveryPrefix; } },
        { "bad prefix, discovery off",
          [](auto& d) {
              d.discoveryPrefix->setText("a//b");
              d.discovery->setChecked(false);
          },
          "", nullptr },
        { "all fine", [](auto&) {}, "", nullptr },
    };
    for (const auto& c : cases) {
        MqttDialog dialog(settings, prompter);
        dialog.enable->setChecked(true);
        c.set(dialog);
        const Refusal refusal = dialog.check();
        if (!*c.text) {
            EXPECT_FALSE(refusal.refused()) << c.what << ": " << refusal.text.toStdString();
            continue;
        }
        EXPECT_TRUE(refusal.text.contains(c.text)) << c.what << ": " << refusal.text.toStdString();
        EXPECT_EQ(refusal.focus, c.focus(dialog)) << c.what;
    }

    MqttDialog dialog(settings, prompter);
    EXPECT_EQ(dialog.topic->placeholderText(), "vantry/shop-front") << "the topic the station uses when none is set";
    EXPECT_FALSE(dialog.host->isEnabled()) << "switched off: nothing to fill in";
    dialog.enable->setChecked(true);
    dialog.host->setText(" mqtt.example.net ");
    dialog.port->setText("8883");
    dialog.user->setText("cam");
    dialog.password->setText("p w");
    EXPECT_FALSE(dialog.caFile->isEnabled());
    dialog.tls->setChecked(true);
    EXPECT_TRUE(dialog.caFile->isEnabled());
    dialog.caFile->setText("/etc/ssl/ca.pem");
    dialog.discoveryPrefix->setText("");
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(prompter.shown.empty());
    dialog.store(settings);
    EXPECT_EQ(settings.mqttEnabled, 1);
    EXPECT_EQ(settings.mqttHost, "mqtt.example.net");
    EXPECT_EQ(settings.mqttPort, 8883);
    EXPECT_EQ(settings.mqttUser, "cam");
    EXPECT_EQ(settings.mqttPassword, "p w");
    EXPECT_EQ(settings.mqttTls, 1);
    EXPECT_EQ(settings.mqttCaFile, "/etc/ssl/ca.pem");
    EXPECT_EQ(settings.mqttTopic, "") << "empty keeps following the site name";
    EXPECT_EQ(settings.mqttDiscovery, 1);
    EXPECT_EQ(settings.mqttDiscoveryPrefix, "homeassistant");
    EXPECT_EQ(settings.mqttAllowAnonymousCommands, 0);
}

TEST(MqttDialog, TestConnectionSaysWhyAndKeepsTheDialogResponsive)
{
    common::StationSettings settings;
    settings.mqttEnabled = 1;
    settings.mqttHost = "127.0.0.1";
    settings.mqttPort = vantry::test::freePort(); // nobody listens there
    RecordingPrompter prompter;
    MqttDialog dialog(settings, prompter);
    dialog.test->click();
    EXPECT_FALSE(dialog.test->isEnabled()) << "one test at a time";
    ASSERT_TRUE(test::waitFor([&] { return !dialog.testRunning(); }));
    EXPECT_TRUE(dialog.testResult->text().startsWith("Cannot reach the broker at 127.0.0.1:"))
        << dialog.testResult->text().toStdString();
    EXPECT_TRUE(dialog.test->isEnabled());

    // Closing the dialog while a test runs neither waits for the test's limit nor crashes.
    {
        MqttDialog closing(settings, prompter);
        closing.host->setText("127.0.0.1");
        closing.test->click();
    }
}

} // namespace
} // namespace vantry::station::ui
