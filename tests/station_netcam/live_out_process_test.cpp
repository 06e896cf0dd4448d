// The station's live video for standard players, as a player on this computer meets it: a
// network camera's own H.264 and sound come out of rtsp://127.0.0.1:PORT/cam1 as the camera
// sent them, a local camera's pictures are encoded for cam2, and the passwords of the settings
// decide who may watch.
#include "../station_hub/hub_test_support.h"

#include "fake_camera.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace vantry::station {
namespace {

const std::string kBin = VANTRY_TEST_BIN_DIR;
using Bytes = std::vector<uint8_t>;

std::string output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, n);
        ::pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// "codec,width,height" of a mount's video as ffprobe sees it, or empty.
std::string probe(const std::string& url)
{
    return output("timeout 30 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries "
                  "stream=codec_name,width,height -of csv=p=0 '"
                  + url + "'");
}

Bytes readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The slices (NAL unit types 1 and 5) of an H.264 byte stream, each as its bytes.
std::vector<Bytes> slices(const Bytes& stream)
{
    std::vector<Bytes> out;
    for (const Bytes& nal : vantry::test::nalUnits(stream.data(), stream.size())) {
        const int type = nal.empty() ? 0 : nal[0] & 0x1f;
        if (type == 1 || type == 5)
            out.push_back(nal);
    }
    return out;
}

class StationLiveTest : public ::testing::Test {
protected:
    void SetUp() override { test::application(); }

    void startStation(const std::string& ini)
    {
        folders_.write("vantry.ini", ini);
        station_ =
            std::make_unique<vantry::test::ChildProcess>(std::vector<std::string> { kBin + "/vantry", "--headless", "--demo" });
        ASSERT_TRUE(station_->started());
        ASSERT_TRUE(test::waitFor([&] { return log().find("RTSP server: live video at") != std::string::npos; },
                                  std::chrono::seconds(20)))
            << log();
    }
    void stopStation()
    {
        if (station_) {
            EXPECT_EQ(station_->stop(SIGTERM), 0);
        }
        station_.reset();
    }
    std::string log() const { return folders_.read("vantry.log"); }
    std::string url(int camera, const std::string& credentials = {}) const
    {
        return "rtsp://" + credentials + (credentials.empty() ? "" : "@") + "127.0.0.1:" + std::to_string(port_) + "/cam"
            + std::to_string(camera);
    }

    test::PrivateFolders folders_;
    const int port_ = vantry::test::freePort();
    std::unique_ptr<vantry::test::ChildProcess> station_;
};

TEST_F(StationLiveTest, PlayersWatchTheCamerasAsTheySendThemOrEncodedAndOnlyWithAPassword)
{
    const auto clip = vantry::test::makeClip(vantry::test::FakeCodec::H264, 320, 240, 25, 50, 25);
    vantry::test::FakeRtspCamera camera(0, "watcher", "s3cret-Pw");
    vantry::test::FakeStream main { "/main", vantry::test::FakeCodec::H264, clip, 25 };
    main.withSound = true; // G.711 A-law
    camera.addStream(main);
    const auto subClip = vantry::test::makeClip(vantry::test::FakeCodec::H264, 160, 96, 25, 50, 25);
    camera.addStream({ "/sub", vantry::test::FakeCodec::H264, subClip, 25 });
    ASSERT_TRUE(camera.start());
    const std::string cameras = "[ZtCAP01]\nVideoDevice=" + camera.url("/main") + "\nsSubstreamURL=" + camera.url("/sub")
        + "\nVCodec=camera\n"
        + "[ZtCAP02]\nVideoDevice=demo:camera:2\nAudioDevice=demo:microphone:2\n[RtspServer]\nfEnable=1\nnPort="
        + std::to_string(port_) + "\n";

    // No password set: this computer watches.
    startStation(cameras);
    EXPECT_EQ(probe(url(1)), "h264,320,240") << log();
    EXPECT_EQ(probe(url(2)).rfind("h264,", 0), 0u) << "a local camera is encoded\n" << log();
    // The network camera's substream as it sends it; a camera without one has no such mount.
    EXPECT_EQ(probe(url(1) + "sub"), "h264,160,96") << log();
    EXPECT_EQ(probe(url(2) + "sub"), "") << log();

    // What the network camera sent, slice for slice: nothing decoded or coded again.
    const std::string copied = folders_.root() + "/cam1.h264";
    ASSERT_EQ(std::system(("timeout 30 ffmpeg -v error -rtsp_transport tcp -i '" + url(1) + "' -map 0:v -c copy -t 3 -f h264 '"
                           + copied + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    std::set<Bytes> sent;
    for (const auto& unit : clip)
        for (const Bytes& slice : slices(unit.bytes))
            sent.insert(slice);
    const auto received = slices(readAll(copied));
    ASSERT_GE(received.size(), 50u);
    for (size_t i = 0; i < received.size(); ++i)
        ASSERT_TRUE(sent.count(received[i])) << "slice " << i << " is not one the camera sent";
    EXPECT_EQ(output("timeout 30 ffprobe -v error -rtsp_transport tcp -select_streams a:0 -show_entries stream=codec_name -of "
                     "csv=p=0 '"
                     + url(1) + "'"),
              "pcm_alaw")
        << "the camera's sound goes out as it came";
    EXPECT_EQ(output("timeout 30 ffprobe -v error -rtsp_transport tcp -select_streams a:0 -show_entries stream=codec_name -of "
                     "csv=p=0 '"
                     + url(2) + "'"),
              "pcm_alaw")
        << "a local camera's microphone goes out as A-law\n"
        << log();
    stopStation();

    // The remote-viewing password set: without it a player is refused, with it (any user
    // name) it watches.
    startStation(cameras + "[VideoServer]\nsPW=far-away\n");
    EXPECT_EQ(probe(url(1)), "") << "no password, no picture";
    EXPECT_EQ(probe(url(1, "anyone:far-away")), "h264,320,240") << log();
    stopStation();
}

} // namespace
} // namespace vantry::station
