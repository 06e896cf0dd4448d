// The RTSP server with real players: GStreamer's rtspsrc, ffprobe and ffmpeg read the
// mounts over loopback, a client of the test's own speaks the requests a player would not
// (from 127.0.0.2, with wrong passwords, going quiet, not reading), and cameras made in the
// test feed it raw pictures or their own H.264.
#include "liveout/rtsp_server.h"

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <regex>
#include <thread>

#include "live_test_support.h"
#include "liveout/h264_stream.h"
#include "liveout/live_feed.h"
#include "rtsp_text_client.h"
#include "test_support/child_process.h"
#include "test_support/wait.h"

namespace vantry::liveout {
namespace {

using namespace std::chrono_literals;
using test::CameraKind;
using test::CameraShape;
using test::CameraSound;
using test::RtspPlayer;
using test::RtspTextClient;
using vantry::test::runCommand;
using vantry::test::shellQuote;
using vantry::test::waitFor;

class RtspServerTest : public ::testing::Test {
protected:
    void SetUp() override { test::initGStreamer(); }

    void TearDown() override
    {
        camera_.reset();
        server_.reset();
    }

    void startWith(CameraShape shape, LiveLimits limits = {}, bool keepSentUnits = false)
    {
        limits_ = limits;
        feed_ = std::make_shared<LiveFeed>("camera 1", limits_, log_.function());
        server_ = std::make_unique<RtspServer>(limits_);
        server_->setLogFunction(log_.function());
        server_->setFeed("cam1", feed_);
        ASSERT_EQ(server_->start(0), 1) << server_->lastError();
        camera_ = std::make_unique<test::TestCamera>(feed_, shape, keepSentUnits);
        ASSERT_TRUE(camera_->start());
    }

    std::string url(const std::string& credentials = {}, const std::string& path = "cam1") const
    {
        return "rtsp://" + credentials + (credentials.empty() ? "" : "@") + "127.0.0.1:" + std::to_string(server_->boundPort())
            + "/" + path;
    }

    // DESCRIBE from an address with an optional password: the status, answering a Digest
    // challenge once when a password is given.
    int describeFrom(const std::string& address, const std::string& password = {}, const std::string& user = "anyone")
    {
        RtspTextClient client;
        if (!client.connect(server_->boundPort(), address))
            return -1;
        const std::string uri = url();
        test::RtspReply reply = client.request("DESCRIBE", uri, "Accept: application/sdp\r\n");
        if (reply.status != 401 || password.empty())
            return reply.status;
        const std::string challenge = reply.header("www-authenticate");
        const std::string authorization =
            test::digestAuthorization(user, password, test::challengeParameter(challenge, "realm"),
                                      test::challengeParameter(challenge, "nonce"), "DESCRIBE", uri);
        return client.request("DESCRIBE", uri, "Accept: application/sdp\r\nAuthorization: " + authorization + "\r\n").status;
    }

