// The MQTT link against a real mosquitto: what a subscriber sees of the station's states and
// events, the discovery configs coming and going, commands and who may give them, a wrong
// password, a broker that is down at the start or goes away for 30 s, TLS, two stations on one
// broker, and the last will of a program killed with SIGKILL.
#include "station/mqtt/mqtt_link.h"

#include "mqtt_test_broker.h"
#include "test_support/child_process.h"
#include "test_support/temp_folder.h"
#include "test_support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <numeric>
#include <set>

namespace vantry::station::mqtt {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;
using test::waitFor;
using test::mqtt::Listener;
using test::mqtt::publishWithTool;
using test::mqtt::Received;
using test::mqtt::TestBroker;
using test::mqtt::TestCertificates;

// Collects the commands the link hands to its sink; the mutex lets taken() copy the list while
// mqttCommand appends to it from whatever thread the link calls it on.
class RecordingSink final : public MqttCommandSink {
public:
    void mqttCommand(const MqttCommand& command) override
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
    }
    // Returns a copy, so the caller can go through it outside the lock.
    std::vector<MqttCommand> taken() const
    {
        std::lock_guard lock(mutex_);
        return commands_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<MqttCommand> commands_;
};

// Collects the link's log lines. The function it hands out captures this, so a LogLines must
// outlive every link given that function.
class LogLines {
public:
    MqttLogFunction function()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> all() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Counts lines, not occurrences: a line that contains part twice still counts once.
    int count(const std::string& part) const
    {
        const std::vector<std::string> lines = all();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }
    std::string text() const
    {
        std::string joined;
        for (const std::string& line : all())
            joined += line + "\n";
        return joined;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Authenticated settings for the local broker; the topic is left at its default, so the root comes
// from the site name, e.g. "Shop Front" gives "vantry/shop-front" as the tests below expect.
MqttSettings settingsFor(uint16_t port, const std::string& site)
{
    MqttSettings settings;
    settings.enabled = true;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.user = test::mqtt::kUser;
    settings.password = test::mqtt::kPassword;
    settings.siteName = site;
    return settings;
}

// With the default null sink the link has nowhere to hand commands.
MqttLinkOptions optionsWith(LogLines& log, MqttCommandSink* sink = nullptr)
{
    MqttLinkOptions options;
    options.log = log.function();
    options.commands = sink;
    return options;
}

// Text that is not a JSON object gives an empty object, whose fields then read as 0 or empty.
QJsonObject json(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

bool connected(const MqttLink& link)
{
    return link.status().state == MqttLinkState::Connected;
}

// An event that ended now and began 5 s earlier; camera 1 with marker 2 names the file
// "/records/camera01/event2.avi" and reports 2 pictures mailed.
MqttEvent eventOf(int camera, int marker)
{
    MqttEvent event;
    event.camera = camera;
    event.end = std::chrono::system_clock::now();
    event.start = event.end - 5s;
    event.recordFiles = { "/records/camera0" + std::to_string(camera) + "/event" + std::to_string(marker) + ".avi" };
    event.picturesMailed = marker; // tells the events apart
    return event;
}

// The markers of the events that arrived on a topic, in their order.
std::vector<int> eventMarkers(const Listener& listener, const std::string& topic)
{
    // Reads each event's marker back from its pictures_mailed field.
    std::vector<int> markers;
    for (const Received& message : listener.on(topic))
        markers.push_back(json(message.payload)["pictures_mailed"].toInt());
    return markers;
}

TEST(MqttLink, SubscriberSeesAvailabilityStatesEventsAndSnapshots)
{
    TempFolder folder;
    TestBroker broker(folder, {});
    ASSERT_TRUE(broker.running());
    // The root the link derives from the site name "Shop Front" given to start below.
    const std::string T = "vantry/shop-front";
    Listener live(broker.port(), { T + "/#" });
    ASSERT_TRUE(waitFor([&] { return live.ready(); }));

    LogLines log;
    MqttLink link(optionsWith(log));
    // States set before start are kept and published once the link connects.
    link.setRecording(1, true);
    link.setDetection(1, false);
    link.setRecording(2, false);
    link.setDetection(2, true);
    link.start(settingsFor(broker.port(), "Shop Front"), { { 1, "Gate" }, { 2, "Till" } });
    ASSERT_TRUE(waitFor([&] { return live.last(T + "/availability") == "online"; }, 10s)) << log.text();
    // cam2's detection is awaited last; cam1's states and cam2's recording are then expected to be
    // there already.
    ASSERT_TRUE(waitFor([&] { return live.last(T + "/cam2/detection") == "ON"; }));
    EXPECT_EQ(live.last(T + "/cam1/recording"), "ON");
    EXPECT_EQ(live.last(T + "/cam1/detection"), "OFF");
    EXPECT_EQ(live.last(T + "/cam2/recording"), "OFF");

    // A motion event as the station tells it: motion, the first picture, the end, the summary.
    std::vector<uint8_t> jpeg(4096);
    for (std::size_t i = 0; i < jpeg.size(); ++i)
        jpeg[i] = static_cast<uint8_t>(i * 7); // zero bytes and all the rest
    jpeg[0] = 0xFF;
    jpeg[1] = 0xD8;
    link.setMotion(1, true);
    link.publishSnapshot(1, jpeg);
    link.setMotion(1, false);
    MqttEvent event = eventOf(1, 2);
    link.publishEvent(event);
    link.publishHealth({ health::kCameraLost, 2, true, "Camera lost: the device is gone" });
    link.publishAddress("203.0.113.7", "192.168.1.20");
    // The address is the last thing published here, so once it arrives the earlier messages are
    // expected to have arrived too.
    ASSERT_TRUE(waitFor([&] { return live.on(T + "/address").size() == 1; })) << log.text();

    std::vector<std::string> cameraOne;
    // Keeps cam1's topics other than recording and detection; a snapshot is written as "jpeg", and
    // any other payload is cut to its first three characters, so the event's JSON shows as its
    // opening characters.
    for (const Received& message : live.received())
        if (message.topic.rfind(T + "/cam1/", 0) == 0 && message.topic.find("/recording") == std::string::npos
            && message.topic.find("/detection") == std::string::npos)
            cameraOne.push_back(message.topic.substr(T.size() + 1) + "="
                                + (message.topic.find("snapshot") != std::string::npos ? "jpeg" : message.payload.substr(0, 3)));
    EXPECT_EQ(cameraOne,
              (std::vector<std::string> { "cam1/motion=ON", "cam1/snapshot=jpeg", "cam1/motion=OFF", "cam1/event={\"c" }));
    ASSERT_EQ(live.on(T + "/cam1/snapshot").size(), 1u);
    // Compared byte for byte: the binary payload, zero bytes included, must arrive unchanged.
    EXPECT_EQ(live.on(T + "/cam1/snapshot")[0].payload, std::string(jpeg.begin(), jpeg.end()));

    const QJsonObject told = json(live.last(T + "/cam1/event"));
    EXPECT_EQ(told["camera"].toInt(), 1);
    EXPECT_EQ(told["camera_name"].toString().toStdString(), "Gate");
    EXPECT_EQ(told["kind"].toString().toStdString(), "motion");
    EXPECT_EQ(told["start"].toString().toStdString(), isoLocalTime(event.start));
    EXPECT_EQ(told["end"].toString().toStdString(), isoLocalTime(event.end));
    EXPECT_EQ(told["record_files"].toArray().at(0).toString().toStdString(), event.recordFiles[0]);
    EXPECT_EQ(told["pictures_mailed"].toInt(), 2);
    const QJsonObject alarm = json(live.last(T + "/health"));
    EXPECT_EQ(alarm["condition"].toString().toStdString(), "camera_lost");
    EXPECT_EQ(alarm["camera"].toInt(), 2);

    // Somebody who subscribes later gets the retained states, and nothing of the past events.
    Listener late(broker.port(), { T + "/#" });
    ASSERT_TRUE(waitFor([&] { return late.ready(); }));
    // Six retained topics are expected: availability, four states and the address. The extra 300
    // ms lets anything else arrive, so the comparison below would also catch a stray message.
    ASSERT_TRUE(waitFor([&] { return late.received().size() >= 6; }));
    test::pumpEvents(300ms);
    std::map<std::string, std::string> retained;
    for (const Received& message : late.received()) {
        // Motion, snapshot, event and health were published without the retained flag, so a
        // newcomer must receive none of them.
        EXPECT_TRUE(message.retained) << message.topic;
        retained[message.topic.substr(T.size() + 1)] = message.payload;
    }
    EXPECT_EQ(
        retained,
        (std::map<std::string, std::string> { { "availability", "online" },
                                              { "cam1/recording", "ON" },
                                              { "cam1/detection", "OFF" },
                                              { "cam2/recording", "OFF" },
                                              { "cam2/detection", "ON" },
                                              { "address", "{\"external\":\"203.0.113.7\",\"local\":\"192.168.1.20\"}" } }));

    // A change from any source goes out as it happens.
    link.setRecording(1, false);
    EXPECT_TRUE(waitFor([&] { return live.last(T + "/cam1/recording") == "OFF"; }));

    // A clean stop sends what was told last, in its order, and only then says "offline"
    // itself: the events that end with the station are not lost behind it.
    constexpr int kLastEvents = 50;
    // Fifty events queued just before the stop; all must go out before "offline".
    for (int marker = 100; marker < 100 + kLastEvents; ++marker)
        link.publishEvent(eventOf(3, marker));
    link.stop();
    ASSERT_TRUE(waitFor([&] { return live.last(T + "/availability") == "offline"; })) << log.text();
    std::vector<int> expected(kLastEvents);
    std::iota(expected.begin(), expected.end(), 100);
    EXPECT_EQ(eventMarkers(live, T + "/cam3/event"), expected);
    const std::vector<Received> all = live.received();
    EXPECT_EQ(all.back().topic, T + "/availability") << "nothing after \"offline\"";
    EXPECT_EQ(log.count("connected to the broker at 127.0.0.1:" + std::to_string(broker.port())), 1) << log.text();
    EXPECT_EQ(log.count("the station closes."), 1) << log.text();
    EXPECT_EQ(log.count("could not be sent"), 0) << log.text();
    EXPECT_EQ(link.status().state, MqttLinkState::Off);
    EXPECT_EQ(link.status().delivered, 6u + kLastEvents) << "motion twice, snapshot, event, health, address, the last events";
}

// The topics of camera N's five discovery configs.
std::vector<std::string> configTopicsOf(const std::string& node, int camera)
{
    // Five topics per camera, e.g. camera 2 gives "cam2_motion", "cam2_recording",
    // "cam2_detection", "cam2" and "cam2_trigger" under the node.
    const std::string c = "cam" + std::to_string(camera);
    return { "homeassistant/binary_sensor/" + node + "/" + c + "_motion/config",
             "homeassistant/switch/" + node + "/" + c + "_recording/config",
             "homeassistant/switch/" + node + "/" + c + "_detection/config", "homeassistant/camera/" + node + "/" + c + "/config",
             "homeassistant/button/" + node + "/" + c + "_trigger/config" };
}

// What a newcomer finds retained under a pattern: topic -> payload.
std::map<std::string, std::string> retainedUnder(uint16_t port, const std::string& pattern)
{
    // A fresh subscriber receives only retained messages at first; nothing marks the end of them,
    // so it waits 500 ms. The map keeps the last payload seen for each topic.
    Listener late(port, { pattern });
    EXPECT_TRUE(waitFor([&] { return late.ready(); }));
    test::pumpEvents(500ms);
    std::map<std::string, std::string> found;
    for (const Received& message : late.received())
        found[message.topic] = message.payload;
    return found;
}

TEST(MqttLink, DiscoveryConfigsFollowTheCamerasAndGoWhenSwitchedOff)
{
    TempFolder folder;
    TestBroker broker(folder, {});
    ASSERT_TRUE(broker.running());
    // The node is the root with its '/' turned into '_', as the "site/shop" root gives "site_shop"
    // further down.
    const std::string node = "vantry_shop-front";
    Listener watcher(broker.port(), { "homeassistant/#", "vantry/shop-front/#" });
    ASSERT_TRUE(waitFor([&] { return watcher.ready(); }));

    LogLines log;
    MqttLink link(optionsWith(log));
    link.setRecording(2, true);
    MqttSettings settings = settingsFor(broker.port(), "Shop Front");
    link.start(settings, { { 1, "Gate" }, { 2, "Till" } });
    // The trigger config of camera 2 is the last in the list and serves as the sign that the
    // announcement is done.
    ASSERT_TRUE(waitFor([&] { return !watcher.on(configTopicsOf(node, 2).back()).empty(); }, 10s)) << log.text();

    std::set<std::string> expected;
    for (int camera : { 1, 2 })
        for (const std::string& topic : configTopicsOf(node, camera))
            expected.insert(topic);
    std::map<std::string, std::string> onBroker = retainedUnder(broker.port(), "homeassistant/#");
    std::set<std::string> present;
    for (const auto& [topic, payload] : onBroker) {
        EXPECT_FALSE(payload.empty()) << topic;
        present.insert(topic);
        // Each config's device carries the site name.
        EXPECT_EQ(json(payload)["device"].toObject()["name"].toString().toStdString(), "Shop Front");
    }
    EXPECT_EQ(present, expected);

    // Camera 2 is switched off: Home Assistant forgets its entities, its states are cleared.
    link.setCameras({ { 1, "Gate" } });
    // Removing a camera publishes an empty retained payload to each of its configs, which last()
    // reports as ""; under MQTT an empty retained message deletes the retained one.
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& topic : configTopicsOf(node, 2))
            if (watcher.last(topic) != "")
                return false;
        return true;
    }));
    EXPECT_TRUE(waitFor([&] { return watcher.last("vantry/shop-front/cam2/recording").empty(); }));
    // A newcomer confirms the broker no longer holds camera 2's configs or recording state, while
    // camera 1's stay.
    onBroker = retainedUnder(broker.port(), "#");
    for (const std::string& topic : configTopicsOf(node, 2))
        EXPECT_EQ(onBroker.count(topic), 0u) << topic;
    EXPECT_EQ(onBroker.count("vantry/shop-front/cam2/recording"), 0u);
    for (const std::string& topic : configTopicsOf(node, 1))
        EXPECT_EQ(onBroker.count(topic), 1u) << topic;

