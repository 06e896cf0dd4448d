/*
 * Turns the station's stored settings into MQTT settings, works out the topic root to publish
 * under, and checks the result before use. mqttSettingsFrom trims the host, CA file, topic and
 * discovery prefix, and puts the default prefix in when the prefix is empty. topicRootOf falls
 * back to a root built from the site name when no topic is given. checkMqttSettings validates the
 * host, the port, that root and, when discovery is on, the prefix.
 */
#include "station/mqtt/mqtt_settings.h"

#include "common/station_settings.h"

namespace vantry::station::mqtt {

namespace {

constexpr std::size_t kMaxTopicRootLength = 200;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

} // namespace

MqttSettings mqttSettingsFrom(const common::StationSettings& s)
{
    MqttSettings m;
    m.enabled = s.mqttEnabled != 0;
    m.host = trimmed(s.mqttHost);
    m.port = s.mqttPort;
    // The user name and password are not trimmed, so blanks around them stay part of the
    // credentials.
    m.user = s.mqttUser;
    m.password = s.mqttPassword;
    m.tls = s.mqttTls != 0;
    m.caFile = trimmed(s.mqttCaFile);
    m.topic = trimmed(s.mqttTopic);
    m.discovery = s.mqttDiscovery != 0;
    m.discoveryPrefix = trimmed(s.mqttDiscoveryPrefix);
    if (m.discoveryPrefix.empty())
        m.discoveryPrefix = kDefaultDiscoveryPrefix;
    m.allowAnonymousCommands = s.mqttAllowAnonymousCommands != 0;
    m.siteName = s.siteName;
    return m;
}

// The root comes from the site name's ASCII letters and digits, lower-cased, with each run of
// other bytes reduced to one dash. "Front Door #2" gives "vantry/front-door-2", and a name with no
// letters or digits gives "vantry/station".
std::string defaultTopicRoot(std::string_view siteName)
{
    std::string reduced;
    bool pendingDash = false;
    for (const char raw : siteName) {
        char c = raw;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!kept) {
            // Bytes of non-ASCII letters, blanks and punctuation all become one separator.
            pendingDash = !reduced.empty();
            continue;
        }
        // A dash is written only before a kept character, so separators at either end of the name
        // leave no dash.
        if (pendingDash)
            reduced += '-';
        pendingDash = false;
        reduced += c;
    }
    if (reduced.empty())
        reduced = "station";
    return "vantry/" + reduced;
}

std::string topicRootOf(const MqttSettings& settings)
{
    std::string root = trimmed(settings.topic);
    // Trailing slashes are dropped, so "a/b//" becomes "a/b". A lone "/" is kept and is refused
    // later by isUsableTopicRoot.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root.empty() ? defaultTopicRoot(settings.siteName) : root;
}

bool commandsAllowed(const MqttSettings& settings)
{
    // Commands need both a user name and a password unless anonymous commands are switched on.
    return (!settings.user.empty() && !settings.password.empty()) || settings.allowAnonymousCommands;
}

bool isUsableTopicRoot(std::string_view topic)
{
    if (topic.empty() || topic.size() > kMaxTopicRootLength || topic.front() == '$')
        return false;
    // Starting with '/' makes a leading slash count as an empty first level.
    char previous = '/';
    for (const char c : topic) {
        if (c == '+' || c == '#' || c == '\0')
            return false;
        if (c == '/' && previous == '/')
            return false; // an empty level, also a leading '/'
        previous = c;
    }
    // A trailing '/' would leave an empty last level, so "home/" fails while "home/cam" passes.
    return previous != '/';
}

// Returns an empty string when everything passes, else the message of the first check that failed.
std::string checkMqttSettings(const MqttSettings& settings)
{
    if (settings.host.empty())
        return "The MQTT broker's host name is not specified!";
    for (const char c : settings.host)
        if (isBlank(c) || c == '/')
            return "The MQTT broker's host name is not correct! Give a host name or an address, without a port.";
    if (settings.port < 1 || settings.port > 65535)
        return "The MQTT broker's port is not correct! Give a port from 1 to 65535.";
    // The root is checked after the fallback, so an empty topic passes unless a long site name
    // makes the derived root exceed 200 characters.
    if (!isUsableTopicRoot(topicRootOf(settings)))
        return "The MQTT topic is not correct! Give levels separated by '/', without '+', '#', empty levels or a "
               "leading '$'.";
    if (settings.discovery && !isUsableTopicRoot(settings.discoveryPrefix))
        return "The discovery prefix is not correct! Give levels separated by '/', without '+', '#', empty levels "
               "or a leading '$'.";
    return {};
}

} // namespace vantry::station::mqtt
