/*
 * Builds the MQTT payloads and topics the station publishes: JSON for events, health and
 * addresses, and one discovery config per entity of a camera. The discovery configs are driven by
 * the kEntities table. Each table row yields a config topic, an object id and a JSON body that
 * points at the camera's state and command topics in the TopicTree. The same table yields the
 * removals, so configs and removals always cover the same entities.
 */
#include "station/mqtt/mqtt_payloads.h"

#include "common/json_text.h"

#include <cstdio>
#include <ctime>

namespace vantry::station::mqtt {

using common::JsonObject;
using common::jsonString;

namespace {

constexpr const char* kOn = "ON";
constexpr const char* kOff = "OFF";
constexpr const char* kPress = "PRESS";

// The entities of a camera: component, object id (after "camN_"), the name after the camera's
// name, and an icon.
struct EntityKind {
    const char* component;
    const char* object; // empty: the camera entity itself
    const char* nameSuffix;
    const char* icon;
};

// The order of these rows is the order of the messages that discoveryConfigs and discoveryRemovals
// return.
constexpr EntityKind kEntities[] = {
    { "binary_sensor", "motion", " motion", "" },
    { "switch", "recording", " recording", "mdi:record-rec" },
    { "switch", "detection", " detection", "mdi:motion-sensor" },
    { "camera", "", "", "" },
    { "button", "trigger", " trigger", "mdi:alarm-light" },
};

// Camera 2 gives "cam2_motion" for the motion row and plain "cam2" for the camera row, whose
// object is empty.
std::string objectId(int camera, const EntityKind& entity)
{
    std::string id = "cam" + std::to_string(camera);
    if (*entity.object) {
        id += '_';
        id += entity.object;
    }
    return id;
}

// With prefix "ha", the motion row of camera 2 gives
// "ha/binary_sensor/<nodeId>/cam2_motion/config".
std::string configTopic(std::string_view prefix, const EntityKind& entity, const TopicTree& topics, int camera)
{
    return std::string(prefix) + "/" + entity.component + "/" + topics.nodeId() + "/" + objectId(camera, entity) + "/config";
}

// The device name falls back to the topic root when the station has no site name. Every entity of
// the station carries this same device block.
std::string deviceJson(const TopicTree& topics, const StationIdentity& station)
{
    return JsonObject()
        .raw("identifiers", "[" + jsonString(topics.nodeId()) + "]")
        .field("name", station.siteName.empty() ? topics.root() : station.siteName)
        .field("model", "Vantry")
        .field("manufacturer", "Vantry")
        .field("sw_version", station.version)
        .text();
}

} // namespace

// Formats local time as ISO 8601 with a numeric offset, or returns an empty string when
// localtime_r fails. For an offset of -5400 seconds, the magnitude is 90 minutes, which prints as
// "-01:30". The modulo keeps the hour field to two digits.
std::string isoLocalTime(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local {};
    if (!::localtime_r(&seconds, &local))
        return {};
    char text[96];
    const long offset = local.tm_gmtoff;
    const int magnitudeMinutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (24 * 60));
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', magnitudeMinutes / 60,
                  magnitudeMinutes % 60);
    return text;
}

std::string eventJson(const MqttEvent& event, std::string_view cameraName)
{
    std::string files = "[";
    for (const std::string& file : event.recordFiles) {
        // The buffer holds only "[" until the first file is added, so no comma is placed before
        // the first file.
        if (files.size() > 1)
            files += ',';
        files += jsonString(file);
    }
    files += ']';
    return JsonObject()
        .field("camera", event.camera)
        .field("camera_name", cameraName)
        .field("kind", event.kind == EventKind::Manual ? "manual" : "motion")
        .field("start", isoLocalTime(event.start))
        .field("end", isoLocalTime(event.end))
        .raw("record_files", files)
        .field("pictures_mailed", event.picturesMailed)
        .text();
}

// Camera numbers of zero or below are sent as JSON null, so the health message is not tied to any
// camera.
std::string healthJson(const MqttHealth& health)
{
    JsonObject object;
    object.field("condition", health.condition);
    if (health.camera > 0)
        object.field("camera", health.camera);
    else
        object.null("camera");
    return object.field("state", health.active ? kOn : kOff).field("text", health.text).text();
}

std::string addressJson(std::string_view external, std::string_view local)
{
    return JsonObject().field("external", external).field("local", local).text();
}

// Produces one retained-style config message per kEntities row, five in all, for one camera. Every
// config shares the name, unique id, availability fields, QoS 1 and device block. Each component
// then adds its own topics: the sensor adds a state topic, the switches add a state and a command
// topic, the camera adds an image topic and the button adds a command topic.
std::vector<DiscoveryMessage> discoveryConfigs(const TopicTree& topics, std::string_view prefix, const MqttCamera& camera,
                                               const StationIdentity& station)
{
    const std::string device = deviceJson(topics, station);
    const int n = camera.number;
    // A camera with no name becomes "Camera N", so the entity names are never just a suffix such
    // as " motion".
    const std::string cameraName = camera.name.empty() ? "Camera " + std::to_string(n) : camera.name;
    std::vector<DiscoveryMessage> configs;
    for (const EntityKind& entity : kEntities) {
        JsonObject object;
        object.field("name", cameraName + entity.nameSuffix)
            .field("unique_id", topics.nodeId() + "_" + objectId(n, entity))
            .field("availability_topic", topics.availability())
            .field("payload_available", "online")
            .field("payload_not_available", "offline");
        const std::string component = entity.component;
        const std::string objectName = entity.object;
        if (component == "binary_sensor") {
            object.field("state_topic", topics.motion(n))
                .field("payload_on", kOn)
                .field("payload_off", kOff)
                .field("device_class", "motion");
        } else if (component == "switch") {
            // The two switch rows differ only in their object, which selects between the recording
            // and detection topic pairs.
            const bool recording = objectName == "recording";
            object.field("state_topic", recording ? topics.recording(n) : topics.detection(n))
                .field("command_topic", recording ? topics.recordingSet(n) : topics.detectionSet(n))
                .field("payload_on", kOn)
                .field("payload_off", kOff)
                .field("state_on", kOn)
                .field("state_off", kOff)
                .field("optimistic", false);
        } else if (component == "camera") {
            object.field("topic", topics.snapshot(n));
        } else if (component == "button") {
            object.field("command_topic", topics.trigger(n)).field("payload_press", kPress);
        }
        object.field("qos", 1);
        // An empty icon in the table means no icon field is sent.
        if (*entity.icon)
            object.field("icon", entity.icon);
        object.raw("device", device);
        configs.push_back({ component, configTopic(prefix, entity, topics, n), object.text() });
    }
    return configs;
}

// Pairs each entity's config topic with an empty payload. When that payload is published retained,
// MQTT clears the config the broker stored there.
std::vector<DiscoveryMessage> discoveryRemovals(const TopicTree& topics, std::string_view prefix, int camera)
{
    std::vector<DiscoveryMessage> removals;
    for (const EntityKind& entity : kEntities)
        removals.push_back({ entity.component, configTopic(prefix, entity, topics, camera), {} });
    return removals;
}

std::string stationVersion()
{
    return VANTRY_VERSION;
}

} // namespace vantry::station::mqtt