    // A camera that comes back is announced again, with its state.
    link.setCameras({ { 1, "Gate" }, { 2, "Till" } });
    // Index 0 is camera 2's motion config; its return, and the recording state kept at ON, show
    // the camera is announced anew.
    EXPECT_TRUE(waitFor([&] { return !watcher.last(configTopicsOf(node, 2)[0]).empty(); }));
    EXPECT_TRUE(waitFor([&] { return watcher.last("vantry/shop-front/cam2/recording") == "ON"; }));

    // MQTT switched off: every config goes, and the station says "offline" before it leaves.
    settings.enabled = false;
    // Switching off through reconfigure removes every config and publishes "offline" before
    // disconnecting.
    link.reconfigure(settings);
    ASSERT_TRUE(waitFor([&] { return watcher.last("vantry/shop-front/availability") == "offline"; })) << log.text();
    onBroker = retainedUnder(broker.port(), "homeassistant/#");
    EXPECT_TRUE(onBroker.empty()) << onBroker.begin()->first;
    EXPECT_EQ(log.count("switched off"), 1) << log.text();
    EXPECT_TRUE(waitFor([&] { return link.status().state == MqttLinkState::Off; }));

    // Nothing is queued while switched off; switched on again it announces itself anew.
    link.publishEvent(eventOf(1, 1));
    // The event published just before, while switched off, is dropped rather than queued, as the
    // last check of this test shows.
    settings.enabled = true;
    link.reconfigure(settings);
    ASSERT_TRUE(waitFor([&] { return connected(link); }, 10s)) << log.text();
    // Ten configs: five for each of the two cameras.
    EXPECT_TRUE(waitFor([&] { return retainedUnder(broker.port(), "homeassistant/#").size() == 10; }));
    EXPECT_TRUE(watcher.on("vantry/shop-front/cam1/event").empty());
}

