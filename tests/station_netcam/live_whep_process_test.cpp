// Browsers' live video from the station over WebRTC, signalled by WHEP on the web server: a
// viewer (webrtcbin, as a browser would) posts its offer to /whep/cam1, plays the network
// camera's pictures, and ends its session with a DELETE of the Location it was given. ICE
// leaves the loopback out, so the program runs in a network of its own with a veth pair.
#include "../station_hub/hub_test_support.h"

#include "fake_camera.h"
#include "live_test_support.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/network_namespace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

namespace vantry::station {
namespace {

const std::string kBin = VANTRY_TEST_BIN_DIR;
constexpr const char* kStationAddress = "10.77.1.1";

const bool ownNetwork = vantry::test::enterOwnNetwork({
    "ip link add vwhep0 type veth peer name vwhep1",
    "ip addr add 10.77.1.1/24 dev vwhep0",
    "ip addr add 10.77.1.2/24 dev vwhep1",
    "ip link set vwhep0 up",
    "ip link set vwhep1 up",
});

struct HttpReply {
    int status = -1;
    std::string location;
    std::string body;
};

// One request with curl: its status, Location and body.
HttpReply http(const std::string& method, const std::string& url, const std::string& bodyFile = {})
{
    std::string command = "curl -s -i --max-time 20 -X " + method + " ";
    if (!bodyFile.empty())
        command += "-H 'Content-Type: application/sdp' --data-binary @'" + bodyFile + "' ";
    command += "'" + url + "' 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, n);
        ::pclose(pipe);
    }
    HttpReply reply;
    const size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/", 0) != 0 || end == std::string::npos)
        return reply;
    reply.status = std::atoi(text.c_str() + text.find(' ') + 1);
    const std::string headers = text.substr(0, end);
    for (size_t at = 0; at < headers.size();) {
        const size_t next = headers.find("\r\n", at);
        const std::string line = headers.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (line.size() > 10 && (line.rfind("Location: ", 0) == 0 || line.rfind("location: ", 0) == 0))
            reply.location = line.substr(10);
        if (next == std::string::npos)
            break;
        at = next + 2;
    }
    reply.body = text.substr(end + 4);
    return reply;
}

class StationWhepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ownNetwork)
            GTEST_SKIP() << "needs a network namespace of its own (root)";
        test::application();
        liveout::test::initGStreamer();
    }
    void TearDown() override
    {
        if (station_) {
            EXPECT_EQ(station_->stop(SIGTERM), 0);
        }
    }
    std::string base() const { return "http://" + std::string(kStationAddress) + ":" + std::to_string(port_); }
    std::string log() const { return folders_.read("vantry.log"); }

    test::PrivateFolders folders_;
    const int port_ = vantry::test::freePort();
    std::unique_ptr<vantry::test::ChildProcess> station_;
};

TEST_F(StationWhepTest, ABrowserOffersPlaysAndEndsItsSession)
{
    const auto clip = vantry::test::makeClip(vantry::test::FakeCodec::H264, 320, 240, 25, 50, 25);
    vantry::test::FakeRtspCamera camera(0, "watcher", "s3cret-Pw");
    camera.addStream({ "/main", vantry::test::FakeCodec::H264, clip, 25 });
    ASSERT_TRUE(camera.start());
    folders_.write("vantry.ini",
                   "[ZtCAP01]\nVideoDevice=" + camera.url("/main") + "\nVCodec=camera\n[WebServer]\nfEnable=1\nfHttps=0\n"
                       + "nTCPPort=" + std::to_string(port_) + "\n[RtspServer]\nfEnable=0\n");
    station_ = std::make_unique<vantry::test::ChildProcess>(std::vector<std::string> { kBin + "/vantry", "--headless" });
    ASSERT_TRUE(station_->started());
    ASSERT_TRUE(test::waitFor([&] { return log().find("The web server serves") != std::string::npos; }, std::chrono::seconds(20)))
        << log();

    liveout::test::WhepViewer viewer({});
    const std::string offer = viewer.makeOffer();
    ASSERT_FALSE(offer.empty());
    const std::string offerFile = folders_.root() + "/offer.sdp";
    std::ofstream(offerFile) << offer;
    // The camera's pictures may take a moment to come: the first offer may find none yet.
    HttpReply opened;
    ASSERT_TRUE(test::waitFor(
        [&] {
            opened = http("POST", base() + "/whep/cam1", offerFile);
            return opened.status == 201;
        },
        std::chrono::seconds(20)))
        << opened.status << " " << opened.body << log();
    ASSERT_EQ(opened.location.rfind("/whep/cam1/", 0), 0u) << opened.location;
    ASSERT_TRUE(viewer.takeAnswer(opened.body));
    EXPECT_TRUE(test::waitFor([&] { return viewer.pictures() > 25; }, std::chrono::seconds(20))) << log();

    EXPECT_EQ(http("DELETE", base() + opened.location).status, 200);
    EXPECT_EQ(http("DELETE", base() + opened.location).status, 404) << "ended once";
    EXPECT_NE(log().find("WebRTC: " + std::string(kStationAddress) + " watches camera 1."), std::string::npos) << log();
    EXPECT_NE(log().find("WebRTC: the session of " + std::string(kStationAddress) + " on camera 1 ended: the viewer left."),
              std::string::npos)
        << log();
    viewer.stop();

    // No such camera, an offer that is none, one too large, a DELETE of anything but a
    // session: refused with their status.
    EXPECT_EQ(http("POST", base() + "/whep/cam9", offerFile).status, 404);
    EXPECT_EQ(http("POST", base() + "/whep/cam1sub", offerFile).status, 404) << "a camera without a substream has none";
    const std::string junk = folders_.root() + "/junk.sdp";
    std::ofstream(junk) << "v=0\r\nthis is no offer\r\n";
    EXPECT_EQ(http("POST", base() + "/whep/cam1", junk).status, 400);
    const std::string large = folders_.root() + "/large.sdp";
    std::ofstream(large) << std::string(70000, 'a');
    EXPECT_EQ(http("POST", base() + "/whep/cam1", large).status, 413) << "an offer over 64 KB is not read";
    EXPECT_EQ(http("DELETE", base() + "/whep/cam1/../../index.html").status, 405) << "only a session's Location ends";
}