    test::LogBook log_;
    LiveLimits limits_;
    std::shared_ptr<LiveFeed> feed_;
    std::unique_ptr<RtspServer> server_;
    std::unique_ptr<test::TestCamera> camera_;
};

// The frames of an ffmpeg copy of the mount's video for `seconds` (one framecrc line each).
int ffmpegFrames(const std::string& url, int seconds)
{
    std::string output;
    const std::string command = "timeout 40 ffmpeg -nostdin -hide_banner -loglevel error -rtsp_transport tcp -i "
        + shellQuote(url) + " -map 0:v -t " + std::to_string(seconds) + " -c copy -f framecrc - 2>/dev/null";
    runCommand(command, &output);
    int frames = 0;
    for (size_t at = 0; (at = output.find("\n0,", at)) != std::string::npos; ++at)
        ++frames;
    return frames;
}

// "codec,width,height" of the mount's video as ffprobe sees it, or empty.
std::string ffprobeVideo(const std::string& url)
{
    std::string output;
    runCommand("timeout 30 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries "
               "stream=codec_name,width,height -of csv=p=0 "
                   + shellQuote(url),
               &output);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

TEST_F(RtspServerTest, PlayersReadTheCameraAtItsPictureSizeAndRate)
{
    // A local camera: raw pictures, encoded once for every player.
    startWith(CameraShape { CameraKind::Raw, 320, 240, 25 });
    EXPECT_EQ(ffprobeVideo(url()), "h264,320,240") << log_.all();

    auto player = std::make_unique<RtspPlayer>(url(), "udp");
    ASSERT_TRUE(player->start());
    int ffmpegCopied = 0;
    std::thread ffmpeg([&] { ffmpegCopied = ffmpegFrames(url(), 10); });
    ASSERT_TRUE(waitFor([&] { return player->pictures() > 0; }, 15s)) << player->error() << log_.all();
    std::this_thread::sleep_for(11500ms);
    ffmpeg.join();
    EXPECT_GE(player->picturesBetween(1s, 11s), 225) << "rtspsrc over UDP";
    EXPECT_EQ(player->width(), 320);
    EXPECT_EQ(player->height(), 240);
    EXPECT_GE(ffmpegCopied, 225) << "ffmpeg over TCP";
    // Who watched is told: ffprobe and ffmpeg came and went, the player still watches.
    EXPECT_GE(log_.count("RTSP: a player at 127.0.0.1 watches."), 3) << log_.all();
    EXPECT_TRUE(waitFor([&] { return log_.count("RTSP: the player at 127.0.0.1 left.") >= 2; }, 5s)) << log_.all();
}

TEST_F(RtspServerTest, OneEncoderServesEveryPlayerAtOnce)
{
    startWith(CameraShape { CameraKind::Raw, 320, 240, 25 });
    std::vector<std::unique_ptr<RtspPlayer>> players;
    for (int i = 0; i < 3; ++i) {
        players.push_back(std::make_unique<RtspPlayer>(url(), i % 2 ? "udp" : "tcp"));
        ASSERT_TRUE(players.back()->start());
    }
    for (const auto& player : players)
        EXPECT_TRUE(waitFor([&] { return player->pictures() > 25; }, 15s)) << player->error();
    EXPECT_EQ(feed_->viewerCount(), 3);
    EXPECT_EQ(feed_->encoderStarts(), 1);
    players.clear();
    EXPECT_TRUE(waitFor([&] { return !feed_->watched(); }, 10s));
    EXPECT_TRUE(waitFor([&] { return !feed_->encoderRunning(); }, 10s)) << "the encoder runs only while someone watches";
}

TEST_F(RtspServerTest, CameraStreamComesOutBitIdentical)
{
    startWith(CameraShape { CameraKind::H264, 320, 240, 25 }, {}, true);
    RtspPlayer player(url(), "tcp", {}, {}, true);
    ASSERT_TRUE(player.start());
    ASSERT_TRUE(waitFor([&] { return player.pictures() >= 80; }, 30s))
        << player.pictures() << " of " << camera_->picturesSent() << " pictures " << player.error() << log_.all();
    camera_->stop();

    const auto sent = camera_->sentUnits();
    const auto received = player.units();
    const auto nalsOf = [](const std::vector<uint8_t>& unit) {
        std::vector<std::vector<uint8_t>> nals;
        for (const auto& nal : splitNalUnits(unit))
            nals.emplace_back(nal.begin(), nal.end());
        return nals;
    };
    // Every unit the player got must be one the camera sent, NAL unit for NAL unit and in
    // order. The server may start a player, or move one that fell behind, at a key frame and
    // put the parameter sets in front of it (as may the depayloader from the SDP): such a
    // unit must end with a whole unit of the camera's. It never changes or makes a picture.
    const auto endsWith = [](const auto& whole, const auto& tail) {
        return tail.size() <= whole.size() && std::equal(tail.begin(), tail.end(), whole.end() - tail.size());
    };
    size_t next = 0; // the camera's unit the player's next one should be
    for (size_t i = 0; i < received.size(); ++i) {
        const auto got = nalsOf(received[i]);
        if (i > 0 && next < sent.size() && got == nalsOf(sent[next])) {
            ++next;
            continue;
        }
        ASSERT_TRUE(i == 0 || inspectAccessUnit(received[i]).keyFrame)
            << "picture " << i << " is not the camera's next one and no key frame\n"
            << log_.all();
        size_t found = next;
        while (found < sent.size() && !endsWith(got, nalsOf(sent[found])))
            ++found;
        ASSERT_LT(found, sent.size()) << "picture " << i << " is none the camera sent\n" << log_.all();
        next = found + 1;
    }
    EXPECT_GE(received.size(), 80u);
}

TEST_F(RtspServerTest, SoundGoesOutAsItCame)
{
    struct Case {
        CameraSound sound;
        const char* rtpmap;
    };
    for (const Case& c : { Case { CameraSound::Alaw, "PCMA/8000" }, Case { CameraSound::Aac, "MPEG4-GENERIC/16000" } }) {
        SCOPED_TRACE(c.rtpmap);
        startWith(CameraShape { CameraKind::H264, 320, 240, 25, c.sound });
        ASSERT_TRUE(waitFor([&] { return feed_->soundKind() != FeedSoundKind::None; }, 10s));
        RtspTextClient client;
        ASSERT_TRUE(client.connect(server_->boundPort()));
        const auto reply = client.request("DESCRIBE", url(), "Accept: application/sdp\r\n");
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find(c.rtpmap), std::string::npos) << reply.body;
        RtspPlayer player(url());
        ASSERT_TRUE(player.start());
        EXPECT_TRUE(waitFor([&] { return player.soundArrived() && player.pictures() > 10; }, 15s)) << player.error();
        TearDown();
    }
}

TEST_F(RtspServerTest, WithoutPasswordOnlyThisComputerWatches)
{
    startWith(CameraShape { CameraKind::H264, 320, 240, 25 });
    EXPECT_EQ(describeFrom("127.0.0.1"), 200);
    EXPECT_EQ(describeFrom("127.0.0.2"), 403);
    EXPECT_EQ(describeFrom("127.0.0.2"), 403);
    EXPECT_EQ(log_.count("refused 127.0.0.2"), 1) << "one line a minute per address\n" << log_.all();
    EXPECT_EQ(ffprobeVideo(url()), "h264,320,240");
}

TEST_F(RtspServerTest, WithPasswordsEitherOneLetsAnyUserIn)
{
    startWith(CameraShape { CameraKind::H264, 320, 240, 25 });
    server_->setPasswords({ "remote-secret", "", "viewer-secret" });
    struct Case {
        const char* address;
        const char* user;
        const char* password;
        int status;
    };
    const Case cases[] = {
        { "127.0.0.1", "anyone", "", 401 },               // no answer to the challenge
        { "127.0.0.1", "anyone", "guess", 401 },          // wrong password
        { "127.0.0.1", "admin", "remote-secret", 200 },   // the remote-viewing password
        { "127.0.0.2", "kitchen", "viewer-secret", 200 }, // the watch-only one, from elsewhere
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password + " from " + c.address);
        EXPECT_EQ(describeFrom(c.address, c.password, c.user), c.status);
    }
    EXPECT_EQ(ffprobeVideo(url("somebody:viewer-secret")), "h264,320,240");
    EXPECT_EQ(ffprobeVideo(url("somebody:wrong")), "");
    RtspPlayer player(url(), "tcp", "phone", "remote-secret");
    ASSERT_TRUE(player.start());
    EXPECT_TRUE(waitFor([&] { return player.pictures() > 10; }, 15s)) << player.error();
}

TEST_F(RtspServerTest, FiveWrongPasswordsInAMinuteLockTheAddressOut)
{
    startWith(CameraShape { CameraKind::H264, 320, 240, 25 });
    server_->setPasswords({ "secret" });
    for (int attempt = 1; attempt <= 4; ++attempt)
        EXPECT_EQ(describeFrom("127.0.0.1", "wrong"), 401) << attempt;
    EXPECT_EQ(describeFrom("127.0.0.1", "wrong"), 403) << "the fifth locks the address out";
    EXPECT_EQ(log_.count("127.0.0.1 gave a wrong password 5 times"), 1) << log_.all();
    // Now even the right password is refused, and new connections are closed unanswered.
    EXPECT_LE(describeFrom("127.0.0.1", "secret"), 0);
    EXPECT_EQ(describeFrom("127.0.0.3", "secret"), 200) << "other addresses are not locked out";
}

TEST_F(RtspServerTest, SessionsBeyondTheLimitAreRefused)
{
    LiveLimits limits;
    limits.maxSessions = 16;
    CameraShape shape { CameraKind::H264, 320, 240, 25 };
    shape.keyFrameInterval = 5; // each new player waits for a key frame
    startWith(shape, limits);
    const auto setup = [&](RtspTextClient& client) {
        return client.request("SETUP", url() + "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    };
    std::vector<std::unique_ptr<RtspTextClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<RtspTextClient>());
        ASSERT_TRUE(clients.back()->connect(server_->boundPort()));
        ASSERT_EQ(setup(*clients.back()).status, 200) << "session " << i + 1;
    }
    EXPECT_EQ(server_->statistics().sessions, 16);
    RtspTextClient late;
    ASSERT_TRUE(late.connect(server_->boundPort()));
    EXPECT_EQ(setup(late).status, 503);
    EXPECT_EQ(log_.count("16 sessions are open already"), 1) << log_.all();

    const auto first = setup(*clients.front()); // a second session on the same connection is refused too
    EXPECT_EQ(first.status, 503);
    clients.erase(clients.begin() + 1); // a player leaves: its connection closes, its session goes
    EXPECT_TRUE(waitFor([&] { return server_->statistics().sessions == 15; }, 10s));
    EXPECT_EQ(setup(late).status, 200);
}

TEST_F(RtspServerTest, QuietSessionsAndConnectionsAreEndedButPlayersAreNot)
{
    // Players report back (RTCP) every few seconds and send keep-alive requests; a client
    // that sends nothing at all for the idle time is gone.
    LiveLimits limits;
    limits.idleTimeoutSeconds = 10;
    CameraShape shape { CameraKind::H264, 320, 240, 25 };
    shape.keyFrameInterval = 5;
    startWith(shape, limits);
    RtspPlayer overTcp(url(), "tcp");
    RtspPlayer overUdp(url(), "udp");
    ASSERT_TRUE(overTcp.start());
    ASSERT_TRUE(overUdp.start());
    int ffmpegCopied = 0;
    std::thread ffmpeg([&] { ffmpegCopied = ffmpegFrames(url(), 25); });

    RtspTextClient watcher;
    ASSERT_TRUE(watcher.connect(server_->boundPort()));
    const auto setup = watcher.request("SETUP", url() + "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_EQ(setup.status, 200);
    const std::string session = setup.header("session").substr(0, setup.header("session").find(';'));
    ASSERT_EQ(watcher.request("PLAY", url(), "Session: " + session + "\r\n").status, 200);
    RtspTextClient silent;
    ASSERT_TRUE(silent.connect(server_->boundPort()));

    // Both go quiet: pictures keep coming to the watcher, but it sends nothing back.
    EXPECT_TRUE(watcher.closedByServer(20s));
    EXPECT_TRUE(silent.closedByServer(20s));
    EXPECT_EQ(log_.count("the session of 127.0.0.1 ended: nothing heard for 10 s"), 1) << log_.all();
    EXPECT_EQ(log_.count("closed the connection of 127.0.0.1: nothing heard for 10 s"), 1) << log_.all();

    // The players were never in danger.
    const int tcpBefore = overTcp.pictures();
    const int udpBefore = overUdp.pictures();
    ffmpeg.join();
    EXPECT_GE(ffmpegCopied, 25 * 25 * 9 / 10) << "ffmpeg played 25 s through";
    EXPECT_GT(overTcp.pictures(), tcpBefore + 25) << "rtspsrc over TCP still plays";
    EXPECT_GT(overUdp.pictures(), udpBefore + 25) << "rtspsrc over UDP still plays";
    EXPECT_EQ(log_.count("ended: nothing heard"), 1) << log_.all();
}

TEST_F(RtspServerTest, PlayerThatStopsReadingCostsTheOthersNothing)
{
    // A camera at a high bit rate fills a stalled player's socket within seconds.
    CameraShape shape { CameraKind::H264, 640, 480, 25 };
    shape.bitrateKbps = 8000;
    startWith(shape);
    RtspTextClient stalled;
    ASSERT_TRUE(stalled.connect(server_->boundPort(), "127.0.0.1", 4096));
    const auto setup = stalled.request("SETUP", url() + "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_EQ(setup.status, 200);
    const std::string session = setup.header("session").substr(0, setup.header("session").find(';'));
    ASSERT_TRUE(stalled.send("PLAY", url(), "Session: " + session + "\r\n"));

    RtspPlayer player(url(), "tcp");
    ASSERT_TRUE(player.start());
    ASSERT_TRUE(waitFor([&] { return player.pictures() > 0; }, 15s)) << player.error();
    // The stalled player keeps its session alive without reading a byte, while the camera
    // sends a megabyte a second: what waits for it must stay bounded.
    const auto residentKilobytes = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::atol(line.c_str() + 6);
        return 0L;
    };
    long residentAtStart = 0;
    for (int second = 0; second < 8; ++second) {
        std::this_thread::sleep_for(1s);
        stalled.send("GET_PARAMETER", url(), "Session: " + session + "\r\n");
        if (second == 1)
            residentAtStart = residentKilobytes();
    }
    EXPECT_LT(residentKilobytes() - residentAtStart, 3000) << "kB more after six stalled seconds";
    EXPECT_GE(player.picturesBetween(1s, 7s), 135) << "90 % of 25 pictures a second";
    EXPECT_EQ(feed_->viewerCount(), 2);
}

TEST_F(RtspServerTest, FeedWithoutPicturesIsRefusedNotLeftHanging)
{
    LiveLimits limits;
    limits.firstPictureSeconds = 2;
    startWith(CameraShape { CameraKind::H264, 320, 240, 25 }, limits);
    camera_->stop();
    RtspTextClient client;
    ASSERT_TRUE(client.connect(server_->boundPort()));
    const auto started = std::chrono::steady_clock::now();
    const auto reply = client.request("DESCRIBE", url(), "Accept: application/sdp\r\n", 20s);
    EXPECT_GE(reply.status, 500) << reply.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(log_.count("camera 1 sent no picture to begin with"), 1) << log_.all();
    EXPECT_EQ(client.request("DESCRIBE", url({}, "cam2"), "Accept: application/sdp\r\n").status, 404);
}

TEST_F(RtspServerTest, RemovedFeedLetsItsPlayersGo)
{
    startWith(CameraShape { CameraKind::H264, 320, 240, 25 });
    RtspPlayer player(url());
    ASSERT_TRUE(player.start());
    ASSERT_TRUE(waitFor([&] { return player.pictures() > 5; }, 15s));
    server_->setFeed("cam1", nullptr);
    EXPECT_TRUE(waitFor([&] { return !feed_->watched() && server_->statistics().sessions == 0; }, 10s));
    EXPECT_EQ(describeFrom("127.0.0.1"), 404);
}

TEST_F(RtspServerTest, BusyPortIsReportedNotIgnored)
{
    startWith(CameraShape { CameraKind::H264, 320, 240, 25 });
    RtspServer second;
    second.setLogFunction(log_.function());
    EXPECT_EQ(second.start(server_->boundPort()), 0);
    EXPECT_NE(second.lastError().find("cannot listen on port " + std::to_string(server_->boundPort())), std::string::npos)
        << second.lastError();
    EXPECT_EQ(log_.count("RTSP: the server cannot listen"), 1);
}

} // namespace
} // namespace vantry::liveout