TEST(MqttLink, NewTopicRootRemovesTheConfigsUnderTheOldName)
{
    TempFolder folder;
    TestBroker broker(folder, {});
    ASSERT_TRUE(broker.running());
    LogLines log;
    MqttLink link(optionsWith(log));
    MqttSettings settings = settingsFor(broker.port(), "Shop Front");
    link.start(settings, { { 1, "Gate" } });
    // Five configs for the one camera under the default node.
    ASSERT_TRUE(waitFor([&] { return retainedUnder(broker.port(), "homeassistant/#").size() == 5; }, 10s)) << log.text();

    // An explicit topic replaces the root derived from the site name.
    settings.topic = "site/shop";
    link.reconfigure(settings);
    ASSERT_TRUE(waitFor(
        [&] {
            const auto found = retainedUnder(broker.port(), "#");
            return found.count("site/shop/availability") && found.at("site/shop/availability") == "online";
        },
        10s))
        << log.text();
    const std::map<std::string, std::string> onBroker = retainedUnder(broker.port(), "#");
    // The old root is left with a retained "offline", and its configs are gone.
    EXPECT_EQ(onBroker.at("vantry/shop-front/availability"), "offline");
    for (const std::string& topic : configTopicsOf("vantry_shop-front", 1))
        EXPECT_EQ(onBroker.count(topic), 0u) << topic;
    for (const std::string& topic : configTopicsOf("site_shop", 1)) {
        ASSERT_EQ(onBroker.count(topic), 1u) << topic;
        // The new configs point Home Assistant at the new root's availability.
        EXPECT_EQ(json(onBroker.at(topic))["availability_topic"].toString().toStdString(), "site/shop/availability");
    }
}

