/*
 * Checks StationHub, which turns platform messages and menu or broker commands into calls on a
 * view, a recorder, a record index, frame links and event listeners, and keeps the station
 * settings and logs. Each test writes a settings text into a private folder, builds a hub on demo
 * capture devices with recording fakes attached, then drives it through dispatch, post or command.
 * It then checks what the fakes heard, the entries in Log.Dat and what was written back to
 * vantry.ini. The global steps vector records call order across the view and the listener fakes
 * and is cleared before every test. Every test needs start (or its own hub) before deliver or
 * command, because both use hub_.
 */
#include "hub_test_support.h"
#include "address_watch_fakes.h"

#include "common/camera_word.h"
#include "common/jpeg_encoder.h"
#include "common/link_packet.h"
#include "common/log_texts.h"
#include "platform/endpoint.h"
#include "platform/ini_profile.h"
#include "platform/listen_socket.h"
#include "station/core/network/address_watch.h"
#include "station/core/capture/demo_devices.h"
#include "station/core/hub/station_hub.h"
#include "station/core/serving/web_server_control.h"
#include "test_support/hub_partner_fakes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <tuple>

namespace vantry::station {
namespace {

using test::application;
using test::countEntries;
using test::waitFor;
namespace msg = common::msg;

// Sender handle for messages that must look as if another program sent them. Player and server
// messages from it are handled, while station messages from it are refused, as
// StationMessagesFromOtherProgramsAreRefused shows.
constexpr platform::WindowHandle kPeer = 4242; // some other program's endpoint

// Forwards device lists and source creation to the demo capture functions, so settings naming
// demo:camera:N resolve to devices without hardware.
class DemoProvider final : public DeviceProvider {
public:
    std::vector<CaptureDevice> devices(DeviceKind kind) const override { return demoDevices(kind); }
    GstElement* createSource(const CaptureDevice& device) override { return createDemoSource(device); }
};

// What the hub asked of the view and the services, in order.
std::vector<std::string> steps;

// Keeps every view call so tests can compare plain numbers. Enum values are stored as ints, and
// raiseWindow also appends "raise" to steps so its order against "program" and "notify" can be
// checked.
struct RecordingView final : StationView {
    std::vector<std::tuple<int, int, int>> indicators; // camera, kind, state
    std::vector<int> messages;
    std::vector<int> countdowns;
    // Counts raiseWindow calls; an event with notification switched on raises the window once.
    int raised = 0;
    // Stays -1 until the hub calls selectCamera; after start the tests expect 0.
    int selected = -1;
    void setIndicator(int camera, IndicatorKind kind, IndicatorState state) override
    {
        indicators.emplace_back(camera, static_cast<int>(kind), static_cast<int>(state));
    }
    // Only the text id is kept, and it is compared against text_id constants.
    void showMessage(int id, std::string_view) override { messages.push_back(id); }
    void showCountdown(int seconds) override { countdowns.push_back(seconds); }
    void selectCamera(int camera) override { selected = camera; }
    void raiseWindow() override
    {
        ++raised;
        steps.push_back("raise");
    }
};

// Logs every recording switch as camera, type and on. Starts can be made to fail through
// startSucceeds, and currentRecordFile names a file that changes whenever an event ends.
struct FakeRecorder final : RecordingControl {
    bool startSucceeds = true;
    std::vector<std::tuple<int, int, bool>> calls; // camera, type, on
    std::vector<int> eventBegins, eventEnds;
    bool setRecording(int camera, RecordingType type, RecordingSwitch action, RecordingLog) override
    {
        const bool on = action == RecordingSwitch::Start;
        calls.emplace_back(camera, static_cast<int>(type), on);
        // Any stop reports success; a start reports startSucceeds, which tests set to false to see
        // the hub clear recordingEnabled.
        return !on || startSucceeds;
    }
    void scheduledStart(int) override {}
    void scheduledStop(int) override {}
    void eventBegin(int camera, uint32_t) override { eventBegins.push_back(camera); }
    void eventEnd(int camera, uint32_t) override
    {
        eventEnds.push_back(camera);
        ++fileNumber; // as in event recording: the event's file is finished and the next one opens
    }
    void timeChanged() override { ++timeChanges; }
    // Builds "file-<camera>-<fileNumber>". For example, camera 2 with fileNumber 1 gives
    // "file-2-1", which lets event tests see which file the hub read before and after eventEnd.
    std::string currentRecordFile(int camera) const override
    {
        return "file-" + std::to_string(camera) + "-" + std::to_string(fileNumber);
    }
    int timeChanges = 0;
    // Starts at 1 and goes up by one on each eventEnd.
    int fileNumber = 1;
};

// Counts index saves and keeps deletions by kind letter. saveIndexes returns anyWritten, so a test
// can choose the answer the hub must pass back to the player.
struct FakeIndex final : RecordIndexControl {
    bool anyWritten = true;
    int saves = 0;
    std::vector<std::tuple<char, int, uint32_t>> removals; // 'r'ecord, 'd'ay, 'a'll
    bool saveIndexes() override
    {
        ++saves;
        return anyWritten;
    }
    void reloadIndexes() override {}
    int32_t playerIndexEvent(PlayerIndexEvent event, int camera, uint32_t time) override
    {
        switch (event) {
        case PlayerIndexEvent::SaveRequested:
            // A player's save request goes through saveIndexes, so it adds to saves, and its 1 or
            // 0 is what PlayerIndexSaveGoesToTheIndexesOwner expects dispatch to return.
            return saveIndexes() ? 1 : 0;
        case PlayerIndexEvent::RecordDeleted:
            removals.emplace_back('r', camera, time);
            break;
        case PlayerIndexEvent::DayDeleted:
            removals.emplace_back('d', camera, time);
            break;
        case PlayerIndexEvent::AllDeleted:
            // The time is dropped for AllDeleted: the entry always holds 0, so the checks expect 0
            // only for kind 'a'.
            removals.emplace_back('a', camera, 0);
            break;
        }
        // All deletions answer 1, whatever the camera.
        return 1;
    }
};

// Flattens each server request into a tuple of camera, kind, PTZ operation and server, and keeps
// eventState calls in order; frame formats and serving changes are ignored.
struct FakeLinks final : FrameLinkControl {
    std::vector<std::tuple<int, ServerRequest::Kind, uint16_t, uint32_t>> serverRequests; // camera, kind, PTZ, server
    // Pairs of camera and inEvent, one per eventState call: true at an event's begin and false at
    // its end.
    std::vector<std::pair<int, bool>> events;
    void serverRequest(int camera, const ServerRequest& request) override
    {
        serverRequests.emplace_back(camera, request.kind, request.ptzOperation, request.server);
    }
    void frameFormat(int, const FrameFormat&) override {}
    void eventState(int camera, bool inEvent) override { events.emplace_back(camera, inEvent); }
    void servingChanged(bool) override {}
};

// Event listener fake. The program and notification calls append to steps, switch changes are kept
// as tuples, and event begin and finish are rendered as strings that include the record file.
struct FakeServices final : StationEventListener {
    std::vector<std::pair<int, EventKind>> notified;
    std::vector<int> ended;
    void eventProgram(int, const common::ChannelSettings&) override { steps.push_back("program"); }
    void eventNotification(int camera, EventKind kind, const common::ChannelSettings&) override
    {
        notified.emplace_back(camera, kind);
        steps.push_back("notify");
    }
    void eventEnded(int camera) override { ended.push_back(camera); }
    // What a broker would be told.
    std::vector<std::tuple<int, bool, bool>> switches; // camera, recording, detection
    // Strings such as "began 2 manual 100 file-2-1" and "finished 2 107 file-2-2", in call order.
    std::vector<std::string> eventSteps;
    void cameraSwitchesChanged(int camera, bool recording, bool detection) override
    {
        switches.emplace_back(camera, recording, detection);
    }
    void eventBegan(int camera, EventKind kind, uint32_t time, const std::string& file) override
    {
        // Any kind other than Manual is written as " motion ".
        eventSteps.push_back("began " + std::to_string(camera) + (kind == EventKind::Manual ? " manual " : " motion ")
                             + std::to_string(time) + " " + file);
    }
    void eventFinished(int camera, uint32_t time, const std::string& file) override
    {
        eventSteps.push_back("finished " + std::to_string(camera) + " " + std::to_string(time) + " " + file);
    }
};

// Each test gets fresh private folders and fresh fakes; the hub itself is built only by start,
// which lets a test pick the settings text first.
class StationHubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        // steps is a namespace-level global, so without this clear one test's call order would run
        // into the next one's.
        steps.clear();
    }
    // Destroys the hub first while the fakes it was given by pointer still exist.
    void TearDown() override { hub_.reset(); }

