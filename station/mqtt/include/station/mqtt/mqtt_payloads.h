// What the station publishes besides plain ON/OFF: events, health alarms and address changes
// as JSON objects, and the Home Assistant discovery configs that make the station one device
// with a motion sensor, two switches, a camera and a trigger button per camera.
#pragma once

#include "station/mqtt/mqtt_topics.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::station::mqtt {

enum class EventKind { Motion, Manual };

// One event of a camera, told at its end.
struct MqttEvent {
    int camera = 1; // 1..kCameraCount
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    EventKind kind = EventKind::Motion;
    std::vector<std::string> recordFiles; // the record files that hold the event, full paths
    int picturesMailed = 0;
};

// A change of one of the station's health conditions.
struct MqttHealth {
    std::string condition; // one of the names in `health`
    int camera = 0;        // 1..kCameraCount, or 0 for the station itself
    bool active = false;   // the condition began (true) or ended
    std::string text;      // the Operation log's text of the change
};

// The names the station's health conditions go by in T/health.
namespace health {
inline constexpr const char* kCameraLost = "camera_lost";
inline constexpr const char* kStorageShort = "storage_short";
inline constexpr const char* kHelperEnded = "helper_ended";
inline constexpr const char* kMailStuck = "mail_stuck";
inline constexpr const char* kOffsiteStuck = "offsite_stuck";
// The tamper watch of a camera; "normal again" ends whichever of them was on.
inline constexpr const char* kPictureCovered = "picture_covered";
inline constexpr const char* kCameraTurnedAway = "camera_turned_away";
inline constexpr const char* kPictureOutOfFocus = "picture_out_of_focus";
} // namespace health

// A camera that is switched on, with the name its Home Assistant entities carry.
struct MqttCamera {
    int number = 1; // 1..kCameraCount
    std::string name;

    bool operator==(const MqttCamera&) const = default;
};

// A point in time as ISO 8601 local time with its offset: "2024-05-01T10:15:00+02:00".
std::string isoLocalTime(std::chrono::system_clock::time_point time);

// {"camera":1,"camera_name":"Gate","kind":"motion","start":"...","end":"...",
//  "record_files":["..."],"pictures_mailed":2}
std::string eventJson(const MqttEvent& event, std::string_view cameraName);
// {"condition":"camera_lost","camera":2,"state":"ON","text":"..."}; camera null for the station.
std::string healthJson(const MqttHealth& health);
// {"external":"203.0.113.7","local":"192.168.1.20"}
std::string addressJson(std::string_view external, std::string_view local);

// One retained discovery message: where it goes and what it says (empty: removed).
struct DiscoveryMessage {
    std::string component; // binary_sensor, switch, camera, button
    std::string topic;     // PREFIX/COMPONENT/NODE/OBJECT/config
    std::string payload;
};

struct StationIdentity {
    std::string siteName; // the device's name
    std::string version;  // the device's software version
};

// The five configs of a camera, in a fixed order.
std::vector<DiscoveryMessage> discoveryConfigs(const TopicTree& topics, std::string_view prefix, const MqttCamera& camera,
                                               const StationIdentity& station);
// The same five topics with empty payloads, which make Home Assistant forget the entities.
std::vector<DiscoveryMessage> discoveryRemovals(const TopicTree& topics, std::string_view prefix, int camera);

// This build's version, as the discovery configs give it.
std::string stationVersion();

} // namespace vantry::station::mqtt
