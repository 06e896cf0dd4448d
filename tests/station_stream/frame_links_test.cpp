// The station's frame links with a real hub on demo cameras and a stream server played by
// the test: what the server is told, what the shared records hold when it is told, and the
// pictures written while it streams a camera.
#include "hub_test_support.h"
#include "server_test_support.h"

#include "common/frame_channel.h"
#include "common/link_packet.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "station/core/capture/demo_devices.h"
#include "station/core/serving/frame_links.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/hub/station_view.h"
#include "station/core/hub/station_hub.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace vantry::station {
namespace {

using test::waitFor;
namespace msg = common::msg;
using namespace std::chrono_literals;

// Hands the hub the demo cameras, so every channel gets its capture device and source without real
// hardware.
class DemoProvider final : public DeviceProvider {
public:
    std::vector<CaptureDevice> devices(DeviceKind kind) const override { return demoDevices(kind); }
    GstElement* createSource(const CaptureDevice& device) override { return createDemoSource(device); }
};

// The server's endpoint: every message with, for sent ones, the record as it was then.
struct Heard {
    // The message number as the hub sent or posted it to the server endpoint.
    uint32_t msg;
    uint32_t wParam;
    int32_t lParam;
    bool sent;
    // Filled only for sent messages: the frame channel's contents read at delivery time. Later
    // writes to the same channel do not change a record already heard.
    std::vector<uint8_t> record;
};

class FrameLinksTest : public ::testing::Test {
protected:
    // The ini file names the site, camera 1 and a serving setup: port 8181, a limit of 3, and a
    // ten-character password with the check on. Registration is expected to send all of these. The
    // frame links are attached to the hub before settings and channels are built.
    void SetUp() override
    {
        test::application();
        folders_.write("vantry.ini",
                       "[Preference]\nsSiteName=Warehouse\n[Preference_ch01]\nsCameraName=Gate\n"
                       "[VideoServer]\nfEnable=1\nnTCPPort=8181\nnConnectionLimit=3\nfEnablePWCheck=1\nsPW=0123456789\n"
                       "");
        // The second folder does not exist.
        hub_ = std::make_unique<StationHub>(HubFolders { folders_.data(), "/nonexistent" }, provider_);
        links_ = std::make_unique<FrameLinks>(*hub_);
        hub_->setFrameLinks(links_.get());
        // Both setup steps report success as 1. Anything else stops the test before the endpoint
        // exists.
        ASSERT_EQ(hub_->openSettingsAndLogs(), 1);
        // Only used when the settings list no devices, so camera 1 gets the demo video device.
        hub_->presetDevicesWhenNone(demoDevices(DeviceKind::Video), {});
        ASSERT_EQ(hub_->buildChannels(true), 1);
        // Plays the stream server. It either hands each message to a real server (forward_) or
        // records it in heard_ and answers 1.
        server_ = platform::Endpoint::create("VYVServer", "", [this](const platform::Message& m) -> int32_t {
            if (forward_)
                return forward_->stationMessage(m.msg, m.wParam, m.lParam);
            Heard heard { m.msg, m.wParam, m.lParam, m.delivery == platform::Delivery::Sent, {} };
            if (heard.sent) {
                // The channel number travels in the high 16 bits of lParam. For example, lParam 1
                // << 16 gives channel 1 and 0 gives channel 0.
                common::FrameChannelReader reader(static_cast<int>(static_cast<uint32_t>(m.lParam) >> 16));
                // No stamps are wanted, so the second argument is null. The bytes land straight in
                // the heard record.
                reader.read(&heard.record, nullptr);
            }
            heard_.push_back(std::move(heard));
            return 1;
        });
        ASSERT_TRUE(server_);
        // The demo camera delivers its format once its graph runs.
        ASSERT_TRUE(waitFor([&] { return hub_->channel(0)->frameStore().size() > 0; }, 15s));
    }
    void TearDown() override
    {
        // The hub is detached from the links before they are destroyed, so it holds no dangling
        // pointer. The links go before the hub because they were built on a reference to it.
        hub_->setFrameLinks(nullptr);
        links_.reset();
        hub_.reset();
        server_.reset();
    }

