// The station's topic tree under its root T, and the commands that arrive in it:
//   T/availability                 online / offline (retained; offline is also the last will)
//   T/camN/motion                  ON when an event begins, OFF when it ends
//   T/camN/recording, /detection   ON / OFF (retained)
//   T/camN/event                   one JSON object per finished event
//   T/camN/snapshot                a JPEG of the event's first picture
//   T/health, T/address            health alarms and address changes (JSON)
//   T/camN/recording/set, T/camN/detection/set  ON / OFF      (commands)
//   T/camN/trigger                 any payload: the manual trigger (command)
//   T/camN/ptz/set                 a preset number (command)
// Cameras are numbered from 1, as the station's menus number them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::station::mqtt {

enum class CommandKind { SetRecording, SetDetection, Trigger, GoToPreset };

struct MqttCommand {
    CommandKind kind = CommandKind::Trigger;
    int camera = 1;  // 1..kCameraCount
    bool on = false; // SetRecording, SetDetection
    int preset = 0;  // GoToPreset: 1..kMaxPresetNumber

    bool operator==(const MqttCommand&) const = default;
};

inline constexpr int kCameraCount = 4;
// A preset number is taken when it has at most three digits; whether the camera's protocol has
// that preset is for the station to judge.
inline constexpr int kMaxPresetNumber = 999;
// Payloads of commands longer than this are nobody's command.
inline constexpr std::size_t kMaxCommandPayload = 64;

// The result of reading one incoming message: the command, or why it is none.
struct CommandParse {
    std::optional<MqttCommand> command;
    std::string refusal; // empty when a command was read
};

// Reads a message that arrived on `topic` (under `root`) with `payload`. Payloads are compared
// without surrounding blanks and without regard to case ("on", " OFF\n").
CommandParse parseCommand(std::string_view root, std::string_view topic, std::string_view payload);

// The subscriptions that bring the commands of every camera.
std::vector<std::string> commandSubscriptions(std::string_view root);

// Topics of one station.
class TopicTree {
public:
    explicit TopicTree(std::string root);

    const std::string& root() const { return root_; }
    std::string availability() const { return root_ + "/availability"; }
    std::string health() const { return root_ + "/health"; }
    std::string address() const { return root_ + "/address"; }
    std::string camera(int camera, std::string_view leaf) const;
    std::string motion(int camera) const { return this->camera(camera, "motion"); }
    std::string recording(int camera) const { return this->camera(camera, "recording"); }
    std::string detection(int camera) const { return this->camera(camera, "detection"); }
    std::string event(int camera) const { return this->camera(camera, "event"); }
    std::string snapshot(int camera) const { return this->camera(camera, "snapshot"); }
    std::string recordingSet(int camera) const { return this->camera(camera, "recording/set"); }
    std::string detectionSet(int camera) const { return this->camera(camera, "detection/set"); }
    std::string trigger(int camera) const { return this->camera(camera, "trigger"); }
    std::string ptzSet(int camera) const { return this->camera(camera, "ptz/set"); }

    // The station's name in Home Assistant's ids and discovery topics: the root with every
    // character other than letters, digits, '_' and '-' made '_' ("vantry/shop" -> "vantry_shop").
    std::string nodeId() const;

private:
    std::string root_;
};

} // namespace vantry::station::mqtt