    // Starts a hub on the given settings text, with every partner attached.
    void start(const std::string& ini, bool loggedInAtStart = true)
    {
        // The settings text must be on disk before the hub is built, because openSettingsAndLogs
        // reads it from the folder.
        folders_.write("vantry.ini", ini);
        hub_ = std::make_unique<StationHub>(HubFolders { folders_.data(), "/nonexistent" }, provider_);
        // Partners are attached before openSettingsAndLogs and buildChannels, so start-up work
        // already reaches the fakes: the first switch report for every camera and any recording a
        // saved state starts.
        hub_->setView(&view_);
        hub_->setRecording(&recorder_);
        hub_->setRecordIndex(&index_);
        hub_->setFrameLinks(&links_);
        hub_->addEventListener(&services_);
        // Each step answers 1 on success. An ASSERT here returns only from start, so a failing
        // test still runs its remaining lines but is already marked failed.
        ASSERT_EQ(hub_->openSettingsAndLogs(), 1);
        ASSERT_EQ(hub_->buildChannels(loggedInAtStart), 1);
        // Lets work queued while the channels were built run before the test's own steps.
        drain();
    }
    // Handles pending Qt events for up to 50 ms, enough for queued posts to reach dispatch.
    void drain() { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); }

    // Builds a platform message and hands it straight to dispatch, returning the handler's answer.
    // lParam is cast to int32_t keeping its bits, so words such as 0xFFFF0000 arrive unchanged;
    // without a sender the message counts as the station's own.
    int32_t deliver(uint32_t number, uint32_t wParam, uint32_t lParam, platform::WindowHandle sender = platform::kNoWindow)
    {
        platform::Message message;
        message.msg = number;
        message.wParam = wParam;
        message.lParam = static_cast<int32_t>(lParam);
        message.sender = sender;
        return hub_->dispatch(message);
    }
    // Reads back the entries the hub wrote to Log.Dat in the private folder.
    std::vector<test::RawLogEntry> log() const { return test::readLogFile(folders_.file("Log.Dat")); }

    test::PrivateFolders folders_;
    DemoProvider provider_;
    RecordingView view_;
    FakeRecorder recorder_;
    FakeIndex index_;
    FakeLinks links_;
    FakeServices services_;
    std::unique_ptr<StationHub> hub_;
};

// Guards the route tables: a message number or command id listed twice would make only one handler
// reachable, and a route without a handler would have nothing to call.
TEST_F(StationHubTest, EachMessageAndCommandHasOneRoute)
{
    std::set<uint32_t> messages;
    for (const MessageRoute& route : StationHub::messageRoutes()) {
        // insert returns false in second when the number is already in the set, marking a
        // duplicate.
        EXPECT_TRUE(messages.insert(route.number).second) << route.number;
        EXPECT_NE(route.handler, nullptr) << route.name;
    }
    std::set<uint32_t> commands;
    for (const CommandRoute& route : StationHub::commandRoutes())
        EXPECT_TRUE(commands.insert(route.id).second) << route.id;
}

// Indicator messages take their camera from the high half of lParam. A camera made with
// makeCameraWord is used exactly, a zero high half means the selected camera, and a word naming no
// camera changes no light.
TEST_F(StationHubTest, CameraWordNamesTheCameraOrTheSelectedOne)
{
    start("");
    // Start-up selects the first camera, so the view already shows index 0.
    EXPECT_EQ(view_.selected, 0) << "start-up selects camera 1";
    // Selecting camera 2 makes the rows that mean the selected camera distinguishable from cameras
    // 0 and 1.
    deliver(msg::kSelectCamera, 0, common::makeCameraWord(2));
    ASSERT_EQ(hub_->selectedCamera(), 2);

    struct Case {
        uint32_t number;
        uint32_t wParam;
        uint32_t lParam;
        std::tuple<int, int, int> light; // camera, kind, state; camera -1 = ignored
    };
    // Detection messages set kind 2. Motion gives state 2, blink gives state 3 with wParam 1 and
    // state 2 with wParam 0, and idle on a camera without detection gives state 0. kSetIndicator
    // takes the kind from wParam and the state from the low half, so makeCameraWord(1, 5) with
    // wParam 3 lights camera 1 kind 3 state 5.
    const Case cases[] = {
        { msg::kDetectionMotion, 100, common::makeCameraWord(1), { 1, 2, 2 } },
        { msg::kDetectionMotion, 100, 0x00000000u, { 2, 2, 2 } }, // high half 0: selected
        { msg::kDetectionBlink, 1, common::makeCameraWord(3), { 3, 2, 3 } },
        { msg::kDetectionBlink, 0, common::makeCameraWord(3), { 3, 2, 2 } },
        { msg::kDetectionIdle, 100, common::makeCameraWord(0), { 0, 2, 0 } }, // nothing detects here: off
        { msg::kSetIndicator, 3, common::makeCameraWord(1, 5), { 1, 3, 5 } },
        { msg::kSetIndicator, 3, 0x00000001u, { 2, 3, 1 } },                     // selected, state 1
        { msg::kDetectionMotion, 100, common::makeCameraWord(4), { -1, 0, 0 } }, // camera index 4
        { msg::kDetectionMotion, 100, 0xFFFF0000u, { -1, 0, 0 } },
    };
    // The indicators are cleared before each case so the check sees only that case's calls; a
    // negative expected camera means none at all.
    for (const Case& c : cases) {
        view_.indicators.clear();
        deliver(c.number, c.wParam, c.lParam);
        if (std::get<0>(c.light) < 0) {
            EXPECT_TRUE(view_.indicators.empty()) << c.number << " " << std::hex << c.lParam;
        } else {
            EXPECT_EQ(view_.indicators, (std::vector { c.light })) << c.number << " " << std::hex << c.lParam;
        }
    }
}

