// The station's side of the MQTT link on a real hub and a real mosquitto: new settings take
// effect at once, an event names its record files as they stay on disk and the pictures its
// mail carries, in the order the events happened, and the events still running when the
// station stops are told before "offline".
#include "station/notify/mqtt_bridge.h"

#include "../station_hub/hub_test_support.h"
#include "mqtt_test_broker.h"
#include "station/core/capture/demo_devices.h"
#include "station/core/hub/station_hub.h"
#include "test_support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace vantry::station {
namespace {

using namespace std::chrono_literals;
using station::test::waitFor;
using vantry::test::mqtt::kPassword;
using vantry::test::mqtt::kUser;
using vantry::test::mqtt::Listener;
using vantry::test::mqtt::TestBroker;

class DemoProvider final : public DeviceProvider {
public:
    std::vector<CaptureDevice> devices(DeviceKind kind) const override { return demoDevices(kind); }
    GstElement* createSource(const CaptureDevice&) override { return nullptr; }
};

constexpr auto kMailWait = 3s;

QJsonObject jsonOf(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

QStringList filesOf(const std::string& json)
{
    QStringList files;
    for (const auto& file : QJsonDocument::fromJson(QByteArray::fromStdString(json)).object().value("record_files").toArray())
        files.push_back(file.toString());
    return files;
}

class MqttBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        station::test::application();
        broker_ = std::make_unique<TestBroker>(brokerFolder_, TestBroker::Options {});
        ASSERT_TRUE(broker_->running());
        folders_.write("vantry.ini",
                       "[Preference]\nsSiteName=Lab\n[MQTT]\nfEnable=1\nsHost=127.0.0.1\nnPort=" + std::to_string(broker_->port())
                           + "\nsUser=" + kUser + "\nsPassword=" + kPassword + "\n[ZtCAP01]\nVideoDevice=demo:camera:1\n");
        hub_ = std::make_unique<StationHub>(HubFolders { folders_.data(), "/nonexistent" }, provider_);
        ASSERT_EQ(hub_->openSettingsAndLogs(), 1);
        notify::MqttBridge::Options options;
        options.maxRetry = 1000ms;
        options.mailPictures = mailPictures_;
        options.mailWait = kMailWait;
        bridge_ = std::make_unique<notify::MqttBridge>(*hub_, options);
        hub_->addEventListener(bridge_.get());
    }
    void TearDown() override
    {
        // The hub tells its listeners that it closes; the bridge goes after that.
        if (hub_)
            hub_->close();
        bridge_.reset();
        hub_.reset();
    }
    bool eventually(const std::function<bool()>& condition) { return waitFor(condition, 20s); }

    vantry::test::PrivateFolders folders_;
    vantry::test::TempFolder brokerFolder_;
    std::unique_ptr<TestBroker> broker_;
    DemoProvider provider_;
    std::unique_ptr<StationHub> hub_;
    std::shared_ptr<notify::EventMailPictures> mailPictures_ = std::make_shared<notify::EventMailPictures>();
    std::unique_ptr<notify::MqttBridge> bridge_;
};

TEST_F(MqttBridgeTest, NewSettingsTakeEffectAtOnce)
{
    Listener sub(broker_->port(), { "vantry/#", "homeassistant/#" });
    ASSERT_TRUE(eventually([&] { return sub.last("vantry/lab/availability") == "online"; }));
    ASSERT_TRUE(eventually([&] { return sub.on("homeassistant/switch/vantry_lab/cam1_recording/config").size() == 1; }));

    // Switched off in the dialog: the broker hears "offline" and Home Assistant forgets the camera.
    hub_->changeSettings([](common::StationSettings& settings) { settings.mqttEnabled = 0; });
    hub_->settingsChanged();
    EXPECT_TRUE(eventually([&] { return sub.last("vantry/lab/availability") == "offline"; }));
    EXPECT_TRUE(eventually([&] { return sub.last("homeassistant/switch/vantry_lab/cam1_recording/config").empty(); }));

    // On again under a new site name: the default topic follows it.
    hub_->changeSettings([](common::StationSettings& settings) {
        settings.mqttEnabled = 1;
        settings.siteName = "Lab Two";
    });
    hub_->siteNameChanged();
    EXPECT_TRUE(eventually([&] { return sub.last("vantry/lab-two/availability") == "online"; }));
    EXPECT_EQ(sub.last("vantry/lab/availability"), "offline");
}