// Commands reach the sink only after the subscription stands; a command left retained on the
// broker is delivered at once when it does, and the link says it ignored it.
void waitForSubscription(const LogLines& log, int links = 1)
{
    // Each link logs one "left retained" line when it ignores the retained command waiting on the
    // broker, which is taken as the sign its subscription stands; every test that calls this
    // leaves such a command first.
    ASSERT_TRUE(waitFor([&] { return log.count("left retained") >= links; }, 10s)) << log.text();
}

TEST(MqttLink, CommandsOverAnAuthenticatedConnectionReachTheStation)
{
    TempFolder folder;
    TestBroker broker(folder, {});
    ASSERT_TRUE(broker.running());
    const std::string T = "vantry/shop";
    // Somebody left a command retained: it must not switch anything at every reconnection.
    ASSERT_EQ(publishWithTool(broker.port(), T + "/cam1/detection/set", "ON", true), 0);

    LogLines log;
    RecordingSink sink;
    MqttLink link(optionsWith(log, &sink));
    // Four cameras, so cam3 and cam4 exist while cam9 does not.
    link.start(settingsFor(broker.port(), "Shop"), { { 1, "Gate" }, { 2, "Till" }, { 3, "Yard" }, { 4, "Door" } });
    waitForSubscription(log);

    // Of the seven messages, four become commands: "maybe" is not ON or OFF and is refused,
    // lowercase "off" is read as OFF, cam9 has no camera, "x" is not a preset number, and "2"
    // becomes preset 2 on camera 4.
    const struct {
        const char* leaf;
        const char* payload;
    } sent[] = {
        { "cam1/recording/set", "ON" }, { "cam1/recording/set", "maybe" }, { "cam2/detection/set", "off" },
        { "cam9/trigger", "PRESS" },    { "cam3/trigger", "PRESS" },       { "cam1/ptz/set", "x" },
        { "cam4/ptz/set", "2" },
    };
    for (const auto& message : sent)
        ASSERT_EQ(publishWithTool(broker.port(), T + "/" + message.leaf, message.payload), 0);
    // After the four expected commands, 300 ms more let any wrongly taken command show up.
    ASSERT_TRUE(waitFor([&] { return sink.taken().size() >= 4; })) << log.text();
    test::pumpEvents(300ms);
    EXPECT_EQ(sink.taken(),
              (std::vector<MqttCommand> { { CommandKind::SetRecording, 1, true, 0 },
                                          { CommandKind::SetDetection, 2, false, 0 },
                                          { CommandKind::Trigger, 3, false, 0 },
                                          { CommandKind::GoToPreset, 4, false, 2 } }));
    EXPECT_EQ(log.count("left retained on vantry/shop/cam1/detection/set was ignored"), 1) << log.text();
    EXPECT_EQ(log.count("cam1/recording/set was refused: the payload is not ON or OFF"), 1) << log.text();
    EXPECT_EQ(log.count("cam9/trigger was refused: no such camera"), 1) << log.text();
    EXPECT_EQ(log.count("cam1/ptz/set was refused: the payload is not a preset number"), 1) << log.text();
}