    // Sends the registration message the way a server would, with the handle as both lParam and
    // sender. It then lets queued events run so the hub's replies reach heard_.
    void registerServer(platform::WindowHandle handle)
    {
        platform::Message m;
        m.msg = msg::kServerRegisters;
        m.lParam = static_cast<int32_t>(handle);
        m.sender = handle;
        hub_->dispatch(m);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // The predicate never holds, so waitFor runs its full 200 ms. Other waits of this form
        // work the same way.
        waitFor([] { return false; }, 200ms);
    }
    // Sends a message from the server endpoint, which the hub accepts only after that endpoint has
    // registered.
    void fromServer(uint32_t number, uint32_t wParam)
    {
        platform::Message m;
        m.msg = number;
        m.wParam = wParam;
        m.lParam = static_cast<int32_t>(server_->handle());
        m.sender = server_->handle();
        hub_->dispatch(m);
    }
    // Returns copies in arrival order, so index 0 is the first such message, e.g. camera 1 for
    // per-camera ones.
    std::vector<Heard> heardOf(uint32_t number) const
    {
        std::vector<Heard> out;
        for (const Heard& h : heard_)
            if (h.msg == number)
                out.push_back(h);
        return out;
    }

    test::PrivateFolders folders_;
    DemoProvider provider_;
    std::unique_ptr<StationHub> hub_;
    std::unique_ptr<FrameLinks> links_;
    std::unique_ptr<platform::Endpoint> server_;
    std::vector<Heard> heard_;
    // When set, the server endpoint's messages go to this server instead of `heard_`.
    server::StreamServer* forward_ = nullptr;
};

TEST_F(FrameLinksTest, RegistrationGetsEverySettingWithItsMailbox)
{
    registerServer(server_->handle());
    ASSERT_EQ(links_->serverWindow(), server_->handle());

    ASSERT_EQ(heardOf(msg::kServerPort).size(), 1u);
    EXPECT_EQ(heardOf(msg::kServerPort)[0].wParam, 8181u);
    EXPECT_EQ(heardOf(msg::kConnectionLimit)[0].wParam, 3u);

    const auto offered = heardOf(msg::kCameraOffered);
    // One offer per channel, four in all. Each offer carries the camera's mailbox in the high half
    // of lParam.
    ASSERT_EQ(offered.size(), 4u);
    EXPECT_EQ(offered[0].wParam, 1u); // camera 1 has the demo device
    EXPECT_EQ(offered[1].lParam, 1 << 16);

    const auto names = heardOf(msg::kCameraNameInMailbox);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_TRUE(names[0].sent);
    // The explicit length 5 takes in the terminating zero, so the record holds "Gate" plus its NUL
    // byte.
    EXPECT_EQ(std::string(names[0].record.begin(), names[0].record.end()), std::string("Gate", 5));

    // Ten characters: L = 16, n = 10, two zero bytes after the text.
    const auto password = heardOf(msg::kPasswordInMailbox);
    ASSERT_EQ(password.size(), 1u);
    EXPECT_EQ(password[0].wParam, 1u);
    // The size is 4 + 10 + 2. The password block used below has 16 characters and so is 22 bytes.
    ASSERT_EQ(password[0].record.size(), 16u);
    EXPECT_EQ(password[0].record[0], 10);
    EXPECT_EQ(std::string(password[0].record.begin() + 4, password[0].record.begin() + 14), "0123456789");
    EXPECT_EQ(password[0].record[14], 0);
    EXPECT_EQ(password[0].record[15], 0);

    const auto site = heardOf(msg::kSiteNameInMailbox);
    ASSERT_EQ(site.size(), 1u);
    // Length 10 includes the trailing NUL of "Warehouse".
    EXPECT_EQ(std::string(site[0].record.begin(), site[0].record.end()), std::string("Warehouse", 10));

    // The format block of camera 1: its bitmap header and the subtype after it.
    size_t withDevice = 0;
    // Counts the cameras with a video device. Each of them gets one format block and one status
    // message.
    for (int camera = 0; camera < 4; ++camera)
        withDevice += hub_->channel(camera)->hasVideoDevice() ? 1 : 0;
    const auto formats = heardOf(msg::kFormatInMailbox);
    ASSERT_EQ(formats.size(), withDevice);
    // Camera 1 comes first, so formats[0] is its block. The header is checked against the frame
    // store's own format.
    const auto block = common::parseFormatBlock(formats[0].record);
    ASSERT_TRUE(block);
    const FrameFormat format = hub_->channel(0)->frameStore().format();
    EXPECT_EQ(block->header.width, format.width);
    EXPECT_EQ(block->header.sizeImage, format.imageSize);
    EXPECT_EQ(heardOf(msg::kCameraStatus).size(), withDevice);

    ASSERT_EQ(heardOf(msg::kServerEnable).size(), 1u);
    EXPECT_EQ(heardOf(msg::kServerEnable)[0].wParam, 1u);
    EXPECT_EQ(heardOf(msg::kStartListening).size(), 1u);
    ASSERT_EQ(heardOf(msg::kStationCapabilities).size(), 1u);
    EXPECT_EQ(heardOf(msg::kStationCapabilities)[0].wParam & 0x10000u, 0x10000u);

    // Switching serving: stop listening, then the settings again without the formats.
    heard_.clear();
    // After clear(), only what this command causes is heard.
    hub_->command(32860);
    waitFor([] { return false; }, 200ms);
    ASSERT_FALSE(heardOf(msg::kStopListening).empty());
    EXPECT_EQ(heardOf(msg::kServerEnable)[0].wParam, 0u);
    EXPECT_TRUE(heardOf(msg::kFormatInMailbox).empty());
    EXPECT_TRUE(heardOf(msg::kStationCapabilities).empty());
}

// A site-name change must produce exactly one message, sent with its record. Anything more, such
// as a stop of listening, would make the size check fail.
TEST_F(FrameLinksTest, ANewSiteNameTravelsAloneThroughTheMailbox)
{
    registerServer(server_->handle());
    heard_.clear();
    hub_->changeSettings([&](common::StationSettings& s) { s.siteName = "Harbour"; });
    hub_->siteNameChanged();
    waitFor([] { return false; }, 200ms);
    // Serving is not restarted for a name: the viewers stay connected.
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].msg, msg::kSiteNameInMailbox);
    EXPECT_TRUE(heard_[0].sent);
    // Length 8 keeps the NUL after "Harbour".
    EXPECT_EQ(std::string(heard_[0].record.begin(), heard_[0].record.end()), std::string("Harbour", 8));
}

