// What the MQTT link needs to know: the broker, the credentials, the topic tree and the
// discovery settings, taken from section MQTT of vantry.ini, and the checks a dialog or the
// link applies before anything is sent.
#pragma once

#include <string>
#include <string_view>

namespace vantry::common {
class StationSettings;
}

namespace vantry::station::mqtt {

inline constexpr int kDefaultPort = 1883;
inline constexpr const char* kDefaultDiscoveryPrefix = "homeassistant";

struct MqttSettings {
    bool enabled = false;
    std::string host;
    int port = kDefaultPort;
    std::string user;
    std::string password;
    bool tls = false;
    std::string caFile; // empty: the system's certificates
    std::string topic;  // as stored; empty: defaultTopicRoot(siteName)
    bool discovery = true;
    std::string discoveryPrefix = kDefaultDiscoveryPrefix;
    bool allowAnonymousCommands = false;
    std::string siteName; // the station's device name in Home Assistant

    bool operator==(const MqttSettings&) const = default;
};

// Section MQTT of the station's settings, with the site name.
MqttSettings mqttSettingsFrom(const common::StationSettings& settings);

// "vantry/" followed by the site name in lower case with every run of other characters than
// letters and digits made one '-' ("Shop Front #2" -> "vantry/shop-front-2"); "vantry/station"
// when nothing is left of the name.
std::string defaultTopicRoot(std::string_view siteName);

// The root all topics live under: the stored topic without a trailing '/', or the default.
std::string topicRootOf(const MqttSettings& settings);

// Whether commands from the broker may be taken: only over a connection that logged in with
// a password, unless anonymous commands are allowed.
bool commandsAllowed(const MqttSettings& settings);

// Empty when the settings can be used; otherwise the reason, as a sentence for the user.
// Only what can be judged without the network: host, port, topic root, discovery prefix.
std::string checkMqttSettings(const MqttSettings& settings);

// Whether a topic can carry our messages: not empty, no wildcard, no empty level, no NUL, not
// in the broker's own '$' tree, at most 200 bytes.
bool isUsableTopicRoot(std::string_view topic);

} // namespace vantry::station::mqtt