// The start page a browser gets: live video of every camera over WebRTC (a network camera's
// substream in the grid, its 1080p main stream when shown across the page, both passed on as
// the camera sends them, the main one at a level above the browser's offer; and a local camera
// the station encodes), and, when the station refuses WebRTC, the MJPEG stream with a note.
TEST_F(StationWhepTest, TheStartPagePlaysWebRtcAndFallsBackToMjpeg)
{
    const auto main = vantry::test::makeClip(vantry::test::FakeCodec::H264, 1920, 1080, 10, 30, 10);
    const auto sub = vantry::test::makeClip(vantry::test::FakeCodec::H264, 320, 240, 10, 30, 10);
    vantry::test::FakeRtspCamera camera(0, "watcher", "s3cret-Pw");
    camera.addStream({ "/main", vantry::test::FakeCodec::H264, main, 10 });
    camera.addStream({ "/sub", vantry::test::FakeCodec::H264, sub, 10 });
    ASSERT_TRUE(camera.start());
    const auto startStation = [&](bool webRtc) {
        folders_.write("vantry.ini",
                       "[ZtCAP01]\nVideoDevice=" + camera.url("/main") + "\nsSubstreamURL=" + camera.url("/sub")
                           + "\nVCodec=camera\n[ZtCAP02]\nVideoDevice=demo:camera:2\n[WebServer]\nfEnable=1\nfHttps=0\n"
                           + "nTCPPort=" + std::to_string(port_)
                           + "\n[RtspServer]\nfEnable=0\n[WebRtc]\nfEnable=" + (webRtc ? "1" : "0") + "\n");
        station_ =
            std::make_unique<vantry::test::ChildProcess>(std::vector<std::string> { kBin + "/vantry", "--headless", "--demo" });
        ASSERT_TRUE(station_->started());
        ASSERT_TRUE(
            test::waitFor([&] { return log().find("The web server serves") != std::string::npos; }, std::chrono::seconds(20)))
            << log();
    };
    const std::string screenshots = kBin + "/../test-screenshots/";
    const auto openPage = [&](const std::string& screenshot, const std::string& options, std::string& output) {
        return vantry::test::runCommand(
            "/usr/bin/python3 " + vantry::test::shellQuote(std::string(VANTRY_SOURCE_DIR) + "/tests/liveout/whep_in_chromium.py")
                + " " + base() + "/ " + vantry::test::shellQuote(screenshots + screenshot) + " " + options,
            &output);
    };

    startStation(true);
    std::string output;
    // The grid plays the network camera's substream; a click on its picture shows it across the
    // page with its main stream.
    const int desk = openPage("station-webrtc-desk.png", "--size 1280x900 --videos 2 --enlarge 1", output);
    if (desk == 77)
        GTEST_SKIP() << "no Chromium";
    EXPECT_EQ(desk, 0) << output << log();
    EXPECT_NE(output.find(R"("before": "cam1sub")"), std::string::npos) << output;
    EXPECT_NE(output.find(R"("id": "cam1", "stream": "cam1", "width": 1920, "height": 1080)"), std::string::npos) << output;
    EXPECT_NE(output.find(R"("id": "cam2", "stream": "cam2", "width": )"), std::string::npos) << output;
    EXPECT_NE(output.find(R"("state": "WebRTC")"), std::string::npos) << output;
    EXPECT_EQ(openPage("station-webrtc-phone.png", "--size 390x844 --videos 2", output), 0) << output << log();
    EXPECT_NE(output.find(R"("id": "cam1", "stream": "cam1sub", "width": 320, "height": 240)"), std::string::npos) << output;
    // The browser that left ended its sessions (its DELETE, or the quiet ones after 30 s).
    EXPECT_EQ(log().find("WebRTC: refused"), std::string::npos) << log();
    ASSERT_EQ(station_->stop(SIGTERM), 0);

    startStation(false);
    EXPECT_EQ(openPage("station-webrtc-fallback.png", "--expect mjpeg", output), 0) << output << log();
    EXPECT_NE(output.find("WebRTC failed: the station answered 503 (WebRTC is switched off on this station). Live video "
                          "comes as MJPEG."),
              std::string::npos)
        << output;
    // The browser runs on the station's machine here, in the test's network.
    EXPECT_NE(
        log().find("WebRTC: refused a session for " + std::string(kStationAddress) + ": WebRTC is switched off on this station."),
        std::string::npos)
        << log();
}

} // namespace
} // namespace vantry::station
