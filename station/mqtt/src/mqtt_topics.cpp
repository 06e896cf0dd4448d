/*
 * Reads incoming MQTT command messages for a station's cameras and builds the topic names it uses.
 * parseCommand checks that the topic lies under the root and takes the camera from the next level.
 * It takes the command from the levels after that, then reads the payload as ON/OFF or a preset
 * number. Any mismatch gives a CommandParse holding only a refusal text. commandSubscriptions
 * gives one wildcard pattern per command leaf. TopicTree builds per-camera topic names and a node
 * id from the same root.
 */
#include "station/mqtt/mqtt_topics.h"

#include <array>

namespace vantry::station::mqtt {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Only `a` is upper-cased, so `b` must already be upper case, as the "ON" and "OFF" passed in are.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (x != b[i])
            return false;
    }
    return true;
}

// "cam1".."cam4" exactly: no leading zeros, no signs, nothing after the digit.
std::optional<int> cameraOf(std::string_view level)
{
    if (level.size() != 4 || level.substr(0, 3) != "cam")
        return std::nullopt;
    const int camera = level[3] - '0';
    if (camera < 1 || camera > kCameraCount)
        return std::nullopt;
    return camera;
}

std::optional<bool> switchOf(std::string_view payload)
{
    const std::string_view text = trimmed(payload);
    if (equalsIgnoringCase(text, "ON"))
        return true;
    if (equalsIgnoringCase(text, "OFF"))
        return false;
    return std::nullopt;
}

std::optional<int> presetOf(std::string_view payload)
{
    const std::string_view text = trimmed(payload);
    // Three digits at most keep the number at 999 or below, so it cannot overflow. Leading zeros
    // are accepted here, so " 07 " gives 7.
    if (text.empty() || text.size() > 3)
        return std::nullopt;
    int number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > kMaxPresetNumber)
        return std::nullopt;
    return number;
}

CommandParse refused(std::string reason)
{
    CommandParse parse;
    parse.refusal = std::move(reason);
    return parse;
}

// These must be the same leaves that parseCommand accepts. A leaf in only one place is either
// never subscribed to or always refused.
constexpr std::array kCommandLeaves = { "recording/set", "detection/set", "trigger", "ptz/set" };

} // namespace

CommandParse parseCommand(std::string_view root, std::string_view topic, std::string_view payload)
{
    // The topic must be the root, a '/', and at least one more character, and an empty root is
    // refused. With root "vantry/site", the topic "vantry/site/cam2/recording/set" and the payload
    // "on" give SetRecording for camera 2 with on set to true.
    if (root.empty() || topic.size() <= root.size() + 1 || topic.substr(0, root.size()) != root || topic[root.size()] != '/')
        return refused("not a topic of this station");
    std::string_view rest = topic.substr(root.size() + 1);
    // Only the first slash splits off the camera level, so the leaf may hold more levels, as in
    // "ptz/set".
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return refused("not a command topic");
    const std::optional<int> camera = cameraOf(rest.substr(0, slash));
    if (!camera)
        return refused("no such camera");
    const std::string_view leaf = rest.substr(slash + 1);
    if (payload.size() > kMaxCommandPayload)
        return refused("a payload of " + std::to_string(payload.size()) + " bytes is no command");

    MqttCommand command;
    command.camera = *camera;
    if (leaf == "recording/set" || leaf == "detection/set") {
        const std::optional<bool> on = switchOf(payload);
        if (!on)
            return refused("the payload is not ON or OFF");
        command.kind = leaf == "recording/set" ? CommandKind::SetRecording : CommandKind::SetDetection;
        command.on = *on;
    } else if (leaf == "trigger") {
        // A trigger takes any payload within the size limit, since its content is not read.
        command.kind = CommandKind::Trigger;
    } else if (leaf == "ptz/set") {
        const std::optional<int> preset = presetOf(payload);
        if (!preset)
            return refused("the payload is not a preset number");
        command.kind = CommandKind::GoToPreset;
        command.preset = *preset;
    } else {
        return refused("not a command topic");
    }
    CommandParse parse;
    parse.command = command;
    return parse;
}

// The "+" matches exactly one level, the camera, as in "vantry/site/+/trigger". Whether that
// camera exists is checked by parseCommand when a message arrives.
std::vector<std::string> commandSubscriptions(std::string_view root)
{
    std::vector<std::string> patterns;
    for (const char* leaf : kCommandLeaves)
        patterns.push_back(std::string(root) + "/+/" + leaf);
    return patterns;
}

TopicTree::TopicTree(std::string root)
    : root_(std::move(root))
{
}

// Root "vantry/site", camera 3 and leaf "state" give "vantry/site/cam3/state". The camera number
// is not range-checked here.
std::string TopicTree::camera(int camera, std::string_view leaf) const
{
    return root_ + "/cam" + std::to_string(camera) + "/" + std::string(leaf);
}

// Each byte of the root maps to one byte of the id, so "vantry/front-door" becomes
// "vantry_front-door". Any byte other than an ASCII letter, digit, '_' or '-' becomes '_'.
std::string TopicTree::nodeId() const
{
    std::string id;
    id.reserve(root_.size());
    for (const char c : root_) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        id += kept ? c : '_';
    }
    return id;
}

} // namespace vantry::station::mqtt