// Unlike indicator messages, player deletion messages never fall back to the selected camera. A
// zero high half, index 4 or 0xFFFF is refused outright.
TEST_F(StationHubTest, PlayerIndexMessagesNameTheirCameraExactly)
{
    start("");
    // Selecting camera 1 first would make any fallback show up as a removal for camera 1.
    deliver(msg::kSelectCamera, 0, common::makeCameraWord(1));
    struct Case {
        uint32_t number;
        uint32_t lParam;
        bool handled;
        char kind;
        int camera;
    };
    const Case cases[] = {
        { msg::kPlayerDeletedRecord, common::makeCameraWord(2), true, 'r', 2 },
        { msg::kPlayerDeletedDay, common::makeCameraWord(3), true, 'd', 3 },
        { msg::kPlayerDeletedAll, common::makeCameraWord(0), true, 'a', 0 },
        { msg::kPlayerDeletedRecord, common::makeCameraWord(4), false, 0, 0 }, // index 4
        { msg::kPlayerDeletedDay, common::makeCameraWord(4), false, 0, 0 },
        { msg::kPlayerDeletedAll, common::makeCameraWord(4), false, 0, 0 },
        { msg::kPlayerDeletedRecord, 0x00000000u, false, 0, 0 }, // no camera at all
        { msg::kPlayerDeletedAll, 0xFFFF0000u, false, 0, 0 },
    };
    for (const Case& c : cases) {
        index_.removals.clear();
        // wParam carries the record time, and the sender is another program, as the player is.
        deliver(c.number, 1700000000u, c.lParam, kPeer);
        if (c.handled) {
            ASSERT_EQ(index_.removals.size(), 1u) << c.number;
            EXPECT_EQ(std::get<0>(index_.removals[0]), c.kind);
            EXPECT_EQ(std::get<1>(index_.removals[0]), c.camera);
            // Only record and day deletions keep the time; FakeIndex stores 0 for all.
            EXPECT_EQ(std::get<2>(index_.removals[0]), c.kind == 'a' ? 0u : 1700000000u);
        } else {
            EXPECT_TRUE(index_.removals.empty()) << c.number << " " << std::hex << c.lParam;
        }
    }
}

// Server messages carry the camera in wParam. Index 4 is dropped, a PTZ command carries its
// operation too, and a registration in lParam goes to every link.
TEST_F(StationHubTest, ServerMessagesReachTheirLinkAndIndexFourIsIgnored)
{
    start("");
    deliver(msg::kServerWantsCamera, common::makeServerWord(2), 0, kPeer);
    // A raw word with camera index 4, built without the helper.
    deliver(msg::kServerWantsCamera, 0x40000, 0, kPeer); // camera index 4
    deliver(msg::kServerPtzCommand, common::makeServerWord(1, 7), 0, kPeer);
    deliver(msg::kServerRegisters, 0, 99, kPeer);
    using Kind = ServerRequest::Kind;
    // Six requests: one WantsCamera for camera 2, one PTZ 7 for camera 1, and one Registers with
    // server 99 for each of the four cameras, in that order.
    ASSERT_EQ(links_.serverRequests.size(), 6u);
    EXPECT_EQ(links_.serverRequests[0], std::make_tuple(2, Kind::WantsCamera, uint16_t(0), 0u));
    EXPECT_EQ(links_.serverRequests[1], std::make_tuple(1, Kind::PtzCommand, uint16_t(7), 0u));
    for (int camera = 0; camera < 4; ++camera)
        EXPECT_EQ(links_.serverRequests[2 + camera], std::make_tuple(camera, Kind::Registers, uint16_t(0), 99u))
            << "32801 goes to all four links";
}

// Station-only messages are answered 0 when another program sends them: an event begin causes no
// log entry and no recording, and an exit command leaves the hub open.
TEST_F(StationHubTest, StationMessagesFromOtherProgramsAreRefused)
{
    start("[Log]\nfCountInMotionEvents=1\n");
    EXPECT_EQ(deliver(msg::kEventBegins, 100, common::makeCameraWord(0), kPeer), 0);
    EXPECT_EQ(deliver(kMsgCommand, cmd::kExit, 0, kPeer), 0);
    EXPECT_FALSE(hub_->isClosed());
    EXPECT_EQ(countEntries(log(), std::string(common::logtext::kMotionEvent), 0), 0);
    EXPECT_TRUE(recorder_.eventBegins.empty());

    // With the endpoint in place, only its own local posts count as the station's; a program
    // without an endpoint (sender 0) is a stranger too.
    auto endpoint = platform::Endpoint::create("VYWatch", "", [this](const platform::Message& m) { return hub_->dispatch(m); });
    ASSERT_NE(endpoint, nullptr);
    hub_->attachEndpoint(endpoint.get());
    // Once an endpoint is attached, a message without a sender is refused too.
    EXPECT_EQ(deliver(msg::kEventBegins, 100, common::makeCameraWord(0), platform::kNoWindow), 0);
    // post goes through the endpoint, so the message arrives later; waitFor polls until the
    // recorder has seen the begin for camera 0.
    EXPECT_TRUE(hub_->post(msg::kEventBegins, 100, static_cast<int32_t>(common::makeCameraWord(0))));
    EXPECT_TRUE(waitFor([&] { return recorder_.eventBegins == std::vector { 0 }; }));
    // Detached before the endpoint goes out of scope at the end of the test.
    hub_->attachEndpoint(nullptr);
}

TEST_F(StationHubTest, SuspendIsRefusedAndAClockChangeReachesTheRecorder)
{
    start("");
    // A query to suspend is answered with the deny value, so the station stays awake while it
    // records.
    EXPECT_EQ(deliver(kMsgPowerBroadcast, kPowerQuerySuspend, 0), kPowerQueryDeny);
    // Other power broadcasts, such as 7 here, are answered 1.
    EXPECT_EQ(deliver(kMsgPowerBroadcast, 7, 0), 1) << "other power events pass on";
    // A clock change must reach the recorder's timeChanged exactly once.
    deliver(kMsgTimeChange, 0, 0);
    EXPECT_EQ(recorder_.timeChanges, 1);
}