TEST(MqttLink, AnonymousConnectionTakesCommandsOnlyWhenAllowed)
{
    for (const bool allowed : { false, true }) {
        SCOPED_TRACE(allowed ? "anonymous commands allowed" : "anonymous commands refused");
        TempFolder folder;
        TestBroker broker(folder, { .anonymous = true });
        ASSERT_TRUE(broker.running());
        const std::string T = "vantry/shop";
        ASSERT_EQ(publishWithTool(broker.port(), T + "/cam2/trigger", "stale", true, "", ""), 0);
        LogLines log;
        RecordingSink sink;
        MqttLink link(optionsWith(log, &sink));
        MqttSettings settings = settingsFor(broker.port(), "Shop");
        // No user name or password: the connection is anonymous.
        settings.user.clear();
        settings.password.clear();
        settings.allowAnonymousCommands = allowed;
        link.start(settings, { { 1, "Gate" }, { 2, "Till" } });
        waitForSubscription(log);
        // The refusal is logged at connection only when anonymous commands are not allowed.
        EXPECT_EQ(log.count("commands from the broker are refused: the connection has no password"), allowed ? 0 : 1)
            << log.text();

        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(publishWithTool(broker.port(), T + "/cam1/trigger", "PRESS", false, "", ""), 0);
        if (allowed) {
            EXPECT_TRUE(waitFor([&] { return sink.taken().size() == 3; })) << log.text();
        } else {
            // The refusal of the three triggers is awaited through its single log line before
            // checking that the sink stayed empty.
            ASSERT_TRUE(waitFor([&] { return log.count("has no password (fAllowAnonymousCommands is 0)") == 1; })) << log.text();
            test::pumpEvents(500ms);
            EXPECT_TRUE(sink.taken().empty());
            // Three refusals, one line: a sender that keeps trying cannot fill the log.
            EXPECT_EQ(log.count("was refused: the connection to the broker has no password"), 1) << log.text();
        }
    }
}

