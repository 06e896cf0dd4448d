// Our own RTSP reader against the fake camera on the loopback, directly and through a small
// proxy that cuts the camera's bytes at awkward places or drops one of its packets.
#include "fake_camera.h"
#include "netcam/camera_url.h"
#include "netcam/network_source.h"

#include "platform/listen_socket.h"
#include "platform/unique_fd.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vantry::netcam;
using namespace vantry::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "operator";
constexpr const char* kPassword = "Cam-Pass#42";

// Forwards one client's connection to the camera. What the client sends goes on as it is; what
// the camera sends is cut into pieces of the given sizes (cycling), or has one RTP packet taken
// out: the `dropFragment`-th middle fragment of a fragmented NAL unit on channel 0.
class CameraProxy {
public:
    CameraProxy(int cameraPort, std::vector<size_t> pieces, int dropFragment = 0)
        : cameraPort_(cameraPort)
        , pieces_(std::move(pieces))
        , dropFragment_(dropFragment)
    {
        vantry::platform::ListenRequest request;
        request.address = "127.0.0.1";
        request.backlog = 4;
        vantry::platform::ListenResult listening = vantry::platform::listenTcp(request);
        if (listening) {
            listen_ = std::move(listening.socket);
            port_ = listening.port;
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~CameraProxy()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int port() const { return port_; }
    int dropped() const { return dropped_.load(); }
    // The requests the client made, in order ("OPTIONS", "DESCRIBE", ...), and how many of
    // them carried credentials.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    int authorised()
    {
        std::lock_guard<std::mutex> g(lock_);
        return authorised_;
    }

private:
    void serve()
    {
        while (!stopping_) {
            pollfd entry { listen_.get(), POLLIN, 0 };
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            vantry::platform::UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client)
                continue;
            vantry::platform::UniqueFd camera(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(cameraPort_));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(camera.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                continue;
            relay(client.get(), camera.get());
        }
    }

    bool sendAll(int fd, const uint8_t* data, size_t size)
    {
        while (size > 0) {
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }

    void noteRequests(const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock_);
        fromClient_ += text;
        size_t end;
        while ((end = fromClient_.find("\r\n\r\n")) != std::string::npos) {
            const std::string head = fromClient_.substr(0, end);
            requests_.push_back(head.substr(0, head.find(' ')));
            if (head.find("Authorization:") != std::string::npos)
                ++authorised_;
            fromClient_.erase(0, end + 4);
        }
    }

    // Passes the camera's bytes on, whole frames at a time when a packet may be dropped.
    bool toClient(int client)
    {
        size_t at = 0;
        while (at < pending_.size()) {
            size_t length = pending_.size() - at;
            if (dropFragment_ > 0 && pending_[at] == '$') {
                if (length < 4)
                    break;
                const size_t frame = 4 + (static_cast<size_t>(pending_[at + 2]) << 8 | pending_[at + 3]);
                if (length < frame)
                    break;
                length = frame;
                const uint8_t* rtp = pending_.data() + at + 4;
                // A middle fragment: nothing but the missing bytes (and the sequence number) tells.
                const bool middleFragment = pending_[at + 1] == 0 && frame > 4 + 14 && (rtp[12] & 0x1f) == 28 && (rtp[13] & 0xc0) == 0;
                if (middleFragment && ++fragments_ == dropFragment_) {
                    dropped_++;
                    at += length;
                    continue;
                }
            } else if (dropFragment_ > 0) {
                const size_t dollar = std::string_view(reinterpret_cast<const char*>(pending_.data() + at), length).find('$');
                if (dollar != std::string_view::npos)
                    length = dollar;
            }
            // Cut what goes out into the pieces asked for.
            size_t sent = 0;
            while (sent < length) {
                const size_t piece = pieces_.empty() ? length - sent : std::min(pieces_[nextPiece_++ % pieces_.size()], length - sent);
                if (!sendAll(client, pending_.data() + at + sent, piece))
                    return false;
                sent += piece;
            }
            at += length;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at));
        return true;
    }

    void relay(int client, int camera)
    {
        pending_.clear();
        uint8_t buffer[65536];
        while (!stopping_) {
            pollfd entries[2] = { { client, POLLIN, 0 }, { camera, POLLIN, 0 } };
            if (::poll(entries, 2, 50) <= 0)
                continue;
            if (entries[0].revents) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    return;
                noteRequests(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(got)));
                if (!sendAll(camera, buffer, static_cast<size_t>(got)))
                    return;
            }
            if (entries[1].revents) {
                const ssize_t got = ::recv(camera, buffer, sizeof buffer, 0);
                if (got <= 0)
                    return;
                pending_.insert(pending_.end(), buffer, buffer + got);
                if (!toClient(client))
                    return;
            }
        }
    }

    int cameraPort_;
    std::vector<size_t> pieces_;
    int dropFragment_;
    vantry::platform::UniqueFd listen_;
    int port_ = 0;
    std::atomic<bool> stopping_ { false };
    std::thread thread_;
    std::vector<uint8_t> pending_;
    size_t nextPiece_ = 0;
    int fragments_ = 0;
    std::atomic<int> dropped_ { 0 };
    std::mutex lock_;
    std::string fromClient_;
    std::vector<std::string> requests_;
    int authorised_ = 0;
};

