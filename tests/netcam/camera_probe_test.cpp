// The camera test of the Devices dialog: an answer within its limit, with what the camera sends
// or why it cannot be used.
#include "fake_camera.h"
#include "netcam/camera_probe.h"
#include "netcam/camera_url.h"

#include "platform/listen_socket.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

using namespace vantry::netcam;
using namespace vantry::test;
using namespace std::chrono_literals;

namespace {

struct Answer {
    std::mutex lock;
    std::optional<ProbeResult> result;
    std::function<void(const ProbeResult&)> callback()
    {
        return [this](const ProbeResult& r) {
            std::lock_guard<std::mutex> g(lock);
            EXPECT_FALSE(result.has_value()) << "answered twice";
            result = r;
        };
    }
    bool arrived()
    {
        std::lock_guard<std::mutex> g(lock);
        return result.has_value();
    }
};

TEST(CameraProbe, AnswersWithCodecSizeRateAndSoundOrTheReason)
{
    FakeRtspCamera camera(0, "admin", "s3cret-pw");
    FakeStream stream;
    stream.clip = makeClip(FakeCodec::H264, 320, 240, 25, 25, 25);
    stream.withSound = true;
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());

    Answer good;
    CameraProbe probe(camera.url("/main"), Transport::Tcp, good.callback());
    ASSERT_TRUE(waitFor([&] { return good.arrived(); }, 12s));
    ASSERT_TRUE(good.result->ok) << good.result->summary() << " " << good.result->detail;
    EXPECT_EQ(good.result->summary(), "H.264 320x240 at 25 pictures/s, sound G.711 A-law");
    EXPECT_LT(good.result->elapsedMs, 10000);
    EXPECT_TRUE(probe.finished());

    Answer refused;
    CameraProbe wrong(withCredentials(camera.url("/main", false), "admin", "guess"), Transport::Tcp, refused.callback());
    ASSERT_TRUE(waitFor([&] { return refused.arrived(); }, 12s));
    EXPECT_FALSE(refused.result->ok);
    EXPECT_EQ(refused.result->summary(), "the camera refused the user name or password");
    EXPECT_EQ(refused.result->detail.find("guess"), std::string::npos);
}

TEST(CameraProbe, ACameraThatNeverAnswersIsReportedWithinTheLimit)
{
    // A port that takes connections and never says a word.
    vantry::platform::ListenRequest request;
    request.address = "127.0.0.1";
    request.backlog = 4;
    const vantry::platform::ListenResult silent = vantry::platform::listenTcp(request);
    ASSERT_TRUE(silent) << vantry::platform::describeSocketFailure(silent.failedCall, silent.error);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(silent.port) + "/main";

    Answer none;
    const auto started = std::chrono::steady_clock::now();
    CameraProbe probe(url, Transport::Tcp, none.callback(), 4000);
    ASSERT_TRUE(waitFor([&] { return none.arrived(); }, 8s));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LE(took, 4500ms);
    EXPECT_FALSE(none.result->ok);
    EXPECT_TRUE(none.result->problem == Problem::NoAnswer || none.result->problem == Problem::CannotReach)
        << none.result->summary();

    // Dropped before it answers: no callback afterwards, and the drop does not wait for the network.
    Answer cancelled;
    const auto dropping = std::chrono::steady_clock::now();
    {
        CameraProbe early(url, Transport::Tcp, cancelled.callback());
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - dropping, 2s);
    EXPECT_FALSE(cancelled.arrived());
}

} // namespace