TEST(MqttLink, WrongPasswordIsLoggedOnceAndNoCommandIsTaken)
{
    TempFolder folder;
    TestBroker broker(folder, {});
    ASSERT_TRUE(broker.running());
    LogLines log;
    RecordingSink sink;
    MqttLinkOptions options = optionsWith(log, &sink);
    // A short first pause, so several failed attempts fit in the 20 s wait.
    options.firstRetry = 200ms;
    MqttLink link(options);
    MqttSettings settings = settingsFor(broker.port(), "Shop");
    settings.password = "not the password";
    link.start(settings, { { 1, "Gate" } });
    // After four or more refused attempts the log still holds only the first refusal.
    ASSERT_TRUE(waitFor([&] { return link.status().failedAttempts >= 4; }, 20s)) << log.text();

    ASSERT_EQ(log.all().size(), 1u) << log.text();
    EXPECT_EQ(log.count("MQTT: the broker at 127.0.0.1:" + std::to_string(broker.port()) + " refused the user name or password"),
              1)
        << log.text();
    EXPECT_EQ(link.status().state, MqttLinkState::Waiting);
    EXPECT_NE(link.status().problem.find("refused the user name or password"), std::string::npos);

    ASSERT_EQ(publishWithTool(broker.port(), "vantry/shop/cam1/trigger", "PRESS"), 0);
    ASSERT_EQ(publishWithTool(broker.port(), "vantry/shop/cam1/recording/set", "OFF"), 0);
    // Commands published while the link is not connected never reach the sink.
    test::pumpEvents(1s);
    EXPECT_TRUE(sink.taken().empty());

    // The right password is taken at the next attempt, without waiting for the long pause.
    settings.password = test::mqtt::kPassword;
    link.reconfigure(settings);
    EXPECT_TRUE(waitFor([&] { return connected(link); }, 10s)) << log.text();
}

TEST(MqttLink, SettingsThatCannotWorkWaitForNewOnes)
{
    TempFolder folder;
    TestBroker broker(folder, {});
    ASSERT_TRUE(broker.running());
    LogLines log;
    MqttLinkOptions options = optionsWith(log);
    // Even with a 50 ms first pause, no second attempt is made below.
    options.firstRetry = 50ms;
    MqttLink link(options);
    MqttSettings settings = settingsFor(broker.port(), "Shop");
    // The '+' wildcard makes the topic invalid.
    settings.topic = "shop/+/cams";
    link.start(settings, { { 1, "Gate" } });
    ASSERT_TRUE(waitFor([&] { return link.status().failedAttempts == 1; })) << log.text();
    test::pumpEvents(500ms);
    // A single failed attempt over 500 ms, although the first pause is 50 ms: settings that cannot
    // work are not retried until reconfigure.
    EXPECT_EQ(link.status().failedAttempts, 1) << "no attempts while the settings stay as they are";
    ASSERT_EQ(log.all().size(), 1u) << log.text();
    EXPECT_EQ(log.count("MQTT: not connecting until the settings change: The MQTT topic is not correct!"), 1);

    settings.topic = "shop/cams";
    link.reconfigure(settings);
    EXPECT_TRUE(waitFor([&] { return connected(link); }, 10s)) << log.text();
}

TEST(MqttLink, BrokerDownAtStartIsLoggedOnceAndTheEventsFollowInOrder)
{
    TempFolder folder;
    // With persistence the broker keeps the listener's session over its restart, so messages for
    // it are not lost.
    TestBroker broker(folder, { .persistence = true });
    ASSERT_TRUE(broker.running());
    const std::string T = "vantry/shop";
    // A subscriber whose session the broker keeps over its restart.
    Listener listener(broker.port(), { T + "/#" }, true, "outage-listener-1");
    ASSERT_TRUE(waitFor([&] { return listener.ready(); }));
    // The broker is down before the link starts, so the first attempt already fails.
    broker.stop();

    LogLines log;
    MqttLink link(optionsWith(log));
    link.start(settingsFor(broker.port(), "Shop"), { { 1, "Gate" } });
    for (int marker = 1; marker <= 3; ++marker)
        link.publishEvent(eventOf(1, marker));
    // Two or more failed attempts, yet the log holds one line and all three events stay queued.
    ASSERT_TRUE(waitFor([&] { return link.status().failedAttempts >= 2; }, 10s)) << log.text();
    EXPECT_EQ(log.all().size(), 1u) << log.text();
    EXPECT_EQ(log.count("cannot reach the broker at 127.0.0.1:" + std::to_string(broker.port())), 1) << log.text();
    EXPECT_EQ(link.status().queued, 3u);

    // Once the broker is back, the queued events must reach the listener in the order they were
    // published.
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(waitFor([&] { return eventMarkers(listener, T + "/cam1/event").size() >= 3; }, 30s)) << log.text();
    EXPECT_EQ(eventMarkers(listener, T + "/cam1/event"), (std::vector<int> { 1, 2, 3 }));
    EXPECT_EQ(log.count("connected again to the broker"), 1) << log.text();
    // Two lines in all: the first failure and the reconnection.
    EXPECT_EQ(log.all().size(), 2u) << log.text();
}

