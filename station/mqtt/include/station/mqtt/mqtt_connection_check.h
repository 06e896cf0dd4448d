// "Test connection" of the MQTT settings dialog: one connection with the settings as they are
// in the dialog, closed again at once, and a sentence for the user. It blocks for up to the
// limit, so the dialog runs it on a thread of its own.
#pragma once

#include "station/mqtt/mqtt_settings.h"

#include <atomic>
#include <chrono>
#include <string>

namespace vantry::station::mqtt {

struct MqttCheckResult {
    bool connected = false;
    bool commandsTaken = false; // connected, and commands from the broker would be taken
    std::string text;           // what the dialog shows
};

// Connects, waits for the broker's answer and disconnects (the last will stays unsaid).
// `cancel`, when given and set, ends the wait early (the dialog closed).
MqttCheckResult checkMqttConnection(const MqttSettings& settings, std::chrono::milliseconds limit = std::chrono::seconds(10),
                                    const std::atomic<bool>* cancel = nullptr);

} // namespace vantry::station::mqtt