struct Received {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> units;
    std::vector<CodedPicture> infos;
    std::vector<SourceEvent> events;
    std::vector<std::string> texts;

    SourceCallbacks callbacks()
    {
        SourceCallbacks c;
        c.coded = [this](const CodedPicture& p) {
            std::lock_guard<std::mutex> g(lock);
            units.emplace_back(p.data, p.data + p.size);
            CodedPicture copy = p;
            copy.data = nullptr;
            infos.push_back(copy);
        };
        c.event = [this](const SourceEvent& e) {
            if (std::getenv("NETCAM_TEST_VERBOSE"))
                std::fprintf(stderr, "event %d %s: %s (%s) attempt %d\n", static_cast<int>(e.kind), streamRoleName(e.role),
                             problemText(e.problem), e.detail.c_str(), e.attempt);
            std::lock_guard<std::mutex> g(lock);
            events.push_back(e);
            texts.push_back(e.detail);
        };
        return c;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return units.size();
    }
    std::optional<SourceEvent> firstLost()
    {
        std::lock_guard<std::mutex> g(lock);
        for (const SourceEvent& e : events)
            if (e.kind == SourceEventKind::Lost)
                return e;
        return std::nullopt;
    }
};

SourceSettings settingsFor(const std::string& url)
{
    SourceSettings settings;
    settings.url = url;
    settings.timing.firstRetryMs = 200;
    settings.timing.maxRetryMs = 400;
    settings.timing.connectTimeoutMs = 4000;
    settings.timing.keyFrameTimeoutMs = 4000;
    settings.timing.stallTimeoutMs = 3000;
    return settings;
}

// Where each handed-over unit stands in the clip (-1: it is none of the clip's pictures).
std::vector<int> clipPositions(const std::vector<CodedUnit>& clip, const std::vector<std::vector<uint8_t>>& units)
{
    std::vector<std::vector<std::vector<uint8_t>>> clipNals;
    for (const CodedUnit& unit : clip)
        clipNals.push_back(nalUnits(unit.bytes.data(), unit.bytes.size()));
    std::vector<int> positions;
    for (const auto& unit : units) {
        const auto nals = nalUnits(unit.data(), unit.size());
        int found = -1;
        for (size_t i = 0; i < clipNals.size() && found < 0; ++i)
            if (clipNals[i] == nals)
                found = static_cast<int>(i);
        positions.push_back(found);
    }
    return positions;
}

class RtspReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Colour bars: pictures large enough to be sent in several fragments each. Heights that
        // are no multiple of 16 make the parameter sets crop the coded picture.
        h264_ = makeClip(FakeCodec::H264, 320, 180, 25, 40, 10, 800, "smpte horizontal-speed=4");
        h265_ = makeClip(FakeCodec::H265, 352, 198, 25, 40, 10, 800, "smpte horizontal-speed=4");
    }
    static std::vector<CodedUnit> h264_;
    static std::vector<CodedUnit> h265_;
};
std::vector<CodedUnit> RtspReaderTest::h264_;
std::vector<CodedUnit> RtspReaderTest::h265_;