// Files are renamed when they are finished; an event waits for that, a file deleted as empty is
// left out, and two events waiting on one file are told in their order.
TEST_F(MqttBridgeTest, EventsNameTheirFilesAsTheyStayAndKeepTheirOrder)
{
    Listener sub(broker_->port(), { "vantry/lab/cam1/#" });
    ASSERT_TRUE(eventually([&] { return sub.ready() && bridge_->status().state == mqtt::MqttLinkState::Connected; }));

    // An event over a change of file, ending in a file still written.
    bridge_->eventBegan(0, EventKind::Motion, 1000, "/r/zt-a.avi");
    bridge_->recordFileFinished(0, "/r/zt-a.avi", "/r/zt-a-final.avi");
    bridge_->recordFileOpened(0, "/r/zt-b.avi");
    bridge_->eventFinished(0, 1010, "/r/zt-b.avi");
    ASSERT_TRUE(eventually([&] { return sub.last("vantry/lab/cam1/motion") == "OFF"; }));
    // A second event in the same open file, and one in a file that ends up deleted.
    bridge_->eventBegan(0, EventKind::Manual, 1020, "/r/zt-b.avi");
    bridge_->eventFinished(0, 1025, "/r/zt-b.avi");
    bridge_->recordFileOpened(0, "/r/zt-c.avi"); // no event open: not anybody's
    QCoreApplication::processEvents();
    EXPECT_TRUE(sub.on("vantry/lab/cam1/event").empty()) << "told only once the files are finished";

    bridge_->recordFileFinished(0, "/r/zt-b.avi", "/r/zt-b-final.avi");
    bridge_->eventBegan(0, EventKind::Motion, 1030, "/r/zt-c.avi");
    bridge_->eventFinished(0, 1031, "/r/zt-c.avi");
    bridge_->recordFileFinished(0, "/r/zt-c.avi", "");
    ASSERT_TRUE(eventually([&] { return sub.on("vantry/lab/cam1/event").size() == 3; }));
    const auto events = sub.on("vantry/lab/cam1/event");
    EXPECT_EQ(filesOf(events[0].payload), (QStringList { "/r/zt-a-final.avi", "/r/zt-b-final.avi" }));
    EXPECT_EQ(filesOf(events[1].payload), (QStringList { "/r/zt-b-final.avi" }));
    EXPECT_EQ(filesOf(events[2].payload), QStringList {});
    EXPECT_NE(events[1].payload.find("\"kind\":\"manual\""), std::string::npos) << events[1].payload;
}

