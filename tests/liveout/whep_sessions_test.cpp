// WebRTC sessions with a real viewer (webrtcbin, as a browser's stand-in) in a network of the
// test's own: two veth ends with private addresses carry ICE, since ICE leaves the loopback
// out; the namespace keeps every packet inside. Cameras made in the test feed the sessions.
#include "liveout/whep_sessions.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "live_test_support.h"
#include "liveout/h264_stream.h"
#include "liveout/live_feed.h"
#include "test_support/child_process.h"
#include "test_support/network_namespace.h"
#include "test_support/wait.h"

namespace vantry::liveout {
namespace {

using namespace std::chrono_literals;
using test::CameraKind;
using test::CameraShape;
using test::CameraSound;
using test::WhepViewer;
using vantry::test::waitFor;

// The whole test program lives in its own network, made before any thread exists.
const bool ownNetwork = vantry::test::enterOwnNetwork({
    "ip link add vlive0 type veth peer name vlive1",
    "ip addr add 10.77.0.1/24 dev vlive0",
    "ip addr add 10.77.0.2/24 dev vlive1",
    "ip link set vlive0 up",
    "ip link set vlive1 up",
});

// Each test builds its own feed, sessions and camera through startWith. Viewers opened with
// openViewer live in viewers_ until TearDown frees them, then the camera, then the sessions.
class WhepSessionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the namespace the 10.77.0.x addresses do not exist, and ICE would have no
        // candidates to use.
        if (!ownNetwork)
            GTEST_SKIP() << "needs a network namespace of its own (root)";
        test::initGStreamer();
    }

    void TearDown() override
    {
        // Resetting empty pointers does nothing, so a test may call TearDown itself and the
        // fixture's call that follows is harmless.
        viewers_.clear();
        camera_.reset();
        sessions_.reset();
    }

    // The feed and the sessions get the same limits. keepSentUnits makes the camera record what it
    // sends, so a test can compare that with what a viewer received.
    void startWith(CameraShape shape, LiveLimits limits = {}, bool keepSentUnits = false)
    {
        limits_ = limits;
        feed_ = std::make_shared<LiveFeed>("camera 1", limits_, log_.function());
        sessions_ = std::make_unique<WhepSessions>(limits_);
        sessions_->setLogFunction(log_.function());
        sessions_->setFeed("cam1", feed_);
        camera_ = std::make_unique<test::TestCamera>(feed_, shape, keepSentUnits);
        ASSERT_TRUE(camera_->start());
        // Waits until the feed knows its video kind, so the first offer is answered for a feed
        // that has video.
        ASSERT_TRUE(waitFor([&] { return feed_->videoKind() != FeedVideoKind::None; }, 10s));
    }

    // A viewer that offered, got its answer and took it.
    struct Opened {
        WhepViewer* viewer = nullptr;
        WhepAnswer answer;
    };
    Opened openViewer(WhepViewer::Options options = {})
    {
        // viewers_ owns the viewer, so the raw pointer in Opened stays valid until TearDown.
        viewers_.push_back(std::make_unique<WhepViewer>(options));
        Opened opened { viewers_.back().get(), {} };
        const std::string offer = opened.viewer->makeOffer();
        EXPECT_FALSE(offer.empty());
        opened.answer = sessions_->open("cam1", offer, "10.77.0.2");
        // A refused offer has no SDP to take, so the viewer is left without an answer and the
        // caller checks the status.
        if (opened.answer.status == 201) {
            EXPECT_TRUE(opened.viewer->takeAnswer(opened.answer.sdp)) << opened.answer.sdp;
        }
        return opened;
    }

    test::LogBook log_;
    LiveLimits limits_;
    std::shared_ptr<LiveFeed> feed_;
    std::unique_ptr<WhepSessions> sessions_;
    std::unique_ptr<test::TestCamera> camera_;
    std::vector<std::unique_ptr<WhepViewer>> viewers_;
};

