// The MQTT link's rules that need no broker: settings and the topic root, commands read from
// incoming messages, the outbox's bounds and the reconnection pauses.
#include "station/mqtt/mqtt_link.h"
#include "station/mqtt/mqtt_outbox.h"
#include "station/mqtt/mqtt_settings.h"
#include "station/mqtt/mqtt_topics.h"

#include "common/station_settings.h"
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace vantry::station::mqtt {
namespace {

using namespace std::chrono_literals;

// Each row holds a site name and a stored topic, where an empty storedTopic means none is set.
// Going by the rows, the derived root is "vantry/" plus the site name in lower case, with each run
// of other characters made one '-' and the ends trimmed. For example, "  Shop -- Front #2 "
// becomes "shop-front-2". A name that leaves nothing becomes "station". A stored topic wins,
// trimmed of spaces and of a trailing '/'.
TEST(MqttSettings, TopicRootFollowsTheSiteNameUnlessOneIsSet)
{
    struct Row {
        const char* siteName;
        const char* storedTopic;
        const char* root;
    } rows[] = {
        { "Shop Front", "", "vantry/shop-front" },
        { "  Shop -- Front #2 ", "", "vantry/shop-front-2" },
        { "GARAGE", "", "vantry/garage" },
        { "Caf\xC3\xA9 Nord", "", "vantry/caf-nord" }, // bytes of other letters separate words
        { "", "", "vantry/station" },
        { "***", "", "vantry/station" },
        { "Shop", "home/cams/", "home/cams" }, // a trailing '/' would make an empty level
        { "Shop", "  home/cams  ", "home/cams" },
    };
    for (const Row& row : rows) {
        MqttSettings settings;
        settings.siteName = row.siteName;
        settings.topic = row.storedTopic;
        // Both inputs go into the failure message, so a failing row can be told apart from the
        // others in the table.
        EXPECT_EQ(topicRootOf(settings), row.root) << "site \"" << row.siteName << "\", topic \"" << row.storedTopic << "\"";
    }
}

// Each refusal is checked alone: a settings object that passes is changed in exactly one field, so
// any message can only come from that field.
TEST(MqttSettings, ChecksRefuseWhatCannotWork)
{
    // The baseline is enabled with a host and a site name. An empty string from checkMqttSettings
    // means the settings are accepted.
    const auto problemWith = [](const std::function<void(MqttSettings&)>& change) {
        MqttSettings settings;
        settings.enabled = true;
        settings.host = "broker.lan";
        settings.siteName = "Shop";
        change(settings);
        return checkMqttSettings(settings);
    };
    EXPECT_EQ(problemWith([](MqttSettings&) {}), "");
    // A topic of several levels passes; only the shape of each level is refused.
    EXPECT_EQ(problemWith([](MqttSettings& s) { s.topic = "a/b/c"; }), "");
    // mentions is a fragment that must appear somewhere in the refusal, not the whole message, so
    // its wording can change around it.
    struct Row {
        const char* what;
        std::function<void(MqttSettings&)> change;
        const char* mentions;
    } refused[] = {
        { "no host", [](MqttSettings& s) { s.host.clear(); }, "host name is not specified" },
        { "host with a port", [](MqttSettings& s) { s.host = "broker.lan 1883"; }, "host name is not correct" },
        { "port 0", [](MqttSettings& s) { s.port = 0; }, "port" },
        { "port 65536", [](MqttSettings& s) { s.port = 65536; }, "port" },
        { "wildcard +", [](MqttSettings& s) { s.topic = "a/+/b"; }, "topic" },
        { "wildcard #", [](MqttSettings& s) { s.topic = "a/#"; }, "topic" },
        { "empty level", [](MqttSettings& s) { s.topic = "a//b"; }, "topic" },
        { "leading slash", [](MqttSettings& s) { s.topic = "/a"; }, "topic" },
        { "broker's own tree", [](MqttSettings& s) { s.topic = "$SYS/x"; }, "topic" },
        { "NUL", [](MqttSettings& s) { s.topic = std::string("a\0b", 3); }, "topic" },
        { "too long", [](MqttSettings& s) { s.topic = std::string(201, 'a'); }, "topic" },
        { "bad prefix", [](MqttSettings& s) { s.discoveryPrefix = "home/+"; }, "discovery prefix" },
    };
    // find() against npos only proves the fragment is present. An accepted setting returns "",
    // where the find fails and the row fails with its label.
    for (const Row& row : refused)
        EXPECT_NE(problemWith(row.change).find(row.mentions), std::string::npos) << row.what;
    // A prefix that is never used is no reason to refuse.
    EXPECT_EQ(problemWith([](MqttSettings& s) {
                  // With discovery off, even a bare "#" prefix passes, so the prefix check must
                  // depend on the discovery flag.
                  s.discovery = false;
                  s.discoveryPrefix = "#";
              }),
              "");
}

// Defaults come from loading a path that does not exist yet. Stored values come from an INI
// written by hand, and the save must not lose the MQTT section.
TEST(MqttSettings, ComeFromTheStationsSettingsFile)
{
    test::TempFolder folder;
    const std::string path = folder / "vantry.ini";
    common::SettingsContext context;
    context.dataFolder = folder.path();
    // The computer name is the fallback site name, which is why the fresh root is
    // "vantry/watchbox".
    context.computerName = "watchbox";

    common::StationSettings defaults;
    ASSERT_TRUE(defaults.load(path, context));
    const MqttSettings fresh = mqttSettingsFrom(defaults);
    EXPECT_FALSE(fresh.enabled);
    EXPECT_EQ(fresh.port, 1883);
    EXPECT_TRUE(fresh.discovery);
    EXPECT_EQ(fresh.discoveryPrefix, "homeassistant");
    EXPECT_FALSE(fresh.allowAnonymousCommands);
    EXPECT_EQ(topicRootOf(fresh), "vantry/watchbox") << "the site name defaults to the computer's name";

    // The host has spaces that must be trimmed, and the password keeps its inner space. sTopic and
    // sDiscoveryPrefix are present but empty, so they fall back to the site root and to
    // "homeassistant".
    std::ofstream(path) << "[Preference]\nsSiteName=Shop Front\n"
                           "[MQTT]\nfEnable=1\nsHost= broker.lan \nnPort=8883\nsUser=cam\nsPassword=p w\nfTls=1\n"
                           "sCaFile=/etc/ca.pem\nsTopic=\nfDiscovery=0\nsDiscoveryPrefix=\nfAllowAnonymousCommands=1\n";
    common::StationSettings stored;
    ASSERT_TRUE(stored.load(path, context));
    const MqttSettings read = mqttSettingsFrom(stored);
    EXPECT_TRUE(read.enabled);
    EXPECT_EQ(read.host, "broker.lan");
    EXPECT_EQ(read.port, 8883);
    EXPECT_EQ(read.user, "cam");
    EXPECT_EQ(read.password, "p w");
    EXPECT_TRUE(read.tls);
    EXPECT_EQ(read.caFile, "/etc/ca.pem");
    EXPECT_EQ(topicRootOf(read), "vantry/shop-front");
    EXPECT_FALSE(read.discovery);
    EXPECT_EQ(read.discoveryPrefix, "homeassistant") << "an empty prefix is the default";
    EXPECT_TRUE(read.allowAnonymousCommands);

    // Saved and read back: the section survives the station's own save.
    stored.mqttPassword = "changed";
    // Only the password is changed before saving. Reading into a fresh object then shows both the
    // change and the untouched port 8883 came through the file.
    ASSERT_TRUE(stored.save());
    common::StationSettings again;
    ASSERT_TRUE(again.load(path, context));
    EXPECT_EQ(mqttSettingsFrom(again).password, "changed");
    EXPECT_EQ(mqttSettingsFrom(again).port, 8883);
}

// A topic must be the root, "cam" with a number from 1 to 4 without a leading zero, and one known
// leaf. The payload is read only for that leaf. Going by the rows, ON/OFF is matched without
// regard to case and with whitespace trimmed, presets are whole numbers from 1 to 999, and a
// payload of 65 bytes is refused.
TEST(MqttCommands, ReadFromTopicAndPayload)
{
    const std::string root = "vantry/shop";
    struct Row {
        const char* topic;
        std::string payload;
        // nullopt marks a message that must be refused, such as a state topic, another station's
        // root or a malformed payload.
        std::optional<MqttCommand> expected;
    } rows[] = {
        { "vantry/shop/cam1/recording/set", "ON", MqttCommand { CommandKind::SetRecording, 1, true, 0 } },
        { "vantry/shop/cam4/recording/set", " off\n", MqttCommand { CommandKind::SetRecording, 4, false, 0 } },
        { "vantry/shop/cam2/detection/set", "On", MqttCommand { CommandKind::SetDetection, 2, true, 0 } },
        { "vantry/shop/cam3/trigger", "PRESS", MqttCommand { CommandKind::Trigger, 3, false, 0 } },
        { "vantry/shop/cam3/trigger", "", MqttCommand { CommandKind::Trigger, 3, false, 0 } },
        { "vantry/shop/cam1/ptz/set", "2", MqttCommand { CommandKind::GoToPreset, 1, false, 2 } },
        { "vantry/shop/cam1/ptz/set", " 999 ", MqttCommand { CommandKind::GoToPreset, 1, false, 999 } },
        // Not commands, or not ours.
        { "vantry/shop/cam1/recording/set", "1", std::nullopt },
        { "vantry/shop/cam1/recording/set", "ONN", std::nullopt },
        { "vantry/shop/cam1/recording/set", std::string("ON\0", 3), std::nullopt },
        { "vantry/shop/cam1/ptz/set", "0", std::nullopt },
        { "vantry/shop/cam1/ptz/set", "1000", std::nullopt },
        { "vantry/shop/cam1/ptz/set", "-1", std::nullopt },
        { "vantry/shop/cam1/ptz/set", "1.5", std::nullopt },
        { "vantry/shop/cam1/ptz/set", "", std::nullopt },
        { "vantry/shop/cam0/trigger", "", std::nullopt },
        { "vantry/shop/cam5/trigger", "", std::nullopt },
        { "vantry/shop/cam01/trigger", "", std::nullopt },
        { "vantry/shop/cam1x/trigger", "", std::nullopt },
        { "vantry/shop/camera1/trigger", "", std::nullopt },
        { "vantry/shop/cam1/trigger/now", "", std::nullopt },
        { "vantry/shop/cam1/recording", "ON", std::nullopt }, // the state, not its command
        { "vantry/shop/cam1", "ON", std::nullopt },
        { "vantry/shopfront/cam1/trigger", "", std::nullopt }, // another station's root
        { "vantry/shop", "", std::nullopt },
        { "vantry/sho", "", std::nullopt },
        { "vantry/shop/cam1/trigger", std::string(65, 'x'), std::nullopt },
    };
    for (const Row& row : rows) {
        const CommandParse parse = parseCommand(root, row.topic, row.payload);
        EXPECT_EQ(parse.command, row.expected) << row.topic << " \"" << row.payload << "\"";
        // A parse yields either a command or a reason, never both and never neither.
        EXPECT_EQ(parse.refusal.empty(), row.expected.has_value()) << row.topic << ": a refusal has its reason";
    }
    // Every subscription matches the commands it is for and nothing of the station's own output.
    const std::vector<std::string> patterns = commandSubscriptions(root);
    // There is one pattern per command kind, each with a single-level '+' for the camera. State
    // topics such as ".../cam1/recording" therefore match none of them.
    EXPECT_EQ(patterns,
              (std::vector<std::string> { "vantry/shop/+/recording/set", "vantry/shop/+/detection/set", "vantry/shop/+/trigger",
                                          "vantry/shop/+/ptz/set" }));
}

TEST(MqttOutbox, KeepsTheOrderWithinItsBounds)
{
    using Clock = Outbox::Clock;
    const Clock::time_point t0 = Clock::now();
    // Each message carries a payload of payloadBytes 'x' bytes and a time of t0 plus age, so a
    // test controls both size and age.
    const auto message = [&](std::string leaf, std::size_t payloadBytes = 1, Clock::duration age = {}) {
        return OutgoingMessage { std::move(leaf), std::string(payloadBytes, 'x'), false, t0 + age };
    };
    // Pops until the outbox is empty at the given time. Expired messages are skipped and counted
    // when a counter is passed.
    const auto drain = [](Outbox& box, Clock::time_point now, std::size_t* expired = nullptr) {
        std::vector<std::string> leaves;
        while (auto next = box.pop(now, expired))
            leaves.push_back(next->leaf);
        return leaves;
    };

    // Count: the oldest go.
    Outbox byCount(OutboxLimits { 3, 1u << 20, 600s });
    std::size_t dropped = 0;
    for (const char* leaf : { "a", "b", "c", "d", "e" })
        dropped += byCount.push(message(leaf));
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(drain(byCount, t0), (std::vector<std::string> { "c", "d", "e" }));

    // Bytes: a large snapshot pushes older messages out; one larger than the limit never gets in.
    Outbox byBytes(OutboxLimits { 1000, 100, 600s });
    byBytes.push(message("a", 40));
    byBytes.push(message("b", 40));
    EXPECT_EQ(byBytes.push(message("c", 40)), 1u);
    EXPECT_EQ(byBytes.push(message("huge", 200)), 1u);
    EXPECT_LE(byBytes.bytes(), 100u);
    EXPECT_EQ(drain(byBytes, t0), (std::vector<std::string> { "b", "c" }));
    EXPECT_EQ(byBytes.bytes(), 0u);

    // Age: messages older than ten minutes are dropped when they would be sent.
    Outbox byAge;
    byAge.push(message("old", 1, 0s));
    byAge.push(message("fresh", 1, 300s));
    std::size_t expired = 0;
    EXPECT_EQ(drain(byAge, t0 + 601s, &expired), (std::vector<std::string> { "fresh" }));
    EXPECT_EQ(expired, 1u);

    // Messages handed out but never acknowledged go back in front, in their order, and count
    // against the bounds like the rest.
    Outbox restored(OutboxLimits { 4, 1u << 20, 600s });
    restored.push(message("later1"));
    restored.push(message("later2"));
    EXPECT_EQ(restored.restore({ message("sent1"), message("sent2"), message("sent3") }), 1u);
    EXPECT_EQ(drain(restored, t0), (std::vector<std::string> { "sent2", "sent3", "later1", "later2" }));
}

// Going by the rows, the pause is base × 2^(failures−1): for example, 6 failures give 1000 × 32 =
// 32000 ms. From 7 failures on the doubled value passes 60000 and the cap is returned, even for
// 1000 failures.
TEST(MqttLink, ReconnectPauseDoublesUpToTheCap)
{
    const std::pair<int, long> rows[] = { { 1, 1000 },  { 2, 2000 },  { 3, 4000 },    { 6, 32000 },
                                          { 7, 60000 }, { 8, 60000 }, { 1000, 60000 } };
    for (const auto& [failures, pauseMs] : rows)
        EXPECT_EQ(reconnectPause(failures, 1000ms, 60000ms).count(), pauseMs) << failures << " failures";
}

} // namespace
} // namespace vantry::station::mqtt