// With event counting on, a motion event on camera 0 is logged as a motion event for that camera.
// A manual event on camera 1 is logged only as manual, and all event entries have type 1.
// Notification is on for camera 1 only, through the ch02 sections, which count from 1.
TEST_F(StationHubTest, EventDispatchLogsByTypeAndNotifiesOnlyWhenAsked)
{
    start("[Log]\nfCountInMotionEvents=1\n[State_ch02]\nfEnableEventNotification=1\n"
          "[Notification_ch02]\nfShowVantoWatch=1\n");
    deliver(msg::kEventBegins, 100, common::makeCameraWord(0));    // motion, no notification
    deliver(msg::kEventBegins, 100, common::makeCameraWord(1, 1)); // manual, notification
    // Only camera 1's event ends, so camera 0's event stays open and appears only in the begin
    // lists.
    deliver(msg::kEventEnds, 105, common::makeCameraWord(1));

    const auto entries = log();
    EXPECT_EQ(countEntries(entries, std::string(common::logtext::kMotionEvent), 0), 1);
    EXPECT_EQ(countEntries(entries, std::string(common::logtext::kManualEvent), 1), 1);
    EXPECT_EQ(countEntries(entries, std::string(common::logtext::kMotionEvent), 1), 0);
    for (const auto& entry : entries) {
        if (entry.text == common::logtext::kMotionEvent || entry.text == common::logtext::kManualEvent) {
            EXPECT_EQ(entry.type, 1) << "events are Event entries";
        }
    }

    EXPECT_EQ(services_.notified, (std::vector<std::pair<int, EventKind>> { { 1, EventKind::Manual } }));
    EXPECT_EQ(view_.raised, 1);
    // eventProgram must run before raiseWindow, and eventNotification after both.
    EXPECT_EQ(steps, (std::vector<std::string> { "program", "raise", "notify" })) << "the program starts before the window rises";
    EXPECT_EQ(recorder_.eventBegins, (std::vector { 0, 1 }));
    EXPECT_EQ(recorder_.eventEnds, (std::vector { 1 }));
    EXPECT_EQ(services_.ended, (std::vector { 1 }));
    // Each begin tells the camera's link true and the end tells it false, in the order delivered.
    EXPECT_EQ(links_.events, (std::vector<std::pair<int, bool>> { { 0, true }, { 1, true }, { 1, false } }));
}

// Without fCountInMotionEvents nothing is logged, but the recorder's event handling does not
// depend on logging.
TEST_F(StationHubTest, EventsAreNotLoggedUnlessCounted)
{
    start("");
    deliver(msg::kEventBegins, 100, common::makeCameraWord(0));
    EXPECT_EQ(countEntries(log(), std::string(common::logtext::kMotionEvent), 0), 0);
    EXPECT_EQ(recorder_.eventBegins, (std::vector { 0 })) << "recording still follows the event";
}

// postOperationLog can be called from any thread. The text travels to the hub's own thread and is
// written under camera 3 once the message is handled, so the check polls.
TEST_F(StationHubTest, OperationLogTextsTravelByTicketFromAnyThread)
{
    start("");
    std::thread worker([this] { hub_->postOperationLog(common::makeCameraWord(3), "From a worker."); });
    worker.join();
    ASSERT_TRUE(waitFor([&] { return countEntries(log(), "From a worker.", 3) == 1; }));
    // A forged or repeated ticket writes nothing.
    EXPECT_EQ(deliver(msg::kAddOperationLog, 1, common::makeCameraWord(0)), 0);
    EXPECT_EQ(deliver(msg::kAddOperationLog, 0xDEADBEEF, common::makeCameraWord(0)), 0);
}

// The indexes' owner answers the player (the recorder's tests show the answer); the hub hands
// the request on and reports what the owner made of it.
TEST_F(StationHubTest, PlayerIndexSaveGoesToTheIndexesOwner)
{
    start("");
    // Saves are counted from the value after start, so whatever start-up did is left out.
    const int savesBefore = index_.saves;
    index_.anyWritten = false;
    EXPECT_EQ(deliver(msg::kPlayerSaveIndex, 0, 0, kPeer), 0);
    index_.anyWritten = true;
    EXPECT_EQ(deliver(msg::kPlayerSaveIndex, 0, 0, kPeer), 1);
    EXPECT_EQ(index_.saves, savesBefore + 2);
    hub_->setRecordIndex(nullptr);
    // With the index detached the request still answers, with 0.
    EXPECT_EQ(deliver(msg::kPlayerSaveIndex, 0, 0, kPeer), 0) << "nothing saved without a recorder";
}

// Connection reports come as copy-data. Only the connection-report type is handled and logged,
// with the address filled into the log text; any other type, such as 2, answers 0 and writes
// nothing.
TEST_F(StationHubTest, ConnectionReportsAreLoggedOnlyFromPeersWithTheRightKind)
{
    start("[Log]\nfCountInRemoteConnections=1\n");
    platform::Message report;
    report.msg = platform::kMsgCopyData;
    report.sender = kPeer;
    report.copyDataType = msg::kCopyDataConnectionReport;
    report.copyData = common::buildConnectionReport("10.0.0.5:50123");
    EXPECT_EQ(hub_->dispatch(report), 1);
    report.copyDataType = 2;
    EXPECT_EQ(hub_->dispatch(report), 0);
    const std::string text = common::logtext::fill(common::logtext::kProgramConnection, "10.0.0.5:50123");
    // The wrong-type report added nothing, so the filled text appears exactly once.
    EXPECT_EQ(countEntries(log(), text, -1), 1);
}

// A camera with a device but detection off counts as not detecting. Pausing then only shows
// kNoCameraDetecting: no pause state and no countdown.
TEST_F(StationHubTest, PauseDetectionWithNoCameraDetectingSaysSoAndArmsNoTimer)
{
    start("[ZtCAP01]\nVideoDevice=demo:camera:1\n"); // a camera, but detection off
    hub_->command(cmd::kPauseDetection);
    EXPECT_EQ(view_.messages, (std::vector { text_id::kNoCameraDetecting }));
    EXPECT_FALSE(hub_->isDetectionPaused());
    EXPECT_TRUE(view_.countdowns.empty());
}

// Pausing stops detection on detecting cameras without touching the stored setting. Detection
// comes back by itself when the configured length runs out, and the 3-second wait must cover
// m_nPauseDetectionLength=400.
TEST_F(StationHubTest, PauseDetectionStopsDetectingCamerasForItsLength)
{
    start("[Preference]\nm_nPauseDetectionLength=400\n[ZtCAP01]\nVideoDevice=demo:camera:1\n"
          "[State_ch01]\nfEnableMotionDetection=1\n");
    ASSERT_TRUE(hub_->isDetectionActive(0));
    hub_->command(cmd::kPauseDetection);
    EXPECT_TRUE(hub_->isDetectionPaused());
    EXPECT_FALSE(hub_->isDetectionActive(0));
    EXPECT_EQ(hub_->settings().channels[0].motionDetectionEnabled, 1) << "the setting stays";
    EXPECT_TRUE(view_.messages.empty());
    EXPECT_TRUE(waitFor([&] { return hub_->isDetectionActive(0); }, std::chrono::seconds(3)));
    EXPECT_FALSE(hub_->isDetectionPaused());
}

