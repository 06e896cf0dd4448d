// What the station publishes as JSON, read back by a strict parser, and the Home Assistant
// discovery configs checked against the discovery schema of each platform they use.
#include "station/mqtt/mqtt_payloads.h"
#include "station/mqtt/mqtt_topics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

namespace vantry::station::mqtt {
namespace {

using namespace std::chrono_literals;

// Parses one payload for the checks that follow. It uses EXPECT rather than ASSERT, so a bad
// payload is reported while the test goes on: fromJson then yields a null document, and object()
// returns an empty object, whose lookups fail the later checks one by one.
QJsonObject parsed(const std::string& text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << " in " << text;
    EXPECT_TRUE(document.isObject()) << text;
    return document.object();
}

// The process's time zone for one test.
class TimeZone {
public:
    // Saves any TZ already set, then installs the given POSIX rule. tzset must follow setenv, or
    // the C library keeps converting with the zone it read before.
    explicit TimeZone(const char* zone)
    {
        if (const char* previous = std::getenv("TZ"))
            previous_ = previous;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back the saved TZ, or removes it if there was none, and calls tzset again. Objects made
    // later in one test are destroyed first, so nested zones unwind in order.
    ~TimeZone()
    {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was unset at construction; the destructor then unsets it instead of writing a
    // value.
    std::optional<std::string> previous_;
};

// Builds a UTC instant from calendar fields. tm counts years from 1900 and months from zero, so
// (2024, 7, 1) becomes tm_year 124 and tm_mon 6. timegm reads the fields as UTC, so the result
// does not depend on the TZ the test sets.
std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

TEST(MqttPayloads, EventTimesCarryTheLocalOffset)
{
    // Central Europe by its rule, so that the test needs no time zone database.
    const TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Each row pairs an instant with the exact local text isoLocalTime must produce for it.
    struct Row {
        // The instant, built with utc() so it is fixed whatever zone is active.
        std::chrono::system_clock::time_point time;
        // Expected local wall time with its signed offset, as hours and minutes.
        const char* text;
    } rows[] = {
        { utc(2024, 7, 1, 8, 15, 0), "2024-07-01T10:15:00+02:00" },   // summer time
        { utc(2024, 1, 15, 23, 30, 5), "2024-01-16T00:30:05+01:00" }, // past midnight locally
    };
    // The first row moves 08:15 UTC forward two hours in summer time. The second crosses midnight
    // into the next local day at +01:00.
    for (const Row& row : rows)
        EXPECT_EQ(isoLocalTime(row.time), row.text);
    // POSIX offsets are signed west-positive, so "+3:30" means 3½ hours behind UTC: 12:00 UTC
    // prints as 08:30 with "-03:30", a negative offset that is not a whole hour. This zone
    // replaces the first until the end of the test.
    const TimeZone west("XST+3:30");
    EXPECT_EQ(isoLocalTime(utc(2024, 1, 1, 12, 0, 0)), "2024-01-01T08:30:00-03:30");
}

TEST(MqttPayloads, EventIsOneStrictJsonObjectWhateverTheFileNamesHold)
{
    // UTC0 makes the offset of every time in this test "+00:00".
    const TimeZone zone("UTC0");
    MqttEvent event;
    event.camera = 2;
    event.start = utc(2024, 5, 1, 10, 15, 0);
    event.end = utc(2024, 5, 1, 10, 15, 42);
    event.kind = EventKind::Manual;
    event.picturesMailed = 3;
    // The second path holds quotes, a backslash, a tab, a newline and a control byte, all of which
    // JSON must escape. The third holds a byte that is not valid UTF-8, which must still leave the
    // document parseable.
    event.recordFiles = {
        "/records/camera02/2024-05-01/zt101500101542k.avi",
        "/odd/\"quoted\"\\back\ttab\nline\x01.avi", // what a hand-made folder may hold
        "/latin1/caf\xE9.avi",                      // not UTF-8: must not spoil the object
        "/utf8/caf\xC3\xA9.avi",
    };
    // The camera name also holds quotes, so escaping is checked outside the file list too.
    const QJsonObject object = parsed(eventJson(event, "Back \"door\""));
    EXPECT_EQ(object["camera"].toInt(), 2);
    EXPECT_EQ(object["camera_name"].toString().toStdString(), "Back \"door\"");
    EXPECT_EQ(object["kind"].toString().toStdString(), "manual");
    EXPECT_EQ(object["start"].toString().toStdString(), "2024-05-01T10:15:00+00:00");
    EXPECT_EQ(object["end"].toString().toStdString(), "2024-05-01T10:15:42+00:00");
    EXPECT_EQ(object["pictures_mailed"].toInt(), 3);
    const QJsonArray files = object["record_files"].toArray();
    // ASSERT here, so the indexed reads below never run past a shorter array.
    ASSERT_EQ(files.size(), 4);
    EXPECT_EQ(files[0].toString().toStdString(), event.recordFiles[0]);
    EXPECT_EQ(files[1].toString().toStdString(), event.recordFiles[1]);
    // The expected text has a fixed substitute where the invalid byte was, not the raw byte.
    EXPECT_EQ(files[2].toString(), QString::fromUtf8("/latin1/caf\xEF\xBF\xBD.avi"));
    EXPECT_EQ(files[3].toString(), QString::fromUtf8("/utf8/caf\xC3\xA9.avi"));

    event.kind = EventKind::Motion;
    event.recordFiles.clear();
    const QJsonObject motion = parsed(eventJson(event, "Gate"));
    EXPECT_EQ(motion["kind"].toString().toStdString(), "motion");
    // With no files, record_files must still be present and be an array, not null or missing.
    EXPECT_TRUE(motion["record_files"].isArray());
    EXPECT_TRUE(motion["record_files"].toArray().isEmpty());
}

TEST(MqttPayloads, HealthAndAddress)
{
    // The fields are condition, camera number, whether the condition is on, and the text, judging
    // by the keys checked below.
    const QJsonObject lost = parsed(healthJson({ health::kCameraLost, 3, true, "Camera lost: the device is gone" }));
    EXPECT_EQ(lost["condition"].toString().toStdString(), "camera_lost");
    EXPECT_EQ(lost["camera"].toInt(), 3);
    EXPECT_EQ(lost["state"].toString().toStdString(), "ON");
    EXPECT_EQ(lost["text"].toString().toStdString(), "Camera lost: the device is gone");
    const QJsonObject mail = parsed(healthJson({ health::kMailStuck, 0, false, "Mail goes out again." }));
    EXPECT_TRUE(mail["camera"].isNull()) << "a condition of the station itself has no camera";
    EXPECT_EQ(mail["state"].toString().toStdString(), "OFF");

    const QJsonObject address = parsed(addressJson("203.0.113.7", "192.168.1.20"));
    EXPECT_EQ(address["external"].toString().toStdString(), "203.0.113.7");
    EXPECT_EQ(address["local"].toString().toStdString(), "192.168.1.20");
}

// What Home Assistant's MQTT discovery accepts for each platform the station uses: the keys a
// config must have, and every key the platform knows (a misspelt key is silently dropped by
// Home Assistant, so it must fail here).
struct PlatformSchema {
    // Keys a config for the platform cannot lack.
    std::set<std::string> required;
    // Every key the platform accepts, the common ones included; required is a subset of it.
    std::set<std::string> known;
};

// Keys every one of the four platforms accepts; they are merged into each platform's own set.
const std::set<std::string> kCommonKeys = {
    "name",
    "unique_id",
    "object_id",
    "availability",
    "availability_topic",
    "availability_mode",
    "availability_template",
    "payload_available",
    "payload_not_available",
    "device",
    "enabled_by_default",
    "entity_category",
    "entity_picture",
    "icon",
    "json_attributes_topic",
    "json_attributes_template",
    "encoding",
    "qos",
    "platform",
};

// The lambda takes a platform's own keys by value and adds kCommonKeys, so each known set is
// complete. Each platform requires just one key: the topic it reads or commands.
std::map<std::string, PlatformSchema> homeAssistantSchema()
{
    const auto with = [](std::set<std::string> own) {
        own.insert(kCommonKeys.begin(), kCommonKeys.end());
        return own;
    };
    return {
        { "binary_sensor",
          { { "state_topic" },
            with({ "state_topic", "device_class", "expire_after", "force_update", "off_delay", "payload_on", "payload_off",
                   "value_template" }) } },
        { "switch",
          { { "command_topic" },
            with({ "command_topic", "command_template", "state_topic", "state_on", "state_off", "payload_on", "payload_off",
                   "optimistic", "retain", "value_template", "device_class" }) } },
        { "camera", { { "topic" }, with({ "topic", "image_encoding" }) } },
        { "button",
          { { "command_topic" }, with({ "command_topic", "command_template", "payload_press", "retain", "device_class" }) } },
    };
}

// Keys accepted inside the nested device object; any other key fails the test.
const std::set<std::string> kDeviceKeys = { "identifiers",   "connections", "configuration_url", "manufacturer", "model",
                                            "model_id",      "name",        "suggested_area",    "sw_version",   "hw_version",
                                            "serial_number", "via_device" };

TEST(MqttDiscovery, ConfigsMatchHomeAssistantsSchemaForEachPlatform)
{
    const std::map<std::string, PlatformSchema> schema = homeAssistantSchema();
    // A discovery topic is prefix/platform/node/object/config, where node and object allow only
    // letters, digits, underscore and hyphen.
    const QRegularExpression discoveryTopic(
        "^homeassistant/(binary_sensor|switch|camera|button)/[a-zA-Z0-9_-]+/[a-zA-Z0-9_-]+/config$");

    struct Station {
        TopicTree topics;
        StationIdentity identity;
        std::vector<MqttCamera> cameras;
    };
    // Both stations have a camera 1 named "Gate", so ids and topics built only from camera data
    // would collide.
    const Station stations[] = {
        { TopicTree("vantry/shop-front"), { "Shop Front", "0.1.0" }, { { 1, "Gate" }, { 2, "Till" }, { 4, "Yard" } } },
        { TopicTree("vantry/back-yard"), { "Back Yard", "0.1.0" }, { { 1, "Gate" } } },
    };
    // Kept across both stations, so a unique id or config topic repeated anywhere is caught.
    std::set<std::string> uniqueIds;
    std::set<std::string> configTopics;
    int configs = 0;
    for (const Station& station : stations) {
        const std::string root = station.topics.root();
        for (const MqttCamera& camera : station.cameras) {
            const std::vector<DiscoveryMessage> messages =
                discoveryConfigs(station.topics, "homeassistant", camera, station.identity);
            // Counts messages per platform for one camera; compared against the expected mix after
            // the loop.
            std::map<std::string, int> perPlatform;
            for (const DiscoveryMessage& message : messages) {
                SCOPED_TRACE(message.topic);
                ++configs;
                ++perPlatform[message.component];
                EXPECT_TRUE(discoveryTopic.match(QString::fromStdString(message.topic)).hasMatch());
                // insert().second is false when the topic was already seen.
                EXPECT_TRUE(configTopics.insert(message.topic).second) << "one config per topic";
                const QJsonObject object = parsed(message.payload);
                // Stops this message if the platform is unknown, so the at() on the next line
                // cannot throw.
                ASSERT_TRUE(schema.count(message.component)) << message.component;
                const PlatformSchema& platform = schema.at(message.component);
                for (const std::string& key : platform.required)
                    EXPECT_TRUE(object.contains(QString::fromStdString(key))) << "required: " << key;
                // Checks the reverse direction: each key present must be known to the platform, so
                // a misspelt key fails.
                for (const QString& key : object.keys())
                    EXPECT_TRUE(platform.known.count(key.toStdString()))
                        << "unknown to " << message.component << ": " << key.toStdString();

                // Unique ids tie the entities to the device; they must differ across stations.
                const std::string uniqueId = object["unique_id"].toString().toStdString();
                EXPECT_FALSE(uniqueId.empty());
                // The id must be non-empty and differ across every camera of both stations.
                EXPECT_TRUE(uniqueIds.insert(uniqueId).second) << "unique id used twice: " << uniqueId;

                EXPECT_EQ(object["availability_topic"].toString().toStdString(), root + "/availability");
                EXPECT_EQ(object["payload_available"].toString().toStdString(), "online");
                EXPECT_EQ(object["payload_not_available"].toString().toStdString(), "offline");
                EXPECT_EQ(object["qos"].toInt(), 1) << "commands go with QoS 1";

                const QJsonObject device = object["device"].toObject();
                for (const QString& key : device.keys())
                    EXPECT_TRUE(kDeviceKeys.count(key.toStdString())) << "unknown device key " << key.toStdString();
                // ASSERT so the array size check never reads a non-array.
                ASSERT_TRUE(device["identifiers"].isArray());
                EXPECT_EQ(device["identifiers"].toArray().size(), 1);
                EXPECT_EQ(device["name"].toString().toStdString(), station.identity.siteName);
                EXPECT_EQ(device["model"].toString().toStdString(), "Vantry");
                EXPECT_EQ(device["sw_version"].toString().toStdString(), station.identity.version);

                // Every topic a config names is one the station serves for this camera.
                const std::string cameraRoot = root + "/cam" + std::to_string(camera.number) + "/";
                // rfind(prefix, 0) == 0 is a starts-with test. For camera 4 of the shop the prefix
                // is "vantry/shop-front/cam4/"; its trailing slash keeps cam1 from matching cam12.
                for (const char* key : { "state_topic", "command_topic", "topic" }) {
                    if (object.contains(key)) {
                        EXPECT_EQ(object[key].toString().toStdString().rfind(cameraRoot, 0), 0u) << key;
                    }
                }
                if (message.component == "switch" || message.component == "binary_sensor") {
                    EXPECT_EQ(object["payload_on"].toString().toStdString(), "ON");
                    EXPECT_EQ(object["payload_off"].toString().toStdString(), "OFF");
                }
                // The entity name must contain the camera's name.
                EXPECT_NE(object["name"].toString().toStdString().find(camera.name), std::string::npos);
            }
            // Every camera yields exactly five configs: one binary sensor, two switches, one
            // camera and one button.
            EXPECT_EQ(perPlatform,
                      (std::map<std::string, int> { { "binary_sensor", 1 }, { "switch", 2 }, { "camera", 1 }, { "button", 1 } }));
            // The switches and the button point at the command topics the link listens to.
            const std::vector<std::string> patterns = commandSubscriptions(root);
            for (const DiscoveryMessage& message : messages) {
                const QJsonObject object = parsed(message.payload);
                if (object.contains("command_topic")) {
                    const std::string command = object["command_topic"].toString().toStdString();
                    // The payload a button sends is payload_press; the switches' payload_on is
                    // used as the "on" command.
                    const std::string payload = message.component == "button" ? object["payload_press"].toString().toStdString()
                                                                              : object["payload_on"].toString().toStdString();
                    // Feeding the command topic and payload back through parseCommand must produce
                    // a command, so discovery and the command parser agree.
                    EXPECT_TRUE(parseCommand(root, command, payload).command.has_value()) << command;
                }
            }
        }
    }
    // Four cameras in all (three plus one), five configs each.
    EXPECT_EQ(configs, 4 * 5);

    // Removal: the same topics, empty payloads.
    const TopicTree shop("vantry/shop-front");
    // An empty identity is enough here, since only topics and the count are compared with the
    // removals.
    const std::vector<DiscoveryMessage> configsOf2 = discoveryConfigs(shop, "homeassistant", { 2, "Till" }, {});
    const std::vector<DiscoveryMessage> removalsOf2 = discoveryRemovals(shop, "homeassistant", 2);
    ASSERT_EQ(configsOf2.size(), removalsOf2.size());
    for (std::size_t i = 0; i < configsOf2.size(); ++i) {
        // Removals must come in the same order as the configs, with the same topic and an empty
        // payload.
        EXPECT_EQ(removalsOf2[i].topic, configsOf2[i].topic);
        EXPECT_TRUE(removalsOf2[i].payload.empty());
    }
}

} // namespace
} // namespace vantry::station::mqtt