TEST(MqttLink, BrokerAwayFor30SecondsLosesNoEventAndStatesAreCurrent)
{
    TempFolder folder;
    TestBroker broker(folder, { .persistence = true });
    ASSERT_TRUE(broker.running());
    const std::string T = "vantry/shop";
    Listener listener(broker.port(), { T + "/#" }, true, "outage-listener-2");
    ASSERT_TRUE(waitFor([&] { return listener.ready(); }));

    LogLines log;
    MqttLink link(optionsWith(log));
    link.setRecording(1, true);
    link.setDetection(1, true);
    link.start(settingsFor(broker.port(), "Shop"), { { 1, "Gate" } });
    ASSERT_TRUE(waitFor([&] { return listener.last(T + "/cam1/recording") == "ON"; }, 10s)) << log.text();

    // The broker goes away after the link has connected and published its states.
    broker.stop();
    const auto outageStart = std::chrono::steady_clock::now();
    // Five rounds, each 5 s apart, so the outage spans about 25 s before the 30 s mark.
    for (int marker = 1; marker <= 5; ++marker) {
        link.setMotion(1, true);
        link.setRecording(1, marker % 2 == 0); // switched by hand during the outage
        link.setMotion(1, false);
        link.publishEvent(eventOf(1, marker));
        test::pumpEvents(5s);
    }
    link.setDetection(1, false);
    std::this_thread::sleep_until(outageStart + 30s);
    // Each round queues motion ON, motion OFF and one event: 3 × 5 = 15 at least.
    EXPECT_GE(link.status().queued, 15u);
    ASSERT_TRUE(broker.start());

    // The link's pause has grown to 16 or 32 s by now.
    ASSERT_TRUE(waitFor([&] { return eventMarkers(listener, T + "/cam1/event").size() >= 5; }, 75s)) << log.text();
    // Events arrive in publishing order once the link reconnects.
    EXPECT_EQ(eventMarkers(listener, T + "/cam1/event"), (std::vector<int> { 1, 2, 3, 4, 5 }));
    std::vector<std::string> motion;
    for (const Received& message : listener.on(T + "/cam1/motion"))
        motion.push_back(message.payload);
    // Every motion change of the outage is delivered, two per round.
    EXPECT_EQ(motion, (std::vector<std::string> { "ON", "OFF", "ON", "OFF", "ON", "OFF", "ON", "OFF", "ON", "OFF" }));

    const std::map<std::string, std::string> onBroker = retainedUnder(broker.port(), T + "/#");
    // The last round has marker 5, and 5 % 2 is not 0, so recording ends OFF.
    EXPECT_EQ(onBroker.at(T + "/cam1/recording"), "OFF") << "the state after the outage, not before it";
    // Set after the loop, during the outage; the retained value reflects it.
    EXPECT_EQ(onBroker.at(T + "/cam1/detection"), "OFF");
    EXPECT_EQ(onBroker.at(T + "/availability"), "online");

    // One line for the outage, one for the return: not one per attempt.
    EXPECT_EQ(log.count("lost the connection to the broker"), 1) << log.text();
    // Retries after the loss are not logged as unreachable.
    EXPECT_EQ(log.count("cannot reach"), 0) << log.text();
    EXPECT_EQ(log.count("connected again to the broker"), 1) << log.text();
    // Three lines: the first connection, the loss and the return.
    EXPECT_EQ(log.all().size(), 3u) << log.text();
}

TEST(MqttLink, BrokerCertificateThatDoesNotVerifyIsLoggedOnce)
{
    TempFolder folder;
    const TestCertificates certificates(folder);
    ASSERT_TRUE(certificates.made);
    // The broker offers a TLS port with its own certificates.
    TestBroker broker(folder, { .tls = &certificates });
    ASSERT_TRUE(broker.running());
    LogLines log;
    MqttLinkOptions options = optionsWith(log);
    options.firstRetry = 200ms;
    MqttLink link(options);
    MqttSettings settings = settingsFor(broker.tlsPort(), "Shop");
    settings.tls = true;
    // A CA that did not sign the broker's certificate, so verification fails at every attempt.
    settings.caFile = certificates.otherCaFile;
    link.start(settings, { { 1, "Gate" } });
    ASSERT_TRUE(waitFor([&] { return link.status().failedAttempts >= 3; }, 20s)) << log.text();
    ASSERT_EQ(log.all().size(), 1u) << log.text();
    EXPECT_EQ(log.count("the TLS connection to the broker at 127.0.0.1:" + std::to_string(broker.tlsPort()) + " failed"), 1)
        << log.text();
    EXPECT_EQ(log.count("certificate verify failed"), 1) << log.text();

    settings.caFile = certificates.caFile;
    link.reconfigure(settings);
    ASSERT_TRUE(waitFor([&] { return connected(link); }, 10s)) << log.text();
    // With the right CA the link connects and says it uses TLS.
    EXPECT_EQ(log.count("over TLS as user"), 1) << log.text();
}