// Switching detection off in the middle of motion ends the motion; that report comes after
// the light went off and must not light it again as if the camera were still watched.
TEST_F(StationHubTest, MotionEndingAfterDetectionStoppedLeavesTheLightOff)
{
    start("[ZtCAP01]\nVideoDevice=demo:camera:1\n[State_ch01]\nfEnableMotionDetection=1\n");
    ASSERT_TRUE(hub_->isDetectionActive(0));
    view_.indicators.clear();
    deliver(msg::kDetectionIdle, 100, common::makeCameraWord(0));
    EXPECT_EQ(view_.indicators, (std::vector { std::tuple { 0, 2, 1 } })) << "idle while detecting";

    // kApplyMotionDetection toggles the camera's detection, here from on to off.
    hub_->command(cmd::kApplyMotionDetection, common::makeCameraWord(0));
    ASSERT_FALSE(hub_->isDetectionActive(0));
    view_.indicators.clear();
    deliver(msg::kDetectionIdle, 100, common::makeCameraWord(0));
    EXPECT_EQ(view_.indicators, (std::vector { std::tuple { 0, 2, 0 } }));
}

// With recording on and nRecordingType=1, switching detection off is refused with
// kEventRecordingKeepsDetection, and both the setting and the active detector stay on.
TEST_F(StationHubTest, DetectionCannotBeSwitchedOffUnderEventRecording)
{
    start("[ZtCAP01]\nVideoDevice=demo:camera:1\n[State_ch01]\nfEnableMotionDetection=1\nfEnableRecording=1\n"
          "[Preference_ch01]\nnRecordingType=1\n");
    hub_->command(cmd::kApplyMotionDetection, common::makeCameraWord(0));
    EXPECT_EQ(view_.messages, (std::vector { text_id::kEventRecordingKeepsDetection }));
    EXPECT_EQ(hub_->settings().channels[0].motionDetectionEnabled, 1);
    EXPECT_TRUE(hub_->isDetectionActive(0));

    // Round-the-clock recording does not hold detection.
    hub_->changeSettings([&](common::StationSettings& s) { s.channels[0].recordingType = 0; });
    hub_->command(cmd::kApplyMotionDetection, common::makeCameraWord(0));
    EXPECT_EQ(hub_->settings().channels[0].motionDetectionEnabled, 0);
    EXPECT_FALSE(hub_->isDetectionActive(0));
}

// With fHasMask=1 and no login at start, guarded commands ask the login gate. A refusal does
// nothing, an acceptance logs in until kLogout, and unguarded commands never ask.
TEST_F(StationHubTest, LoginGateGuardsMarkedCommandsOnceUntilLogout)
{
    start("[Preference]\nfHasMask=1\n[ZtCAP01]\nVideoDevice=demo:camera:1\n", /*loggedInAtStart=*/false);
    ASSERT_FALSE(hub_->isLoggedIn());
    int asked = 0;
    bool accept = false;
    // The gate calls this function for each question; asked counts the questions and accept
    // decides the answer.
    vantry::test::AnsweringLoginGate gate([&] {
        ++asked;
        return accept;
    });
    hub_->setLoginGate(&gate);
    // Recorder calls made during start are kept as a baseline, so only the command's own calls are
    // compared.
    const size_t startCalls = recorder_.calls.size();

    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(recorder_.calls.size(), startCalls) << "a refused login does nothing";
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 0);

    accept = true;
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_EQ(asked, 2);
    // The accepted question lets the toggle run: recording goes from 0 to 1.
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 1);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_EQ(asked, 2) << "logged in: no second question";
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 0);

    hub_->command(cmd::kLogout);
    EXPECT_FALSE(hub_->isLoggedIn());
    // Logging out writes one kLogout entry.
    EXPECT_EQ(countEntries(log(), std::string(common::logtext::kLogout), -1), 1);
    hub_->command(cmd::kDisplayLiveVideo); // not guarded
    EXPECT_EQ(asked, 2);
    // kRecord with low half 1 is guarded too, so after logout it asks again.
    hub_->command(cmd::kRecord, common::makeCameraWord(0, 1));
    EXPECT_EQ(asked, 3);

    // "vantry --send record off|on 1" comes from the station's own user: no question, no login.
    hub_->command(cmd::kLogout);
    ASSERT_FALSE(hub_->isLoggedIn());
    accept = false;
    // Headless Record takes on or off from the low half and replies Off or On. From another
    // program it passes without the gate and without logging anyone in.
    const auto send = [this](uint16_t on) {
        return deliver(kMsgHeadlessCommand, static_cast<uint32_t>(HeadlessCommand::Record), common::makeCameraWord(0, on), kPeer);
    };
    EXPECT_EQ(send(0), static_cast<int32_t>(HeadlessRecordReply::Off));
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 0);
    EXPECT_EQ(send(1), static_cast<int32_t>(HeadlessRecordReply::On));
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 1);
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(hub_->isLoggedIn());
    // The gate lives on the test's stack, so the hub is detached from it before the test returns.
    hub_->setLoginGate(nullptr);
}

// Home automation shows the switches as they are: every change reaches the listeners once,
// whichever way it came, and nothing is told when nothing changed.
TEST_F(StationHubTest, SwitchChangesReachTheListenersOnceFromEverySource)
{
    start("[ZtCAP01]\nVideoDevice=demo:camera:1\n[State_ch02]\nfEnableMotionDetection=1\n");
    using Told = std::vector<std::tuple<int, bool, bool>>;
    // At start every camera is reported once; camera index 1 has detection from the ch02 section.
    EXPECT_EQ(services_.switches, (Told { { 0, false, false }, { 1, false, true }, { 2, false, false }, { 3, false, false } }))
        << "each camera once at the start";
    services_.switches.clear();

    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0)); // the menu
    // The menu already switched recording on, so this send changes nothing and is not reported.
    deliver(kMsgHeadlessCommand, static_cast<uint32_t>(HeadlessCommand::Record), common::makeCameraWord(0, 1), kPeer);
    hub_->post(kMsgCommand, cmd::kApplyMotionDetection, static_cast<int32_t>(common::makeCameraWord(0))); // the web
    // The post is queued; draining here keeps its report ahead of the next step's.
    drain();
    hub_->setStoredDetection(1, false); // the recorder's schedule
    // Live video is not one of the reported switches, so this adds nothing.
    hub_->command(cmd::kDisplayLiveVideo, common::makeCameraWord(0));
    EXPECT_EQ(services_.switches, (Told { { 0, true, false }, { 0, true, true }, { 1, false, false } }))
        << "the send of a recording already on and a command that switches nothing are not told";
}

// A broker's command is authenticated by the broker: no password dialog pops up on the
// station's screen, also not from inside a handler that asks itself.
TEST_F(StationHubTest, BrokerCommandsPassTheLoginGateWithoutAsking)
{
    start("[Preference]\nfHasMask=1\n[ZtCAP01]\nVideoDevice=demo:camera:1\n", /*loggedInAtStart=*/false);
    int asked = 0;
    vantry::test::AnsweringLoginGate gate([&] {
        ++asked;
        return false;
    });
    hub_->setLoginGate(&gate);
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0), CommandOrigin::Broker);
    hub_->command(cmd::kApplyMotionDetection, common::makeCameraWord(0), CommandOrigin::Broker);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 1);
    EXPECT_EQ(hub_->settings().channels[0].motionDetectionEnabled, 1);
    EXPECT_FALSE(hub_->isLoggedIn()) << "a broker's command logs nobody in";
    hub_->command(cmd::kApplyMotionDetection, common::makeCameraWord(0));
    EXPECT_EQ(asked, 1) << "the station's own menu still asks";
    hub_->setLoginGate(nullptr);
}