// The camera's pictures byte for byte over two passes of its clip, whichever codec and
// authentication it uses; a wrong password is refused after exactly one retry.
TEST_F(RtspReaderTest, HandsOverTheCamerasOwnPicturesWithEitherCodecAndEitherAuthentication)
{
    const struct {
        const char* name;
        FakeCodec codec;
        FakeRtspCamera::Auth auth;
        int width;
        int height;
    } cases[] = {
        { "H.264, Digest", FakeCodec::H264, FakeRtspCamera::Auth::DigestOnly, 320, 180 },
        { "H.265, Basic", FakeCodec::H265, FakeRtspCamera::Auth::BasicOnly, 352, 198 },
        { "H.264, Basic", FakeCodec::H264, FakeRtspCamera::Auth::BasicOnly, 320, 180 },
        { "H.265, Digest", FakeCodec::H265, FakeRtspCamera::Auth::DigestOnly, 352, 198 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CodedUnit>& clip = c.codec == FakeCodec::H264 ? h264_ : h265_;
        ASSERT_EQ(clip.size(), 40u);
        FakeRtspCamera camera(0, kUser, kPassword);
        camera.setAuth(c.auth);
        FakeStream stream;
        stream.codec = c.codec;
        stream.clip = clip;
        camera.addStream(stream);
        ASSERT_TRUE(camera.start());
        CameraProxy proxy(camera.port(), {});

        Received got;
        NetworkSource source(settingsFor(withCredentials("rtsp://127.0.0.1:" + std::to_string(proxy.port()) + "/main", kUser, kPassword)),
                             got.callbacks());
        ASSERT_TRUE(source.start());
        ASSERT_TRUE(waitFor([&] { return got.count() >= 70; }, 20s)) << got.count();
        source.stop();
        std::lock_guard<std::mutex> g(got.lock);
        const std::vector<int> positions = clipPositions(clip, got.units);
        ASSERT_GE(positions.front(), 0);
        EXPECT_TRUE(clip[static_cast<size_t>(positions.front())].keyFrame);
        for (size_t i = 0; i < 70; ++i) {
            ASSERT_EQ(positions[i], (positions.front() + static_cast<int>(i)) % 40) << "picture " << i;
            EXPECT_EQ(got.infos[i].keyFrame, clip[static_cast<size_t>(positions[i])].keyFrame) << "picture " << i;
            EXPECT_EQ(got.infos[i].width, c.width);
            EXPECT_EQ(got.infos[i].height, c.height);
            if (i > 0) {
                EXPECT_GT(got.infos[i].ptsNs, got.infos[i - 1].ptsNs) << "picture " << i;
            }
        }
        // The password was asked for once, then sent with every request.
        const std::vector<std::string> requests = proxy.requests();
        ASSERT_GE(requests.size(), 4u);
        EXPECT_EQ(requests[0], "OPTIONS");
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "PLAY"), 1);

        // The same camera with a wrong password: refused, asked twice and no more.
        Received refused;
        CameraProxy counting(camera.port(), {});
        SourceSettings wrong = settingsFor(
            withCredentials("rtsp://127.0.0.1:" + std::to_string(counting.port()) + "/main", kUser, std::string(kPassword) + "!"));
        wrong.timing.reconnect = false;
        NetworkSource other(wrong, refused.callbacks());
        ASSERT_TRUE(other.start());
        ASSERT_TRUE(waitFor([&] { return refused.firstLost().has_value(); }, 10s));
        EXPECT_EQ(refused.firstLost()->problem, Problem::Refused) << refused.firstLost()->detail;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(counting.requests(), (std::vector<std::string> { "OPTIONS", "DESCRIBE", "DESCRIBE" }));
        EXPECT_EQ(counting.authorised(), 1);
        std::lock_guard<std::mutex> r(refused.lock);
        for (const std::string& text : refused.texts)
            EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
        EXPECT_TRUE(refused.units.empty());
    }
}

