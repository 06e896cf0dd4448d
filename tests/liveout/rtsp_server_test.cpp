// The RTSP server with real players: GStreamer's rtspsrc, ffprobe and ffmpeg read the
// mounts over loopback, a client of the test's own speaks the requests a player would not
// (from 127.0.0.2, with wrong passwords, going quiet, not reading), and cameras made in the
// test feed it raw pictures or their own H.264.
#include "liveout/rtsp_server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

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
        return "rtsp://" + credentials + (credentials.empty() ? "" : "@") + "127.0.0.1:"
            + std::to_string(server_->boundPort()) + "/" + path;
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
        const std::string authorization = test::digestAuthorization(
            user, password, test::challengeParameter(challenge, "realm"), test::challengeParameter(challenge, "nonce"),
            "DESCRIBE", uri);
        return client.request("DESCRIBE", uri, "Accept: application/sdp\r\nAuthorization: " + authorization + "\r\n").status;
    }

    test::LogBook log_;
    LiveLimits limits_;
    std::shared_ptr<LiveFeed> feed_;
    std::unique_ptr<RtspServer> server_;
    std::unique_ptr<test::TestCamera> camera_;
};

TEST_F(RtspServerTest, SmokeDescribe)
{
    startWith(CameraShape {CameraKind::Raw, 320, 240, 25});
    RtspPlayer player(url());
    ASSERT_TRUE(player.start());
    EXPECT_TRUE(waitFor([&] { return player.pictures() > 50; }, 20s)) << player.error() << log_.all();
    EXPECT_EQ(player.width(), 320);
    EXPECT_EQ(player.height(), 240);
}

} // namespace
} // namespace vantry::liveout