// The file of an event's end is the one the recorder writes before the event ends: event
// recording opens the next file at once.
TEST_F(StationHubTest, EventListenersHearEveryEventWithItsRecordFiles)
{
    start("");
    deliver(msg::kEventBegins, 100, common::makeCameraWord(2, 1));
    recorder_.fileNumber = 2;
    deliver(msg::kEventEnds, 107, common::makeCameraWord(2));
    EXPECT_EQ(services_.eventSteps, (std::vector<std::string> { "began 2 manual 100 file-2-1", "finished 2 107 file-2-2" }));
    EXPECT_EQ(recorder_.eventEnds, (std::vector { 2 }));
}

// A start the recorder refuses leaves recordingEnabled at 0. The call recorded is camera 0, type
// 0, on.
TEST_F(StationHubTest, FailedRecordingStartClearsTheFlagButAMissingRecorderKeepsIt)
{
    start("[ZtCAP01]\nVideoDevice=demo:camera:1\n");
    recorder_.startSucceeds = false;
    hub_->command(cmd::kRecord, common::makeCameraWord(0, 1));
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 0);
    EXPECT_EQ(recorder_.calls.back(), std::make_tuple(0, 0, true));

    // Without a recorder nothing can record, and the stored choice must survive the run.
    hub_->setRecording(nullptr);
    // Without a recorder the toggle leaves the stored 1 in place instead of turning it off.
    hub_->changeSettings([&](common::StationSettings& s) { s.channels[0].recordingEnabled = 1; });
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 1);
}

// An indicator message naming an unknown kind or state answers 0 and lights nothing. A recording
// type the recorder does not know is never started.
TEST_F(StationHubTest, NumbersThatNameNoLightOrRecordingTypeAreRefused)
{
    start("[ZtCAP01]\nVideoDevice=demo:camera:1\n[Preference_ch01]\nnRecordingType=7\n");
    view_.indicators.clear();
    const struct {
        uint32_t kind;
        uint16_t state;
        int32_t result;
    } lights[] = { { 3, 5, 1 }, { 4, 1, 0 }, { 0, 6, 0 }, { 0xFFFFFFFFu, 1, 0 } };
    for (const auto& light : lights)
        EXPECT_EQ(deliver(msg::kSetIndicator, light.kind, common::makeCameraWord(1, light.state)), light.result)
            << light.kind << "/" << light.state;
    EXPECT_EQ(view_.indicators, (std::vector<std::tuple<int, int, int>> { { 1, 3, 5 } }));

    // A type the recorder does not know is never started, and the flag does not claim it was.
    hub_->command(cmd::kRecord, common::makeCameraWord(0, 1));
    // nRecordingType=7 from the settings text keeps kRecord from reaching setRecording at all.
    EXPECT_TRUE(recorder_.calls.empty());
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 0);
}

// With event recording, toggling recording on switches detection on too, and toggling it off
// switches detection off. A start that fails clears the recording flag and detection stays off.
TEST_F(StationHubTest, EventRecordingToggleCarriesDetectionWithIt)
{
    start("[ZtCAP01]\nVideoDevice=demo:camera:1\n[Preference_ch01]\nnRecordingType=1\n");
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 1);
    EXPECT_EQ(hub_->settings().channels[0].motionDetectionEnabled, 1);
    EXPECT_TRUE(hub_->isDetectionActive(0));

    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_EQ(hub_->settings().channels[0].motionDetectionEnabled, 0);
    EXPECT_FALSE(hub_->isDetectionActive(0));

    recorder_.startSucceeds = false;
    hub_->command(cmd::kVideoRecording, common::makeCameraWord(0));
    EXPECT_EQ(hub_->settings().channels[0].recordingEnabled, 0) << "a failed start clears the flag";
    EXPECT_FALSE(hub_->isDetectionActive(0)) << "and detection follows it";
}

// At start a saved recording and detection state is acted on only for cameras with a device.
// Camera index 2 has none, so nothing starts there, but its stored flag stays 1.
TEST_F(StationHubTest, SavedStateAtStartStartsRecordingAndDetectionOnlyWithADevice)
{
    start("[ZtCAP02]\nVideoDevice=demo:camera:2\n"
          "[State_ch02]\nfEnableRecording=1\nfEnableMotionDetection=1\n"
          "[State_ch03]\nfEnableRecording=1\nfEnableMotionDetection=1\n"); // camera 3 has no device
    EXPECT_EQ(recorder_.calls, (std::vector { std::make_tuple(1, 0, true) }));
    EXPECT_TRUE(hub_->isDetectionActive(1));
    EXPECT_FALSE(hub_->isDetectionActive(2));
    EXPECT_EQ(hub_->settings().channels[2].recordingEnabled, 1) << "kept for when the camera returns";
}

TEST_F(StationHubTest, ClosingLogsStopsAndSavesTheSettings)
{
    start("[ZtCAP01]\nVideoDevice=demo:camera:1\n");
    // Live video defaults to 1 here, so this toggle makes it 0 in memory only, to be saved by
    // close.
    hub_->command(cmd::kDisplayLiveVideo, common::makeCameraWord(0)); // 1 -> 0, kept in memory
    // close logs the stop, writes the settings and stops all further handling: the later delivery
    // answers 0.
    hub_->close();
    EXPECT_TRUE(hub_->isClosed());
    const auto entries = log();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(countEntries(entries, std::string(common::logtext::kStationStarts), -1), 1);
    EXPECT_EQ(countEntries(entries, std::string(common::logtext::kStationStops), -1), 1);
    const std::string ini = folders_.read("vantry.ini");
    // The endpoint name the hub was built with is written into the settings.
    EXPECT_NE(ini.find("MainWndClassName04=VYWatch"), std::string::npos);
    EXPECT_NE(ini.find("fDisplayLiveVideo=0"), std::string::npos);
    EXPECT_NE(ini.find("VideoDevice=demo:camera:1"), std::string::npos);
    EXPECT_EQ(deliver(msg::kEventBegins, 1, common::makeCameraWord(0)), 0) << "nothing is handled after closing";
}