// TCP may cut the camera's bytes anywhere: inside the interleaved frame header, inside an RTP
// header, between the answer's head and body. None of it may change a picture.
TEST_F(RtspReaderTest, BytesArrivingInAwkwardPiecesMakeTheSamePictures)
{
    FakeRtspCamera camera(0, kUser, kPassword);
    FakeStream stream;
    stream.clip = h264_;
    stream.withSound = true; // G.711 on channels 2-3, interleaved with the video
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());
    const struct {
        const char* name;
        std::vector<size_t> pieces;
    } cases[] = {
        { "a byte at a time", { 1 } },
        { "odd pieces", { 3, 1, 7, 2, 13, 5, 1, 1, 29, 4 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraProxy proxy(camera.port(), c.pieces);
        Received got;
        std::atomic<int> soundPackets { 0 };
        SourceCallbacks callbacks = got.callbacks();
        callbacks.sound = [&](const SoundPacket& p) {
            if (p.codec == SoundCodec::Alaw && p.size > 0)
                soundPackets++;
        };
        NetworkSource source(settingsFor(withCredentials("rtsp://127.0.0.1:" + std::to_string(proxy.port()) + "/main", kUser, kPassword)),
                             callbacks);
        ASSERT_TRUE(source.start());
        ASSERT_TRUE(waitFor([&] { return got.count() >= 30; }, 30s)) << got.count();
        source.stop();
        std::lock_guard<std::mutex> g(got.lock);
        const std::vector<int> positions = clipPositions(h264_, got.units);
        ASSERT_GE(positions.front(), 0);
        for (size_t i = 0; i < 30; ++i)
            ASSERT_EQ(positions[i], (positions.front() + static_cast<int>(i)) % 40) << "picture " << i;
        EXPECT_GT(soundPackets.load(), 5);
        for (const SourceEvent& e : got.events)
            EXPECT_NE(e.kind, SourceEventKind::Lost) << problemText(e.problem) << ": " << e.detail;
    }
}

// A camera that announces a short session timeout is kept alive at half of it, also while its
// pictures pour in, and is told when we go.
TEST_F(RtspReaderTest, KeepsTheSessionAliveWhileStreamingAndEndsItOnStop)
{
    FakeRtspCamera camera(0, "", "");
    camera.setSessionTimeout(2);
    FakeStream stream;
    stream.clip = h264_;
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());
    CameraProxy proxy(camera.port(), {});
    Received got;
    NetworkSource source(settingsFor("rtsp://127.0.0.1:" + std::to_string(proxy.port()) + "/main"), got.callbacks());
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(waitFor([&] { return got.count() >= 5; }, 10s));
    std::this_thread::sleep_for(4s);
    source.stop();
    ASSERT_TRUE(waitFor(
        [&] {
            const auto requests = proxy.requests();
            return !requests.empty() && requests.back() == "TEARDOWN";
        },
        5s));
    const std::vector<std::string> requests = proxy.requests();
    const auto keepAlives = std::count_if(requests.begin() + 4, requests.end(),
                                          [](const std::string& r) { return r == "GET_PARAMETER" || r == "OPTIONS"; });
    EXPECT_GE(keepAlives, 3) << "requests after PLAY: " << requests.size() - 4;
    EXPECT_LE(keepAlives, 6);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "TEARDOWN"), 1);
}

// What the reader does not unpack, an MJPEG camera, goes on through the general pipeline in the
// same attempt: pictures come, and nothing is reported lost.
TEST_F(RtspReaderTest, AnMjpegCameraIsHandedToTheGeneralPipelineWithoutALoss)
{
    FakeRtspCamera camera(0, kUser, kPassword);
    FakeStream stream;
    stream.codec = FakeCodec::Jpeg;
    stream.clip = makeClip(FakeCodec::Jpeg, 320, 240, 10, 10, 1);
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());
    Received got;
    NetworkSource source(settingsFor(withCredentials(camera.url("/main", false), kUser, kPassword)), got.callbacks());
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(waitFor([&] { return got.count() >= 10; }, 20s)) << got.count();
    source.stop();
    std::lock_guard<std::mutex> g(got.lock);
    EXPECT_EQ(got.infos.front().codec, VideoCodec::Mjpeg);
    int connecting = 0;
    for (const SourceEvent& e : got.events) {
        EXPECT_NE(e.kind, SourceEventKind::Lost) << problemText(e.problem) << ": " << e.detail;
        connecting += e.kind == SourceEventKind::Connecting ? 1 : 0;
        if (e.kind == SourceEventKind::Playing) {
            EXPECT_EQ(e.attempt, 1);
        }
    }
    EXPECT_EQ(connecting, 1);
}

// A camera that takes the connection and then says nothing holds nobody up: stop() is done at
// once, and left alone the wait ends as "no answer".
TEST_F(RtspReaderTest, ASilentCameraNeitherHoldsUpStopNorWaitsForever)
{
    vantry::platform::ListenRequest request;
    request.address = "127.0.0.1";
    vantry::platform::ListenResult silent = vantry::platform::listenTcp(request);
    ASSERT_TRUE(silent);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(silent.port) + "/main";
    {
        Received got;
        std::atomic<bool> stopped { false };
        SourceCallbacks callbacks = got.callbacks();
        callbacks.event = [&](const SourceEvent& e) { stopped = stopped || e.kind == SourceEventKind::Stopped; };
        NetworkSource source(settingsFor(url), callbacks);
        ASSERT_TRUE(source.start());
        std::this_thread::sleep_for(300ms); // connected (the backlog takes it), OPTIONS sent
        const auto asked = std::chrono::steady_clock::now();
        source.stop();
        ASSERT_TRUE(waitFor([&] { return stopped.load(); }, 2s));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    }
    Received got;
    SourceSettings settings = settingsFor(url);
    settings.timing.connectTimeoutMs = 1000;
    NetworkSource source(settings, got.callbacks());
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(waitFor([&] { return got.firstLost().has_value(); }, 5s));
    EXPECT_EQ(got.firstLost()->problem, Problem::NoAnswer) << got.firstLost()->detail;
}