// A view that only records the id and text of each message the hub shows.
struct ShownMessages final : StationView {
    std::vector<std::pair<int, std::string>> shown;
    void showMessage(int id, std::string_view text) override { shown.emplace_back(id, std::string(text)); }
};

TEST_F(FrameLinksTest, TheServersListenFailuresAreLoggedAndShownOnce)
{
    ShownMessages view;
    hub_->setView(&view);
    registerServer(server_->handle());
    // Builds the copy-data listen report a server sends, and returns the hub's answer: 1 when
    // taken, 0 when refused.
    const auto report = [&](uint32_t error, const std::string& text, platform::WindowHandle sender) {
        platform::Message m;
        m.msg = platform::kMsgCopyData;
        m.sender = sender;
        m.copyDataType = msg::kCopyDataListenReport;
        m.copyData = common::buildListenReport(error, text);
        return hub_->dispatch(m);
    };
    const auto entries = [&](const std::string& text) {
        // Counts entries with this text in the Log.Dat operation log.
        return test::countEntries(test::readLogFile(folders_.file("Log.Dat")), text, -1);
    };
    const std::string failure = "Cannot listen on TCP port 8181: bind failed: Address already in use (EADDRINUSE).";
    const std::string listening = "Listening on TCP port 8181.";

    // 4242 is not the registered endpoint, so the hub refuses the report and logs nothing.
    EXPECT_EQ(report(EADDRINUSE, failure, 4242), 0) << "only the stream server reports on serving";
    EXPECT_EQ(report(EADDRINUSE, failure, server_->handle()), 1);
    EXPECT_EQ(report(EADDRINUSE, failure, server_->handle()), 1); // the next restart fails alike
    // Three failure reports were sent: one refused and two accepted. Only one log entry results,
    // because a repeat of the same failure is not logged again.
    EXPECT_EQ(entries("Video server: " + failure), 1);
    waitFor([] { return false; }, 100ms);
    ASSERT_EQ(view.shown.size(), 1u);
    EXPECT_EQ(view.shown[0].first, text_id::kServerCannotListen);
    EXPECT_EQ(view.shown[0].second, "Video server: " + failure);
    // The hub keeps the latest failure text until a listening report clears it.
    EXPECT_EQ(hub_->serverListenFailure(), failure);
    std::ifstream in(folders_.file("vantry.log"));
    const std::string textLog((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(textLog.find("Video server: " + failure), std::string::npos);

    // Listening again after the failure is logged; a later failure is shown again.
    EXPECT_EQ(report(0, listening, server_->handle()), 1);
    EXPECT_EQ(entries("Video server: " + listening), 1);
    EXPECT_TRUE(hub_->serverListenFailure().empty());
    EXPECT_EQ(report(EADDRINUSE, failure, server_->handle()), 1);
    EXPECT_TRUE(waitFor([&] { return view.shown.size() == 2u; }));
    hub_->setView(nullptr);
}

// The server's side of the station, as the server program gives it: posts reach the hub as
// messages of the server's endpoint, on the main thread and in order.
class HubPort final : public server::StationPort {
public:
    // self_ is the sender stamped on every post, so the hub takes them as coming from the server
    // endpoint.
    HubPort(StationHub& hub, platform::WindowHandle self)
        : hub_(hub)
        , self_(self)
    {
    }
    platform::WindowHandle findStation() override { return 777; }
    // The target window is ignored. Queuing onto context_ runs the dispatch later on the main
    // thread, in post order, and never inside the server's own call.
    bool post(platform::WindowHandle, uint32_t number, uint32_t wParam, int32_t lParam) override
    {
        platform::Message m;
        m.msg = number;
        m.wParam = wParam;
        m.lParam = lParam;
        m.sender = self_;
        QMetaObject::invokeMethod(
            &context_, [this, m] { hub_.dispatch(m); }, Qt::QueuedConnection);
        return true;
    }
    // Connection and listening reports are accepted and dropped. These tests watch only posts.
    bool reportConnection(platform::WindowHandle, std::string_view) override { return true; }
    bool reportListening(platform::WindowHandle, uint32_t, std::string_view) override { return true; }

private:
    StationHub& hub_;
    const platform::WindowHandle self_;
    QObject context_;
};

TEST_F(FrameLinksTest, ANewSiteNameKeepsAStreamingViewerConnected)
{
    // A real stream server behind the server endpoint, fed by the station's frame links.
    const uint16_t port = server::test::freePort();
    // A free port avoids clashing with other tests. The password check is turned off next so the
    // handshake needs no password.
    hub_->changeSettings([&](common::StationSettings& s) { s.videoServerPort = port; });
    hub_->changeSettings([&](common::StationSettings& s) { s.videoServerPasswordCheck = 0; });
    HubPort toHub(*hub_, server_->handle());
    server::StreamServer streamServer(toHub, server_->handle());
    // From here on, the hub's messages to the server endpoint reach this server instead of heard_.
    forward_ = &streamServer;
    streamServer.start();
    ASSERT_TRUE(waitFor([&] { return streamServer.isListening(); }, 5s));

    server::test::TestClient viewer(port);
    // The third value is the requested frame rate, as in the station stream tests.
    ASSERT_TRUE(viewer.handshake(0, { 5, 0, 15, 0 }));
    ASSERT_TRUE(viewer.nextOf(stream::MSG_KEY_FRAME, 5s));

    hub_->changeSettings([&](common::StationSettings& s) { s.siteName = "Harbour"; });
    hub_->siteNameChanged();
    auto site = viewer.nextOf(stream::MSG_SITE_NAME, 5s);
    ASSERT_TRUE(site);
    EXPECT_EQ(stream::parseText(site->payload), "Harbour");
    // Still streaming, on the same connection.
    EXPECT_TRUE(viewer.nextOf(stream::MSG_DELTA_FRAME, 5s));
    EXPECT_FALSE(viewer.isClosed());
    EXPECT_EQ(streamServer.connectionCount(), 1);

    // The server closes before forward_ is cleared, so the endpoint never forwards to a closed
    // server.
    streamServer.close();
    forward_ = nullptr;
}

TEST_F(FrameLinksTest, TheServerListensOnTheAddressTheSettingsName)
{
    const uint16_t port = server::test::freePort();
    hub_->changeSettings([&](common::StationSettings& s) {
        s.videoServerPort = port;
        s.videoServerBindAddress = "127.0.0.2";
    });
    HubPort toHub(*hub_, server_->handle());
    server::StreamServer streamServer(toHub, server_->handle());
    forward_ = &streamServer;
    streamServer.start();
    ASSERT_TRUE(waitFor([&] { return streamServer.isListening(); }, 5s));
    EXPECT_TRUE(server::test::TestClient(port, 0, nullptr, "127.0.0.2").connected());
    EXPECT_FALSE(server::test::TestClient(port, 0, nullptr, "127.0.0.1").connected());

    // Cleared in Remote Viewing Options: serving starts again on every address.
    const common::StationSettings before = hub_->settings();
    hub_->changeSettings([&](common::StationSettings& s) { s.videoServerBindAddress.clear(); });
    // The settings as they were before the change are passed, so the hub can see the bind address
    // changed and restart serving.
    hub_->remoteViewingOptionsApplied(before);
    // The wait is needed because the restart is asynchronous.
    EXPECT_TRUE(waitFor([&] { return server::test::TestClient(port, 0, nullptr, "127.0.0.1").connected(); }, 5s));

    streamServer.close();
    forward_ = nullptr;
}

TEST_F(FrameLinksTest, OnlyTheLiveServerMayRegister)
{
    // 4242 is not the endpoint's handle, so the hub keeps no server and sends nothing back.
    registerServer(4242);
    EXPECT_EQ(links_->serverWindow(), platform::kNoWindow);
    EXPECT_TRUE(heard_.empty());
    // And nothing is written or sent to anyone without a registered server.
    links_->eventState(0, true);
    fromServer(msg::kServerWantsCamera, 0);
    waitFor([] { return false; }, 100ms);
    EXPECT_TRUE(heard_.empty());
}

TEST_F(FrameLinksTest, StreamingWritesEachPictureOnce)
{
    registerServer(server_->handle());
    heard_.clear();
    // wParam 0 asks for camera 1.
    fromServer(msg::kServerWantsCamera, 0);
    ASSERT_TRUE(waitFor([&] { return !heardOf(msg::kStreamingStarted).empty(); }));
    // lParam 0 means camera 1.
    EXPECT_EQ(heardOf(msg::kStreamingStarted)[0].lParam, 0);
    ASSERT_TRUE(links_->isStreaming(0));

    // The reader opens channel 0, which the links write camera 1's pictures to.
    common::FrameChannelReader reader(0);
    const FrameFormat format = hub_->channel(0)->frameStore().format();
    ASSERT_TRUE(waitFor([&] { return links_->picturesWritten(0) >= 3; }));
    std::vector<uint8_t> picture;
    common::FrameStamps stamps;
    ASSERT_TRUE(reader.read(&picture, &stamps));
    // One record holds one whole picture of the store's image size.
    EXPECT_EQ(picture.size(), format.imageSize);
    EXPECT_GT(stamps.second, 1700000000u);
    // The mapping holds at least a 720 x 576 RGB picture.
    EXPECT_GE(links_->writer(0).mappingBytes(), 1244172u);

    // Ticks that find the same frame write nothing more.
    const uint64_t before = links_->picturesWritten(0);
    links_->pictureTick(0);
    links_->pictureTick(0);
    links_->pictureTick(0);
    // A new frame may arrive during the three ticks, so at most one more write is allowed.
    EXPECT_LE(links_->picturesWritten(0), before + 1);

    // Set before the release. The state then goes to the server once, in the same exchange that
    // stops streaming.
    links_->eventState(0, true);
    fromServer(msg::kServerReleasesCamera, 0);
    ASSERT_TRUE(waitFor([&] { return !heardOf(msg::kStreamingStopped).empty(); }));
    EXPECT_FALSE(links_->isStreaming(0));
    ASSERT_EQ(heardOf(msg::kCameraEventState).size(), 1u);
    EXPECT_EQ(heardOf(msg::kCameraEventState)[0].wParam, 1u);
    const uint64_t stopped = links_->picturesWritten(0);
    waitFor([] { return false; }, 200ms);
    // After stopping, the count must stay put for 200 ms.
    EXPECT_EQ(links_->picturesWritten(0), stopped);
}

TEST(FrameChannel, MappingSizesAndGrowth)
{
    test::application();
    test::PrivateFolders folders;
    common::FrameChannelWriter writer(2);
    // 640 * 480 * 2 is 614400, yet the mapping still gets the 1244172-byte minimum. The
    // 1244160-byte picture that follows fits that minimum without growth.
    ASSERT_EQ(writer.create(640 * 480 * 2), 1);
    EXPECT_EQ(writer.mappingBytes(), 1244172u);
    ASSERT_EQ(writer.create(720 * 576 * 3), 1);
    EXPECT_EQ(writer.mappingBytes(), 1244172u);

    common::FrameChannelReader reader(2);
    std::vector<uint8_t> small(1000, 7);
    // write returns the number of picture bytes stored. The stamps come back unchanged from read.
    ASSERT_EQ(writer.write(small, { 5, 1 }), small.size());
    std::vector<uint8_t> got;
    common::FrameStamps stamps;
    ASSERT_EQ(reader.read(&got, &stamps), small.size());
    EXPECT_EQ(stamps, (common::FrameStamps { 5, 1 }));

    // A larger format re-creates the record; the reader follows.
    std::vector<uint8_t> large(1280 * 720 * 3, 9);
    ASSERT_EQ(writer.write(large, { 6, 0 }), large.size());
    // 1280 * 720 * 3 is 2764800 and exceeds the minimum, so the mapping is rebuilt at exactly that
    // plus 12.
    EXPECT_EQ(writer.mappingBytes(), large.size() + 12);
    ASSERT_EQ(reader.read(&got, &stamps), large.size());
    EXPECT_EQ(got, large);
    // Channel numbers start at 0 while the names count from 01. So channel 2 is "…03" and channel
    // 0 is "…01".
    EXPECT_EQ(common::frameMappingName(2), "ZtMemMapFile03");
    EXPECT_EQ(common::frameMutexName(0), "ZtMemMapFileMutex01");
    EXPECT_EQ(common::buildPasswordBlock("0123456789abcdef").size(), 22u);
}

} // namespace
} // namespace vantry::station