TEST_F(WhepSessionsTest, ViewerPlaysTheStationsEncodingInConstrainedBaseline)
{
    // A raw camera makes the feed encode, so the answer describes the station's own H.264.
    startWith(CameraShape { CameraKind::Raw, 320, 240, 25 });
    WhepViewer::Options options;
    // A browser's offer: several H.264 formats; the constrained baseline one in mode 1 fits.
    options.videoCaps = "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
                        "packetization-mode=(string)1,profile-level-id=(string)42e01f";
    const Opened opened = openViewer(options);
    ASSERT_EQ(opened.answer.status, 201) << opened.answer.reason << log_.all();
    // The answer carries a session id of 32 characters.
    EXPECT_EQ(opened.answer.sessionId.size(), 32u);
    const std::string& answer = opened.answer.sdp;
    EXPECT_NE(answer.find("a=rtpmap:102 H264/90000"), std::string::npos) << answer;
    EXPECT_NE(answer.find("packetization-mode=1"), std::string::npos) << answer;
    EXPECT_NE(answer.find("profile-level-id=42e01f"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=sendonly"), std::string::npos) << answer;
    // ICE candidates must use the veth addresses; the next check makes sure none of them points at
    // the loopback.
    EXPECT_TRUE(std::regex_search(answer, std::regex("a=candidate:.* 10\\.77\\.0\\.[12] "))) << answer;
    EXPECT_EQ(answer.find(" 127.0.0.1 "), std::string::npos) << "no loopback candidates\n" << answer;

    ASSERT_TRUE(waitFor([&] { return opened.viewer->pictures() > 0; }, 20s)) << log_.all();
    // After the first picture the viewer plays for 5.5 s. The window from 0.5 s to 5.5 s holds 125
    // pictures at 25 a second, and 90 % of that, 112.5, rounds down to 112.
    std::this_thread::sleep_for(5500ms);
    EXPECT_GE(opened.viewer->picturesBetween(500ms, 5500ms), 112) << "90 % of 25 pictures a second";
    EXPECT_EQ(sessions_->sessionCount(), 1);
    EXPECT_TRUE(feed_->encoderRunning());

    EXPECT_TRUE(sessions_->close(opened.answer.sessionId));
    // A second close of the same id returns false and changes nothing.
    EXPECT_FALSE(sessions_->close(opened.answer.sessionId)) << "a session ends once";
    EXPECT_EQ(sessions_->sessionCount(), 0);
    // Once the last viewer has left, the feed is no longer watched and its encoder stops, within
    // 10 s.
    EXPECT_TRUE(waitFor([&] { return !feed_->watched() && !feed_->encoderRunning(); }, 10s));
}

TEST_F(WhepSessionsTest, CameraStreamReachesTheViewerUnchanged)
{
    // At level 3.2 for its size: above the 3.1 the viewer offers, without level asymmetry.
    startWith(CameraShape { CameraKind::H264, 1280, 1024, 10 }, {}, true);
    WhepViewer::Options options;
    // keepUnits makes the viewer record what it received, and the true given to startWith does the
    // same for the camera; the comparison below uses both records.
    options.keepUnits = true;
    const Opened opened = openViewer(options);
    ASSERT_EQ(opened.answer.status, 201) << opened.answer.reason;
    // The camera stops only after 60 pictures have arrived, so its record covers what the viewer
    // got.
    ASSERT_TRUE(waitFor([&] { return opened.viewer->pictures() >= 60; }, 30s)) << log_.all();
    camera_->stop();

    // The slices (the coded pictures) arrive as the camera made them; only parameter sets
    // are repeated before key frames for viewers that join late.
    const auto slicesOf = [](const std::vector<std::vector<uint8_t>>& units) {
        std::vector<std::vector<uint8_t>> slices;
        for (const auto& unit : units)
            for (const auto& nal : splitNalUnits(unit))
                if (nalType(nal) == kNalSlice || nalType(nal) == kNalIdrSlice)
                    slices.emplace_back(nal.begin(), nal.end());
        return slices;
    };
    const auto sent = slicesOf(camera_->sentUnits());
    const auto received = slicesOf(opened.viewer->units());
    ASSERT_GE(received.size(), 60u);
    // The viewer joins mid-stream, so its first slice is looked up in the sent list and the
    // comparison starts there. Example: if received starts at sent slice 12 of 120, up to 108
    // pairs are compared.
    const auto start = std::find(sent.begin(), sent.end(), received.front());
    ASSERT_NE(start, sent.end()) << "the first slice the viewer got is none the camera sent";
    // The comparison runs until either list ends, and at least 50 pairs must be checked.
    const size_t compared = std::min<size_t>(received.size(), size_t(sent.end() - start));
    ASSERT_GE(compared, 50u);
    for (size_t i = 0; i < compared; ++i)
        ASSERT_EQ(received[i], *(start + i)) << "slice " << i;
    // The first slice the viewer received must be an IDR slice.
    EXPECT_EQ(nalType(received.front()), kNalIdrSlice) << "the viewer starts at a key frame";
}

TEST_F(WhepSessionsTest, SoundIsCarriedOrConvertedForTheBrowser)
{
    struct Case {
        CameraSound sound;
        const char* offered;
        const char* answered;
    };
    // Each case offers one audio format and expects the given rtpmap line in the answer.
    const Case cases[] = {
        // G.711 goes as it comes when the browser takes it.
        { CameraSound::Alaw, "application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000,payload=8",
          "a=rtpmap:8 PCMA/8000" },
        // AAC, which browsers do not take over WebRTC, becomes Opus.
        { CameraSound::Aac,
          "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,encoding-params=(string)2",
          "a=rtpmap:111 OPUS/48000" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answered);
        // Each case gets a fresh feed and camera carrying the sound kind under test.
        startWith(CameraShape { CameraKind::H264, 320, 240, 25, c.sound });
        // Waits until the feed reports a sound kind before the offer is made.
        ASSERT_TRUE(waitFor([&] { return feed_->soundKind() != FeedSoundKind::None; }, 10s));
        WhepViewer::Options options;
        options.soundCaps = c.offered;
        const Opened opened = openViewer(options);
        ASSERT_EQ(opened.answer.status, 201) << opened.answer.reason;
        EXPECT_NE(opened.answer.sdp.find(c.answered), std::string::npos) << opened.answer.sdp;
        EXPECT_TRUE(waitFor([&] { return opened.viewer->soundArrived() && opened.viewer->pictures() > 10; }, 20s))
            << "sound " << opened.viewer->soundArrived() << ", pictures " << opened.viewer->pictures() << "\n"
            << log_.all();
        // Ends this case's viewers, camera and sessions, so the next startWith begins clean.
        TearDown();
    }
}

TEST_F(WhepSessionsTest, OffersThatCannotBeServedAreRefusedWithTheirReason)
{
    LiveLimits limits;
    // At most one session, so the second good offer at the end is refused with 503.
    limits.maxSessions = 1;
    startWith(CameraShape { CameraKind::H264, 320, 240, 25 }, limits);
    const auto offering = [](const char* videoCaps) {
        WhepViewer::Options options;
        options.videoCaps = videoCaps;
        return options;
    };
    // These viewers are never opened; only their offers are used.
    WhepViewer vp8(offering("application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96"));
    WhepViewer modeZero(offering("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
                                 "packetization-mode=(string)0"));
    WhepViewer good(WhepViewer::Options {});
    struct Case {
        const char* what;
        std::string feed;
        std::string offer;
        int status;
    };
    // Expected status per offer: 400 for text that is not SDP and for a 70000-byte offer, 404 for
    // a camera that was never set, 406 when no offered video format is H.264 in packetization mode
    // 1.
    const Case cases[] = {
        { "no SDP", "cam1", "hello", 400 },
        { "too large", "cam1", "v=0\r\n" + std::string(70000, 'a'), 400 },
        { "unknown camera", "cam9", good.makeOffer(), 404 },
        { "VP8 only", "cam1", vp8.makeOffer(), 406 },
        { "H.264 in mode 0 only", "cam1", modeZero.makeOffer(), 406 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // None of these offers opens a session or hands out an id, and each refusal carries a
        // reason.
        const WhepAnswer answer = sessions_->open(c.feed, c.offer, "10.77.0.2");
        EXPECT_EQ(answer.status, c.status) << answer.reason;
        EXPECT_FALSE(answer.reason.empty());
        EXPECT_TRUE(answer.sessionId.empty());
    }
    EXPECT_EQ(sessions_->sessionCount(), 0);

    // A camera the station does not show (the admission says why): 404, logged once a minute.
    sessions_->setAdmission([](const std::string& feed) {
        // A non-empty reason refuses the camera; the empty string lets it through.
        return feed == "cam1" ? std::string("camera 1 is not shown on the web page") : std::string();
    });
    // Two refusals in a row produce only one log line.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(sessions_->open("cam1", good.makeOffer(), "10.77.0.2").status, 404);
    EXPECT_EQ(log_.count("WebRTC: refused a session for 10.77.0.2: camera 1 is not shown on the web page"), 1) << log_.all();
    // Setting an empty function removes the admission check again.
    sessions_->setAdmission({});

    const Opened first = openViewer();
    ASSERT_EQ(first.answer.status, 201) << first.answer.reason;
    // A temporary viewer is enough here, because the offer is refused and no answer needs to be
    // taken.
    const WhepAnswer second = sessions_->open("cam1", WhepViewer({}).makeOffer(), "10.77.0.2");
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(log_.count("WebRTC: refused a session for 10.77.0.2: 1 WebRTC sessions are open already"), 1) << log_.all();
}

TEST_F(WhepSessionsTest, QuietViewerIsEndedWhileAnActiveOneStays)
{
    LiveLimits limits;
    // A session on a viewer not heard from for ten seconds is ended.
    limits.idleTimeoutSeconds = 10;
    startWith(CameraShape { CameraKind::Raw, 320, 240, 25 }, limits);
    const Opened active = openViewer();
    const Opened leaving = openViewer();
    ASSERT_EQ(active.answer.status, 201);
    ASSERT_EQ(leaving.answer.status, 201);
    ASSERT_TRUE(waitFor([&] { return active.viewer->pictures() > 0 && leaving.viewer->pictures() > 0; }, 20s));
    // The viewer stops sending, so only the idle timeout can end its session.
    leaving.viewer->stop(); // the tab closed without a DELETE
    // The wait leaves room for the 10 s timeout plus the time the check takes to run.
    EXPECT_TRUE(waitFor([&] { return sessions_->sessionCount() == 1; }, 20s));
    EXPECT_EQ(log_.count("WebRTC: the session of 10.77.0.2 on camera 1 ended: nothing heard for 10 s"), 1) << log_.all();
    const int before = active.viewer->pictures();
    std::this_thread::sleep_for(3s);
    // At 25 pictures a second, 3 s bring about 75 pictures; more than 25 shows the other session
    // kept playing.
    EXPECT_GT(active.viewer->pictures(), before + 25) << "the active viewer still plays";
    EXPECT_EQ(sessions_->sessionCount(), 1);
}

TEST_F(WhepSessionsTest, RemovedCameraOrSwitchingOffEndsSessions)
{
    startWith(CameraShape { CameraKind::Raw, 320, 240, 25 });
    // Switched off: the open session ends with its reason, new offers are refused.
    ASSERT_EQ(openViewer().answer.status, 201);
    // Switching off ends the open session at once, as the count read right after shows.
    sessions_->setEnabled(false);
    EXPECT_EQ(sessions_->sessionCount(), 0);
    EXPECT_EQ(log_.count("WebRTC: the session of 10.77.0.2 on camera 1 ended: WebRTC was switched off."), 1) << log_.all();
    const Opened refused = openViewer();
    EXPECT_EQ(refused.answer.status, 503);
    EXPECT_EQ(log_.count("WebRTC: refused a session for 10.77.0.2: WebRTC is switched off on this station."), 1) << log_.all();
    // Once switched on again, offers are accepted as before.
    sessions_->setEnabled(true);

    const Opened opened = openViewer();
    ASSERT_EQ(opened.answer.status, 201);
    // Taking the feed away ends the session on it at once, and the feed stops being watched.
    sessions_->setFeed("cam1", nullptr);
    EXPECT_EQ(sessions_->sessionCount(), 0);
    EXPECT_EQ(log_.count("ended: the camera is no longer served"), 1) << log_.all();
    EXPECT_TRUE(waitFor([&] { return !feed_->watched(); }, 5s));
}

// The page a browser gets in the Chromium test: each camera played over WebRTC with WHEP,
// the way the station's start page will.
constexpr const char* kWhepPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>WebRTC</title>
<style>body{margin:0;background:#10151c;color:#dfe6ee;font:14px sans-serif}
div{display:inline-block;margin:8px}video{width:416px;background:#000;display:block}</style></head>
<body>
<div><video id="cam1" muted autoplay playsinline></video><span id="cam1-state">...</span></div>
<div><video id="cam2" muted autoplay playsinline></video><span id="cam2-state">...</span></div>
<script>
window.notes = [];
async function play(camera) {
  const video = document.getElementById(camera);
  const state = document.getElementById(camera + '-state');
  const pc = new RTCPeerConnection();
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  pc.ontrack = (event) => {
    if (event.track.kind === 'video')
      video.srcObject = event.streams.length ? event.streams[0] : new MediaStream([event.track]);
  };
  pc.onconnectionstatechange = () => { state.textContent = camera + ': ' + pc.connectionState; };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 3000);
  });
  const answer = await fetch('/whep/' + camera, {method: 'POST', headers: {'Content-Type': 'application/sdp'},
                                                 body: pc.localDescription.sdp});
  if (answer.status !== 201) throw new Error(camera + ': ' + answer.status + ' ' + await answer.text());
  await pc.setRemoteDescription({type: 'answer', sdp: await answer.text()});
}
for (const camera of ['cam1', 'cam2'])
  play(camera).catch((error) => { window.notes.push(String(error)); });
</script></body></html>
)";

// Just enough HTTP for the page and its WHEP requests, on the test's own network.
class WhepTestWebServer {
public:
    // Binds to vlive0's address with port 0 and reads the chosen port back. On any failure no
    // thread starts and port() stays 0, which the test checks.
    explicit WhepTestWebServer(WhepSessions& sessions)
        : sessions_(sessions)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "10.77.0.1", &address.sin_addr);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown makes the blocked accept4 fail, so serve returns and join does not hang.
    ~WhepTestWebServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable())
            thread_.join();
    }
    int port() const { return port_; }