// A fragment lost in the middle of a picture: that picture and the ones that depend on it are
// not handed on, nothing broken is, and pictures come again from the next key frame.
TEST_F(RtspReaderTest, ALostFragmentDropsPicturesUpToTheNextKeyFrameAndNoBrokenOne)
{
    FakeRtspCamera camera(0, "", "");
    FakeStream stream;
    stream.clip = h264_;
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());
    CameraProxy proxy(camera.port(), {}, 25);

    Received got;
    SourceSettings settings = settingsFor("rtsp://127.0.0.1:" + std::to_string(proxy.port()) + "/main");
    settings.decode = true;
    std::atomic<int> pictures { 0 };
    SourceCallbacks callbacks = got.callbacks();
    callbacks.picture = [&](const Picture&) { pictures++; };
    NetworkSource source(settings, callbacks);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(waitFor([&] { return proxy.dropped() == 1 && got.count() >= 60; }, 30s)) << got.count();
    source.stop();
    std::lock_guard<std::mutex> g(got.lock);
    const std::vector<int> positions = clipPositions(h264_, got.units);
    int gaps = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
        ASSERT_GE(positions[i], 0) << "picture " << i << " is none the camera sent";
        if (i > 0 && positions[i] != (positions[i - 1] + 1) % 40) {
            ++gaps;
            // What comes after the hole starts a decoder again.
            EXPECT_TRUE(h264_[static_cast<size_t>(positions[i])].keyFrame) << "picture " << i;
            EXPECT_TRUE(got.infos[i].keyFrame);
        }
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_GT(pictures.load(), 10);
    for (const SourceEvent& e : got.events)
        EXPECT_NE(e.kind, SourceEventKind::Lost) << problemText(e.problem);
}

// A decoder that stops for longer than the backlog it may keep (the picture callback blocks)
// holds up neither the coded pictures, which the recording takes on the reader's thread, nor
// does it come back to a pile of stale pictures: decoding goes on from a fresh key frame.
TEST_F(RtspReaderTest, AStalledDecoderHoldsUpNoRecordingAndComesBackToFreshPictures)
{
    FakeRtspCamera camera(0, "", "");
    FakeStream stream;
    stream.clip = h264_;
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());

    Received got;
    SourceSettings settings = settingsFor("rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/main");
    settings.timing.stallTimeoutMs = 10000;
    settings.decode = true;
    std::atomic<int> pictures { 0 };
    std::atomic<size_t> codedAtStall { 0 };
    std::atomic<size_t> codedAfterStall { 0 };
    std::atomic<int64_t> worstAgeAfterStallNs { 0 };
    SourceCallbacks callbacks = got.callbacks();
    callbacks.picture = [&](const Picture& picture) {
        const int n = ++pictures;
        if (n == 5) {
            codedAtStall = got.count();
            std::this_thread::sleep_for(4s);
            codedAfterStall = got.count();
        } else if (n > 5 && n <= 30) {
            const int64_t now =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
            worstAgeAfterStallNs = std::max(worstAgeAfterStallNs.load(), now - picture.ptsNs);
        }
    };
    NetworkSource source(settings, callbacks);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(waitFor([&] { return pictures.load() > 30; }, 30s)) << pictures.load();
    source.stop();
    // 25 pictures a second went on arriving while the decoder slept.
    EXPECT_GE(codedAfterStall - codedAtStall, 75u);
    // None of what came after the pause had waited the whole pause: at most the kept backlog
    // (2 s) and the camera's key frame spacing (0.4 s).
    EXPECT_LT(worstAgeAfterStallNs.load(), int64_t { 3'000'000'000 });
    for (const SourceEvent& e : got.events)
        EXPECT_NE(e.kind, SourceEventKind::Lost) << problemText(e.problem);
}

} // namespace