// The mail's pictures are taken a second apart while the event runs: the event's report waits
// for them, a while at most, and never takes another event's mail.
TEST_F(MqttBridgeTest, AnEventTellsThePicturesItsMailCarries)
{
    Listener sub(broker_->port(), { "vantry/lab/cam1/event" });
    ASSERT_TRUE(eventually([&] { return sub.ready() && bridge_->status().state == mqtt::MqttLinkState::Connected; }));
    const auto mailed = [&](std::size_t index) {
        return jsonOf(sub.on("vantry/lab/cam1/event")[index].payload).value("pictures_mailed");
    };

    // Ended and its file finished while the third picture is still to come.
    const auto first = mailPictures_->mailQueued(0);
    bridge_->eventBegan(0, EventKind::Motion, 1000, "/r/a.avi");
    first->update(2, false);
    bridge_->eventFinished(0, 1003, "/r/a.avi");
    bridge_->recordFileFinished(0, "/r/a.avi", "/r/a-final.avi");
    vantry::test::pumpEvents(500ms);
    EXPECT_TRUE(sub.on("vantry/lab/cam1/event").empty()) << "waits for the mail's pictures";
    first->update(3, true);
    ASSERT_TRUE(eventually([&] { return sub.on("vantry/lab/cam1/event").size() == 1; }));
    EXPECT_EQ(mailed(0).toInt(), 3);

    // A trigger during the motion queues a second mail; neither passes to the next event,
    // which has no mail.
    mailPictures_->mailQueued(0)->update(1, true);
    bridge_->eventBegan(0, EventKind::Motion, 1010, "");
    mailPictures_->mailQueued(0)->update(5, true);
    bridge_->eventBegan(0, EventKind::Manual, 1011, "");
    bridge_->eventFinished(0, 1012, "");
    bridge_->eventBegan(0, EventKind::Motion, 1020, "");
    bridge_->eventFinished(0, 1021, "");
    ASSERT_TRUE(eventually([&] { return sub.on("vantry/lab/cam1/event").size() == 3; }));
    EXPECT_EQ(mailed(1).toInt(), 1);
    EXPECT_EQ(mailed(2).toInt(), 0);

    // A camera that stops giving pictures: told after the wait, with those the mail has.
    const auto stalled = mailPictures_->mailQueued(0);
    bridge_->eventBegan(0, EventKind::Motion, 1030, "");
    stalled->update(1, false);
    const auto ended = std::chrono::steady_clock::now();
    bridge_->eventFinished(0, 1031, "");
    ASSERT_TRUE(eventually([&] { return sub.on("vantry/lab/cam1/event").size() == 4; }));
    EXPECT_GE(std::chrono::steady_clock::now() - ended, kMailWait - 100ms);
    EXPECT_EQ(mailed(3).toInt(), 1);
}

// A clean stop ends the events still running, after the recorder has finished their files:
// their end and their report reach the broker before "offline", as does an ended event whose
// mail is still being made.
TEST_F(MqttBridgeTest, EventsRunningAtAStopAreToldBeforeOffline)
{
    Listener sub(broker_->port(), { "vantry/lab/#" });
    ASSERT_TRUE(eventually([&] { return sub.ready() && bridge_->status().state == mqtt::MqttLinkState::Connected; }));
    ASSERT_TRUE(eventually([&] { return sub.last("vantry/lab/availability") == "online"; }));

    mailPictures_->mailQueued(0)->update(1, false);
    bridge_->eventBegan(0, EventKind::Manual, 1000, "/r/a.avi");
    bridge_->eventFinished(0, 1002, "/r/a.avi");
    bridge_->recordFileFinished(0, "/r/a.avi", "/r/a-final.avi");
    bridge_->eventBegan(0, EventKind::Motion, 1005, "/r/b.avi");
    ASSERT_TRUE(eventually([&] { return sub.on("vantry/lab/cam1/motion").size() == 3; }));
    // The stop: the recorder finishes the open file, then the hub closes.
    bridge_->recordFileFinished(0, "/r/b.avi", "/r/b-final.avi");
    hub_->close();

    ASSERT_TRUE(eventually([&] { return sub.last("vantry/lab/availability") == "offline"; }));
    std::vector<std::string> tail;
    for (const auto& message : sub.received())
        if (message.topic == "vantry/lab/cam1/motion" || message.topic == "vantry/lab/cam1/event"
            || message.topic == "vantry/lab/availability")
            tail.push_back(message.topic.substr(std::string("vantry/lab/").size()) + "=" + message.payload.substr(0, 3));
    EXPECT_EQ(tail,
              (std::vector<std::string> { "availability=onl", "cam1/motion=ON", "cam1/motion=OFF", "cam1/motion=ON",
                                          "cam1/motion=OFF", "cam1/event={\"c", "cam1/event={\"c", "availability=off" }));
    const auto events = sub.on("vantry/lab/cam1/event");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(filesOf(events[0].payload), QStringList { "/r/a-final.avi" });
    EXPECT_EQ(jsonOf(events[0].payload).value("pictures_mailed").toInt(), 1) << "the pictures it has at the stop";
    EXPECT_EQ(filesOf(events[1].payload), QStringList { "/r/b-final.avi" });
    EXPECT_EQ(jsonOf(events[1].payload).value("kind").toString(), "motion");
    EXPECT_GE(jsonOf(events[1].payload).value("end").toString(), jsonOf(events[1].payload).value("start").toString());
}

} // namespace
} // namespace vantry::station