// close writes every camera's detector section, including changes made only in memory and cameras
// without a device.
TEST_F(StationHubTest, ClosingWritesEveryCamerasDetectorSection)
{
    start("[ZtCAP02]\nVideoDevice=demo:camera:2\n[Motion02]\nnGridSize=40\nfDisplayGrid=1\n");
    // The mask editor changes the detector in memory; nothing else writes it before closing.
    hub_->channel(1)->motion().detector().setEditorSettings(false, true, 16);
    hub_->close();
    platform::IniDocument ini;
    ASSERT_TRUE(ini.loadFile(folders_.file("vantry.ini")));
    EXPECT_EQ(ini.readInt("Motion02", "nGridSize", -1), 16);
    EXPECT_EQ(ini.readInt("Motion02", "fDisplayGrid", -1), 0);
    // The first camera has no device, yet its section is still written, with
    // byMotionValueThreshold 80.
    EXPECT_EQ(ini.readInt("Motion01", "byMotionValueThreshold", -1), 80) << "cameras without a device keep theirs too";
}

// The choices against false alarms and the tamper watch came after many stations were set up:
// a file without them keeps them off, so an upgraded station detects as before; a station set
// up from nothing gets them on, written at once.
TEST_F(StationHubTest, NewDetectionChoicesAreOnForANewStationAndOffForAnUpgradedOne)
{
    // Tuple order: ignoreLightChange, minObjectPercent, minEventFrames, tamper.
    const auto choicesOf = [](StationHub& hub, int camera) {
        const MotionOptions o = hub.channel(camera)->motion().options();
        return std::make_tuple(o.ignoreLightChange, o.minObjectPercent, o.minEventFrames, o.tamper);
    };
    {
        // No settings file exists yet in the fresh folders, so this hub is a new station.
        StationHub fresh(HubFolders { folders_.data(), "/nonexistent" }, provider_);
        ASSERT_EQ(fresh.openSettingsAndLogs(), 1);
        ASSERT_EQ(fresh.buildChannels(true), 1);
        EXPECT_TRUE(fresh.isNewStation());
        for (int camera = 0; camera < 4; ++camera)
            EXPECT_EQ(choicesOf(fresh, camera), std::make_tuple(true, 1, 2, true)) << camera;
        platform::IniDocument ini;
        ASSERT_TRUE(ini.loadFile(folders_.file("vantry.ini")));
        // Motion04 is the last camera's section; finding the new choices there right after
        // buildChannels shows they are written before close.
        EXPECT_EQ(ini.readInt("Motion04", "fIgnoreLightChange", -1), 1) << "written before anything can crash";
        EXPECT_EQ(ini.readInt("Motion04", "nMinObjectPercent", -1), 1);
        EXPECT_EQ(ini.readInt("Motion04", "nMinEventFrames", -1), 2);
        EXPECT_EQ(ini.readInt("Motion04", "fTamper", -1), 1);
        // Switched off by the user, it stays off at the next start.
        MotionOptions off = fresh.channel(0)->motion().options();
        off.tamper = false;
        // setOptions answers 1 once the new options are taken; camera 0's tamper off must survive
        // close and the next start.
        ASSERT_EQ(fresh.channel(0)->motion().setOptions(off), 1);
        fresh.close();
    }
    {
        StationHub again(HubFolders { folders_.data(), "/nonexistent" }, provider_);
        ASSERT_EQ(again.openSettingsAndLogs(), 1);
        ASSERT_EQ(again.buildChannels(true), 1);
        EXPECT_FALSE(again.isNewStation());
        // The second start reads the file the first one wrote: no longer new, camera 0 keeps
        // tamper off, camera 1 keeps it on.
        EXPECT_EQ(choicesOf(again, 0), std::make_tuple(true, 1, 2, false));
        EXPECT_EQ(choicesOf(again, 1), std::make_tuple(true, 1, 2, true));
    }

    // A file with other settings but none of the new keys counts as upgraded: every camera gets
    // false, 0, 1, false, and close writes those values back.
    start("[Preference]\nsSiteName=Shop\n[Motion01]\nuMotionVolumeThreshold=3\n");
    EXPECT_FALSE(hub_->isNewStation());
    for (int camera = 0; camera < 4; ++camera)
        EXPECT_EQ(choicesOf(*hub_, camera), std::make_tuple(false, 0, 1, false)) << camera;
    hub_->close();
    platform::IniDocument ini;
    ASSERT_TRUE(ini.loadFile(folders_.file("vantry.ini")));
    EXPECT_EQ(ini.readInt("Motion01", "fTamper", -1), 0) << "written as it was read";
    EXPECT_EQ(ini.readInt("Motion01", "uMotionVolumeThreshold", -1), 3);
}

// A light-change note for camera index 1 is logged as Camera 2. Index 7 names no camera and writes
// nothing, so the log holds only the start entry and that note.
TEST_F(StationHubTest, AnIgnoredLightChangeGoesIntoTheOperationLog)
{
    start("");
    hub_->onDetectionNote(1, DetectionNote::LightChangeIgnored);
    hub_->onDetectionNote(7, DetectionNote::LightChangeIgnored);
    EXPECT_EQ(countEntries(log(), "Camera 2: a light change was ignored.", 1), 1);
    EXPECT_EQ(log().size(), 2u) << "the start and the one note; a camera beyond four is none";
}

// A command's change must outlive a crash: it is in the file before the next message.
TEST_F(StationHubTest, SettingsACommandChangesAreWrittenAtOnce)
{
    start("[ZtCAP01]\nVideoDevice=demo:camera:1\n");
    struct Case {
        uint32_t command;
        const char* written;
    };
    // Live video goes from its default 1 to 0; the other three go from 0 to 1.
    const Case cases[] = {
        { cmd::kDisplayLiveVideo, "fDisplayLiveVideo=0" },
        { cmd::kApplyMotionDetection, "fEnableMotionDetection=1" },
        { cmd::kEventNotification, "fEnableEventNotification=1" },
        { cmd::kVideoRecording, "fEnableRecording=1" },
    };
    for (const Case& c : cases) {
        hub_->command(c.command, common::makeCameraWord(0));
        EXPECT_NE(folders_.read("vantry.ini").find(c.written), std::string::npos) << c.written;
    }
}

// gaterayEnabled decides whether the address watch keeps a router mapping. It stays off until
// enabled, switching it on starts the port once, and switching it off closes the port and sends
// kGaterayDeleteBoth last.
TEST_F(StationHubTest, RemoteViewingOptionsSwitchTheRouterMapping)
{
    start("[VideoServer]\nfEnable=1\nfEnablePWCheck=1\nsPW=pw\n");
    test::FakePort port;
    AddressWatch watch(*hub_, port, {});
    hub_->setAddressWatch(&watch);
    watch.start();
    EXPECT_EQ(port.starts, 0) << "off until the user ticks it";
    // The settings before the change are kept and passed on, so remoteViewingOptionsApplied can
    // compare old and new.
    const auto apply = [&](int on) {
        const common::StationSettings before = hub_->settings();
        hub_->changeSettings([on](common::StationSettings& s) { s.gaterayEnabled = on; });
        hub_->remoteViewingOptionsApplied(before);
    };
    apply(1);
    EXPECT_EQ(port.starts, 1);
    // The watch handles the utility's hello, answering 1, before the mapping is switched off.
    ASSERT_EQ(watch.utilityMessage(test::fromUtility(msg::kGaterayHello, test::FakePort::kUtility)), 1);
    apply(0);
    EXPECT_EQ(port.closes, 1);
    ASSERT_FALSE(port.sent.empty());
    EXPECT_EQ(port.sent.back().kind, msg::kGaterayDeleteBoth);
    hub_->setAddressWatch(nullptr);
}