TEST(MqttLink, TwoStationsOnOneBrokerKeepToTheirOwnTopics)
{
    TempFolder folder;
    TestBroker broker(folder, {});
    ASSERT_TRUE(broker.running());
    // A subscriber to every topic, to check that no message strays outside the two stations.
    Listener everything(broker.port(), { "#" });
    ASSERT_TRUE(waitFor([&] { return everything.ready(); }));
    // A retained detection command on each root gives each link a "left retained" line to wait
    // for.
    for (const char* root : { "vantry/shop-front", "vantry/back-yard" })
        ASSERT_EQ(publishWithTool(broker.port(), std::string(root) + "/cam1/detection/set", "OFF", true), 0);

    LogLines logA;
    LogLines logB;
    RecordingSink sinkA;
    RecordingSink sinkB;
    MqttLink shop(optionsWith(logA, &sinkA));
    MqttLink yard(optionsWith(logB, &sinkB));
    // Opposite recording states tell the two stations apart in the retained states below.
    shop.setRecording(1, true);
    yard.setRecording(1, false);
    shop.start(settingsFor(broker.port(), "Shop Front"), { { 1, "Gate" } });
    yard.start(settingsFor(broker.port(), "Back Yard"), { { 1, "Gate" } });
    waitForSubscription(logA);
    waitForSubscription(logB);
    shop.publishEvent(eventOf(1, 1));
    yard.publishEvent(eventOf(1, 2));
    // The trigger goes to the shop's root only; the yard's sink must stay empty.
    ASSERT_EQ(publishWithTool(broker.port(), "vantry/shop-front/cam1/trigger", "PRESS"), 0);
    ASSERT_TRUE(waitFor([&] { return sinkA.taken().size() == 1 && everything.on("vantry/back-yard/cam1/event").size() == 1; }));
    test::pumpEvents(300ms);
    EXPECT_TRUE(sinkB.taken().empty()) << "the other station's command";
    EXPECT_EQ(everything.last("vantry/shop-front/cam1/recording"), "ON");
    EXPECT_EQ(everything.last("vantry/back-yard/cam1/recording"), "OFF");
    EXPECT_EQ(eventMarkers(everything, "vantry/shop-front/cam1/event"), (std::vector<int> { 1 }));
    EXPECT_EQ(eventMarkers(everything, "vantry/back-yard/cam1/event"), (std::vector<int> { 2 }));

    // Every message belongs to one station, and a station's configs name only its own topics.
    std::set<std::string> uniqueIds;
    for (const Received& message : everything.received()) {
        const std::string& topic = message.topic;
        const bool shopTopic = topic.rfind("vantry/shop-front/", 0) == 0;
        const bool yardTopic = topic.rfind("vantry/back-yard/", 0) == 0;
        const bool config = topic.rfind("homeassistant/", 0) == 0;
        EXPECT_TRUE(shopTopic || yardTopic || config) << topic;
        // Only config payloads are inspected; empty ones are removals and carry no JSON.
        if (!config || message.payload.empty())
            continue;
        const bool shopConfig = topic.find("/vantry_shop-front/") != std::string::npos;
        EXPECT_TRUE(shopConfig || topic.find("/vantry_back-yard/") != std::string::npos) << topic;
        const QJsonObject object = json(message.payload);
        const std::string ownRoot = shopConfig ? "vantry/shop-front/" : "vantry/back-yard/";
        // Each topic key present in a config must start with its own station's root.
        for (const char* key : { "state_topic", "command_topic", "topic", "availability_topic" }) {
            if (object.contains(key)) {
                EXPECT_EQ(object[key].toString().toStdString().rfind(ownRoot, 0), 0u) << topic << " " << key;
            }
        }
        uniqueIds.insert(object["unique_id"].toString().toStdString());
    }
    // Ten distinct ids, two stations with five configs each; a shared id would collapse in the set
    // and show as fewer.
    EXPECT_EQ(uniqueIds.size(), 10u);
}

TEST(MqttLink, LastWillSaysOfflineWhenTheProgramIsKilled)
{
    TempFolder folder;
    TestBroker broker(folder, {});
    ASSERT_TRUE(broker.running());
    const std::string availability = "vantry/kill-me/availability";
    Listener listener(broker.port(), { availability });
    ASSERT_TRUE(waitFor([&] { return listener.ready(); }));
    // The probe's site "Kill Me" gives the root "vantry/kill-me".
    test::ChildProcess probe({ test::builtProgram("mqtt_link_probe"), std::to_string(broker.port()), test::mqtt::kUser,
                               test::mqtt::kPassword, "Kill Me" });
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(waitFor([&] { return listener.last(availability) == "online"; }, 10s));
    // SIGKILL gives the probe no chance to say "offline" itself; only the broker's last will can.
    probe.signal(SIGKILL);
    // A process killed by a signal is expected to report 128 plus the signal number.
    EXPECT_EQ(probe.wait(5s), 128 + SIGKILL);
    EXPECT_TRUE(waitFor([&] { return listener.last(availability) == "offline"; }, 10s));
    EXPECT_EQ(retainedUnder(broker.port(), availability).at(availability), "offline") << "the will is retained";
}

} // namespace
} // namespace vantry::station::mqtt