private:
    // Serves one connection at a time, answering and closing each before the next accept. The
    // peer's address becomes the WHEP session's remote address.
    void serve()
    {
        while (true) {
            sockaddr_in peer {};
            socklen_t length = sizeof peer;
            const int connection = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            answer(connection, text);
            ::close(connection);
        }
    }

    // Reads until the head and as many body bytes as Content-Length names are in; a connection
    // closed earlier gets no reply. Without Content-Length the body is empty.
    void answer(int connection, const std::string& peer)
    {
        std::string request;
        char buffer[8192];
        size_t headerEnd = std::string::npos;
        size_t bodyLength = 0;
        while (true) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            request.append(buffer, size_t(got));
            // The head is searched only until it is found; later reads only add body bytes.
            if (headerEnd == std::string::npos && (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
                std::smatch length;
                const std::string head = request.substr(0, headerEnd);
                if (std::regex_search(head, length, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)")))
                    bodyLength = std::stoul(length[1]);
            }
            if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + bodyLength)
                break;
        }
        const std::string line = request.substr(0, request.find("\r\n"));
        const std::string body = request.substr(headerEnd + 4, bodyLength);
        std::smatch whep;
        std::string reply;
        // Routes GET / to the page and POST /whep/cam plus one digit to the sessions; anything
        // else gets 404.
        if (line.rfind("GET / ", 0) == 0) {
            reply = respond("200 OK", "text/html", kWhepPage);
        } else if (std::regex_search(line, whep, std::regex("^POST /whep/(cam[0-9]) "))) {
            const WhepAnswer answer = sessions_.open(whep[1], body, peer);
            // A created session answers with its SDP and a Location of /whep/<camera>/<id>. A
            // refusal passes on the status from the sessions and puts their reason in the body.
            reply = answer.status == 201 ? respond("201 Created", "application/sdp", answer.sdp,
                                                   "Location: /whep/" + std::string(whep[1]) + "/" + answer.sessionId + "\r\n")
                                         : respond(std::to_string(answer.status) + " Refused", "text/plain", answer.reason);
        } else {
            reply = respond("404 Not Found", "text/plain", "not here");
        }
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    // Builds an HTTP/1.1 response that closes the connection, with Content-Length taken from the
    // body; extra must be whole header lines that end in \r\n.
    static std::string respond(const std::string& status, const std::string& type, const std::string& body,
                               const std::string& extra = {})
    {
        return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    }

    WhepSessions& sessions_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(WhepSessionsTest, ChromiumPlaysTwoCamerasThroughWebRtc)
{
    // Camera 1 is encoded here from raw pictures; camera 2 sends its own H.264 (High, at level
    // 3.2 for its picture size, above the 3.1 Chromium offers), passed on.
    startWith(CameraShape { CameraKind::Raw, 320, 240, 25, CameraSound::Alaw });
    // The second feed shares the limits and the log. It is registered as cam2, so the page's
    // second video gets it.
    auto secondFeed = std::make_shared<LiveFeed>("camera 2", limits_, log_.function());
    test::TestCamera secondCamera(secondFeed, CameraShape { CameraKind::H264, 1280, 1024, 10 });
    ASSERT_TRUE(secondCamera.start());
    sessions_->setFeed("cam2", secondFeed);
    WhepTestWebServer web(*sessions_);
    ASSERT_GT(web.port(), 0);

    // The screenshot is written next to the test binaries.
    const std::string screenshot = std::string(VANTRY_TEST_BIN_DIR) + "/../test-screenshots/whep-chromium.png";
    std::string output;
    // The script loads the page from the test web server on vlive0 and writes the screenshot; its
    // output is checked below for each video's size.
    const int exit = vantry::test::runCommand(
        "/usr/bin/python3 " + vantry::test::shellQuote(std::string(VANTRY_SOURCE_DIR) + "/tests/liveout/whep_in_chromium.py")
            + " http://10.77.0.1:" + std::to_string(web.port()) + "/ " + vantry::test::shellQuote(screenshot),
        &output);
    // Exit status 77 from the script means Chromium is missing, and the test is skipped.
    if (exit == 77)
        GTEST_SKIP() << "no Chromium";
    EXPECT_EQ(exit, 0) << output << log_.all();
    // Each video must play at its camera's own picture size: 320x240 for cam1 and 1280x1024 for
    // cam2.
    EXPECT_NE(output.find(R"("id": "cam1", "stream": "", "width": 320, "height": 240)"), std::string::npos) << output;
    EXPECT_NE(output.find(R"("id": "cam2", "stream": "", "width": 1280, "height": 1024)"), std::string::npos) << output;
    // Both sessions are still open after the script has finished.
    EXPECT_EQ(sessions_->sessionCount(), 2);
}

TEST(WhepStunServer, IsNormalisedOrRefused)
{
    struct Case {
        const char* given;
        std::optional<std::string> used;
    };
    const Case cases[] = {
        { "", std::string() },
        { "  ", std::string() },
        { "stun.example.org", std::string("stun://stun.example.org:3478") },
        { "stun.example.org:19302", std::string("stun://stun.example.org:19302") },
        { "stun:10.0.0.1:3478", std::string("stun://10.0.0.1:3478") },
        { "stun://stun.example.org:3479", std::string("stun://stun.example.org:3479") },
        { "stun.example.org:0", std::nullopt },
        { "stun.example.org:99999", std::nullopt },
        { "stun.example.org:port", std::nullopt },
        { "two words:3478", std::nullopt },
        { "host\";rm -rf /", std::nullopt },
        { ":3478", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalisedStunServer(c.given), c.used) << c.given;
}

} // namespace
} // namespace vantry::liveout