// With no device stored, presetDevicesWhenNone fills all four cameras and answers 4. A second call
// finds devices and answers 0, and the demo devices are already written to vantry.ini.
TEST_F(StationHubTest, DemoPresetFillsCamerasOnlyWhenNoneHasADevice)
{
    folders_.write("vantry.ini", "");
    StationHub hub(HubFolders { folders_.data(), "/nonexistent" }, provider_);
    ASSERT_EQ(hub.openSettingsAndLogs(), 1);
    EXPECT_EQ(hub.presetDevicesWhenNone(demoDevices(DeviceKind::Video), demoDevices(DeviceKind::Audio)), 4);
    EXPECT_EQ(hub.presetDevicesWhenNone(demoDevices(DeviceKind::Video), {}), 0) << "cameras have devices now";
    const std::string ini = folders_.read("vantry.ini");
    EXPECT_NE(ini.find("VideoDevice=demo:camera:4"), std::string::npos);
    EXPECT_NE(ini.find("AudioDevice=demo:microphone:4"), std::string::npos);
}

// A camera whose device is unplugged keeps it: the demo fills the other cameras, the missing
// device is logged as it would be without the demo, and nothing saves a demo device over it
// (before, camera 3 got demo:camera:3 and /dev/video77 was gone from the settings).
TEST_F(StationHubTest, DemoPresetNeverReplacesAStoredDevice)
{
    {
        folders_.write("vantry.ini", "[ZtCAP03]\nVideoDevice=/dev/video77\nAudioDevice=hw:7\n");
        StationHub hub(HubFolders { folders_.data(), "/nonexistent" }, provider_);
        ASSERT_EQ(hub.openSettingsAndLogs(), 1);
        // Three: every camera but the third, which already names its own device.
        EXPECT_EQ(hub.presetDevicesWhenNone(demoDevices(DeviceKind::Video), demoDevices(DeviceKind::Audio)), 3);
        ASSERT_EQ(hub.buildChannels(false), 1);
        drain();
        EXPECT_FALSE(hub.channel(2)->hasVideoDevice());
        EXPECT_TRUE(hub.channel(3)->hasVideoDevice());
        EXPECT_NE(folders_.read("vantry.log").find("Camera 3: the video device /dev/video77 is not present"), std::string::npos)
            << folders_.read("vantry.log");
    }
    const std::string ini = folders_.read("vantry.ini");
    EXPECT_NE(ini.find("[ZtCAP03]\nVideoDevice=/dev/video77\nAudioDevice=hw:7\n"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("demo:camera:3"), std::string::npos);
    for (const char* demo : { "VideoDevice=demo:camera:1", "VideoDevice=demo:camera:2", "VideoDevice=demo:camera:4",
                              "AudioDevice=demo:microphone:4" })
        EXPECT_NE(ini.find(demo), std::string::npos) << demo;
}

// Browsers: the menu switches the web service; a picture request writes camera 2's picture
// from its frames and the placeholder for the cameras outside the mask.
TEST_F(StationHubTest, WebServingFromTheMenuAndPicturesOnRequest)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(holder);
    // With dwChannel=2 the checks below expect a real picture only in Cam02.jpg and the logo in
    // the other camera files.
    start("[WebServer]\nnTCPPort=" + std::to_string(port)
          + "\n[VideoServer]\ndwChannel=2\n[ZtCAP02]\nVideoDevice=demo:camera:2\n");
    // A 640 x 480 camera that is the same for every camera, made at the size the server asks
    // for: the file shows that size.
    const auto pictures = [](int, int width, int height, common::JpegEncoder& encoder, std::vector<uint8_t>& jpeg,
                             std::time_t& taken) {
        // Any width or height not above 0 falls back to 640 or 480. The grey fill and quality 80
        // give the same picture for every camera, at the size the server asked for.
        common::Picture picture = common::makePicture(width > 0 ? width : 640, height > 0 ? height : 480);
        std::fill(picture.pixels.begin(), picture.pixels.end(), 90);
        taken = 0;
        return encoder.encode(picture, 80, jpeg);
    };
    // Built with the hub and the picture source. startUp writes the Web folder with Index.html but
    // does not serve until the menu switches it on.
    WebServerControl web(*hub_, pictures);
    hub_->setWebServer(&web);
    web.startUp();
    EXPECT_FALSE(web.isServing());
    const std::string folder = folders_.file("Web");
    EXPECT_TRUE(std::filesystem::exists(folder + "/Index.html"));

    // kWebServerServing toggles webServerEnabled; here it binds the chosen port.
    hub_->command(cmd::kWebServerServing);
    EXPECT_EQ(hub_->settings().webServerEnabled, 1);
    EXPECT_TRUE(web.isServing());
    EXPECT_EQ(web.server().boundPort(), port);

    // Waits for camera index 1's device, so a picture can be made when the restart asks for one.
    ASSERT_TRUE(waitFor([&] { return hub_->channel(1)->hasVideoDevice(); }));
    deliver(msg::kRestartWebServer, 0, 0);
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(folder + "/Cam02.jpg"); }));
    const std::string logo = read(folder + "/logo.jpg");
    const std::string camera2 = read(folder + "/Cam02.jpg");
    EXPECT_TRUE(camera2 != logo);
    // Baseline JPEG frame header: height then width, big-endian.
    const size_t sof = camera2.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(camera2[sof + 5]) * 256 + static_cast<uint8_t>(camera2[sof + 6]), 240);
    EXPECT_EQ(static_cast<uint8_t>(camera2[sof + 7]) * 256 + static_cast<uint8_t>(camera2[sof + 8]), 320);
    // Cameras outside dwChannel get the logo's exact bytes.
    for (const char* other : { "/Cam01.jpg", "/Cam03.jpg", "/Cam04.jpg" })
        EXPECT_TRUE(read(folder + other) == logo) << other;

    // Toggling again switches serving off and stops the picture work.
    hub_->command(cmd::kWebServerServing);
    EXPECT_EQ(hub_->settings().webServerEnabled, 0);
    EXPECT_FALSE(web.isServing());
    EXPECT_FALSE(web.picturesRunning());

    // A port somebody else holds: the message, and the switch goes back off.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 5), 0);
    // The port is busy, so switching on must fail: the setting stays 0, nothing serves, and
    // kWebServerCannotStart is shown.
    EXPECT_FALSE(platform::isTcpPortFree(port));
    hub_->command(cmd::kWebServerServing);
    EXPECT_EQ(hub_->settings().webServerEnabled, 0);
    EXPECT_FALSE(web.isServing());
    EXPECT_EQ(view_.messages, std::vector<int> { text_id::kWebServerCannotStart });
    ::close(taken);
    // Closed while the web server is still attached, then detached before web goes out of scope.
    hub_->close();
    hub_->setWebServer(nullptr);
}

} // namespace
} // namespace vantry::station
