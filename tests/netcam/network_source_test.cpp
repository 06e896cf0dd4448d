// The network source against cameras made here: an RTSP camera with a user name and password
// (GStreamer's RTSP server library), an HTTP MJPEG camera, a clip file, and a camera program
// that is killed and started again.
#include "fake_camera.h"
#include "netcam/camera_url.h"
#include "netcam/network_source.h"

#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/temp_folder.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <signal.h>

using namespace vantry::netcam;
using namespace vantry::test;
using namespace std::chrono_literals;

namespace {

// The password is checked for in every event text and in the redacted URL, so any place it turns
// up there is a leak.
constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "Tr0ub4dor&3";

// Everything a source hands over, kept for the checks.
struct Collected {
    // Callbacks run on the source's threads while the test reads, so every vector below is guarded
    // by this lock; a test that reads the vectors directly takes it first.
    std::mutex lock;
    std::vector<SourceEvent> events;
    // coded and codedInfo grow together, one entry per coded callback, so index i of each
    // describes the same picture.
    std::vector<std::vector<uint8_t>> coded;
    std::vector<CodedPicture> codedInfo; // data pointers cleared
    std::vector<Picture> pictures;       // planes cleared
    std::vector<SoundPacket> sound;      // data cleared
    std::vector<std::string> texts;      // every text a source gave

    // The callbacks capture this, so the Collected must outlive any source given them; a kind
    // turned off is left unset, while the event callback is always set.
    SourceCallbacks callbacks(bool wantCoded = true, bool wantPictures = true, bool wantSound = true)
    {
        SourceCallbacks c;
        if (wantCoded)
            c.coded = [this](const CodedPicture& p) {
                std::lock_guard<std::mutex> g(lock);
                this->coded.emplace_back(p.data, p.data + p.size);
                CodedPicture copy = p;
                copy.data = nullptr;
                codedInfo.push_back(copy);
            };
        if (wantPictures)
            c.picture = [this](const Picture& p) {
                std::lock_guard<std::mutex> g(lock);
                Picture copy = p;
                // The planes must be readable during the call.
                volatile uint8_t touch =
                    p.planes[0][0] ^ p.planes[1][0] ^ p.planes[2][0] ^ p.planes[0][p.strides[0] * (p.height - 1) + p.width - 1];
                (void)touch;
                // The plane pointers are cleared so that no copy keeps a pointer past the call.
                std::fill(std::begin(copy.planes), std::end(copy.planes), nullptr);
                this->pictures.push_back(copy);
            };
        if (wantSound)
            c.sound = [this](const SoundPacket& p) {
                std::lock_guard<std::mutex> g(lock);
                SoundPacket copy = p;
                copy.data = nullptr;
                copy.config = nullptr;
                this->sound.push_back(copy);
            };
        // The verbose print happens outside the lock; each event then adds two texts, its detail
        // and its problem's text, so the password checks cover both.
        c.event = [this](const SourceEvent& e) {
            if (std::getenv("NETCAM_TEST_VERBOSE"))
                std::fprintf(stderr, "event %d %s: %s (%s) retry %d\n", static_cast<int>(e.kind), streamRoleName(e.role),
                             problemText(e.problem), e.detail.c_str(), e.retryInMs);
            std::lock_guard<std::mutex> g(lock);
            events.push_back(e);
            texts.push_back(e.detail);
            texts.push_back(problemText(e.problem));
        };
        return c;
    }
    // Counts under the lock, so it can be polled from waitFor while events keep arriving.
    size_t count(SourceEventKind kind)
    {
        std::lock_guard<std::mutex> g(lock);
        return std::count_if(events.begin(), events.end(), [&](const SourceEvent& e) { return e.kind == kind; });
    }
    // Returns a copy of the earliest event of that kind, not a reference, so the vector may grow
    // afterwards.
    std::optional<SourceEvent> first(SourceEventKind kind)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const SourceEvent& e : events)
            if (e.kind == kind)
                return e;
        return std::nullopt;
    }
    size_t codedCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return coded.size();
    }
    size_t pictureCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return pictures.size();
    }
};

// Short delays so the tests finish quickly: with doubling from 200 up to 1600 the first retries
// are 200, 400, 800 and 1600 ms, which the tests check.
SourceTiming quickTiming()
{
    SourceTiming timing;
    timing.firstRetryMs = 200;
    timing.maxRetryMs = 1600;
    timing.connectTimeoutMs = 4000;
    timing.keyFrameTimeoutMs = 4000;
    timing.stallTimeoutMs = 2000;
    return timing;
}

// Where a run of coded pictures starts in the clip, -1 when the first does not match any.
int clipIndexOf(const std::vector<CodedUnit>& clip, const std::vector<uint8_t>& unit)
{
    // Comparing NAL units without their start codes, so a 3-byte and a 4-byte start code match;
    // the scan returns the earliest clip picture that matches.
    const auto wanted = nalUnits(unit.data(), unit.size());
    for (size_t i = 0; i < clip.size(); ++i)
        if (nalUnits(clip[i].bytes.data(), clip[i].bytes.size()) == wanted)
            return static_cast<int>(i);
    return -1;
}

class NetworkSourceTest : public ::testing::Test {
protected:
    // Both clips are encoded once for the whole suite: 50 pictures at 25 a second with a key frame
    // every 10, so pictures 0, 10, 20, 30 and 40 are key frames.
    static void SetUpTestSuite()
    {
        clip_ = makeClip(FakeCodec::H264, 320, 240, 25, 50, 10);
        subClip_ = makeClip(FakeCodec::H264, 160, 96, 25, 50, 10);
    }
    static std::vector<CodedUnit> clip_;
    static std::vector<CodedUnit> subClip_;
};
std::vector<CodedUnit> NetworkSourceTest::clip_;
std::vector<CodedUnit> NetworkSourceTest::subClip_;

TEST_F(NetworkSourceTest, RtspCameraWithPasswordHandsOverItsOwnCodedPicturesAndScaledThinnedPictures)
{
    ASSERT_EQ(clip_.size(), 50u);
    FakeRtspCamera camera(0, kUser, kPassword);
    FakeStream stream;
    stream.clip = clip_;
    // Without aacSound the tone is G.711 A-law, checked below as Alaw at 8000.
    stream.withSound = true;
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());

    Collected got;
    SourceSettings settings;
    settings.url = camera.url("/main");
    settings.pictureWidth = 160;
    settings.pictureHeight = 120;
    settings.pictureRate = 5;
    settings.decode = true;
    settings.timing = quickTiming();
    NetworkSource source(settings, got.callbacks());
    ASSERT_TRUE(source.start());
    // 60 is more than the clip's 50 pictures, so the pictures compared cross the clip's loop at
    // least once.
    ASSERT_TRUE(waitFor([&] { return got.codedCount() >= 60; }, 20s)) << got.codedCount() << " coded pictures";
    source.stop();
    ASSERT_TRUE(waitFor([&] { return got.count(SourceEventKind::Stopped) == 1; }, 5s));

    std::lock_guard<std::mutex> g(got.lock);
    // The first picture handed over is a key frame with its parameter sets; from there on the
    // bytes are the camera's, picture for picture, across the clip's loop.
    ASSERT_TRUE(got.codedInfo.front().keyFrame);
    const int start = clipIndexOf(clip_, got.coded.front());
    auto describe = [](const std::vector<uint8_t>& unit) {
        std::string text;
        for (const auto& nal : nalUnits(unit.data(), unit.size()))
            text += std::to_string(nal.empty() ? -1 : nal[0] & 0x1f) + ":" + std::to_string(nal.size()) + " ";
        return text;
    };
    // On failure the message shows each NAL unit as type and size, the type being the low five
    // bits of its first byte as in H.264, to show where arrival and clip part.
    ASSERT_GE(start, 0) << "arrived " << describe(got.coded.front()) << " clip starts " << describe(clip_[0].bytes) << " / "
                        << describe(clip_[10].bytes) << " then " << describe(got.coded[10]) << " / " << describe(got.coded[20]);
    EXPECT_TRUE(clip_[static_cast<size_t>(start)].keyFrame);
    for (size_t i = 0; i < 60; ++i) {
        // The index wraps with the clip: start 40 and i 15 give clip picture 5.
        const CodedUnit& sent = clip_[(static_cast<size_t>(start) + i) % clip_.size()];
        ASSERT_EQ(nalUnits(got.coded[i].data(), got.coded[i].size()), nalUnits(sent.bytes.data(), sent.bytes.size()))
            << "picture " << i;
        EXPECT_EQ(got.codedInfo[i].keyFrame, sent.keyFrame) << "picture " << i;
        EXPECT_EQ(got.codedInfo[i].codec, VideoCodec::H264);
        EXPECT_EQ(got.codedInfo[i].width, 320);
        if (i > 0) {
            // Times must rise strictly, also where the clip starts over.
            EXPECT_GT(got.codedInfo[i].ptsNs, got.codedInfo[i - 1].ptsNs) << "picture " << i;
        }
    }
    // Decoded pictures at the asked size, about five a second over the pictures' own time.
    ASSERT_GE(got.pictures.size(), 5u);
    for (const Picture& p : got.pictures) {
        EXPECT_EQ(p.width, 160);
        EXPECT_EQ(p.height, 120);
        EXPECT_EQ(p.from, StreamRole::Main);
    }
    // The rate comes from the pictures' own times, not the wall clock: 20 pictures spanning 4 s
    // give 19 / 4 = 4.75 a second, inside the bounds around the asked 5.
    const double seconds = (got.pictures.back().ptsNs - got.pictures.front().ptsNs) / 1e9;
    const double rate = (got.pictures.size() - 1) / seconds;
    EXPECT_GT(rate, 3.5);
    EXPECT_LT(rate, 6.5);
    // The camera's sound.
    ASSERT_FALSE(got.sound.empty());
    EXPECT_EQ(got.sound.front().codec, SoundCodec::Alaw);
    EXPECT_EQ(got.sound.front().rate, 8000);

    const auto playing = std::find_if(got.events.begin(), got.events.end(),
                                      [](const SourceEvent& e) { return e.kind == SourceEventKind::Playing; });
    ASSERT_NE(playing, got.events.end());
    EXPECT_EQ(playing->info.codec, VideoCodec::H264);
    EXPECT_EQ(playing->info.width, 320);
    EXPECT_EQ(playing->info.height, 240);
    EXPECT_FALSE(playing->info.decoder.empty());
    EXPECT_NEAR(source.info().rate, 25.0, 1.0);
    EXPECT_EQ(source.info().sound, SoundCodec::Alaw);
    // No event detail or problem text may hold the password.
    for (const std::string& text : got.texts)
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(source.redactedUrl().find(kPassword), std::string::npos);
}

TEST_F(NetworkSourceTest, DecodedPicturesComeFromTheSubstreamAndOnlyWhileDecodingIsOn)
{
    FakeRtspCamera camera(0, kUser, kPassword);
    FakeStream main;
    main.clip = clip_;
    camera.addStream(main);
    FakeStream sub;
    sub.mount = "/sub";
    sub.clip = subClip_;
    camera.addStream(sub);
    ASSERT_TRUE(camera.start());

    Collected got;
    SourceSettings settings;
    settings.url = camera.url("/main");
    settings.substreamUrl = camera.url("/sub");
    // Decoding starts off; setDecoding switches it later.
    settings.decode = false;
    settings.timing = quickTiming();
    NetworkSource source(settings, got.callbacks(true, true, false));
    ASSERT_TRUE(source.start());
    // Two Playing events, one for the main stream and one for the substream.
    ASSERT_TRUE(waitFor([&] { return got.count(SourceEventKind::Playing) == 2 && got.codedCount() >= 25; }, 20s));
    // Decoding off: coded pictures flow, no picture is decoded.
    EXPECT_EQ(got.pictureCount(), 0u);

    source.setDecoding(true);
    ASSERT_TRUE(waitFor([&] { return got.pictureCount() >= 20; }, 10s));
    {
        std::lock_guard<std::mutex> g(got.lock);
        // The substream's own size (no size asked): the main stream was never decoded.
        for (const Picture& p : got.pictures) {
            EXPECT_EQ(p.from, StreamRole::Substream);
            EXPECT_EQ(p.width, 160);
            EXPECT_EQ(p.height, 96);
        }
    }
    EXPECT_EQ(source.info(StreamRole::Substream).width, 160);
    EXPECT_EQ(source.info(StreamRole::Main).width, 320);

    source.setDecoding(false);
    // The first pause lets pictures already in flight land; only the second interval must add
    // none.
    std::this_thread::sleep_for(300ms); // pictures already on their way may still come
    const size_t before = got.pictureCount();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(got.pictureCount(), before);
}

TEST_F(NetworkSourceTest, AacSoundComesWithItsConfiguration)
{
    // Empty user and password: a camera without authentication.
    FakeRtspCamera camera(0, "", "");
    FakeStream stream;
    stream.clip = clip_;
    stream.withSound = true;
    stream.aacSound = true;
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());
    std::mutex lock;
    std::vector<SoundPacket> packets;
    std::vector<std::vector<uint8_t>> configs;
    SourceCallbacks callbacks;
    callbacks.coded = [](const CodedPicture&) {};
    // Each packet's configuration bytes are copied during the call into configs, while packets
    // keeps the rest of the packet.
    callbacks.sound = [&](const SoundPacket& packet) {
        std::lock_guard<std::mutex> g(lock);
        packets.push_back(packet);
        configs.emplace_back(packet.config, packet.config + packet.configSize);
        EXPECT_GT(packet.size, 0u);
    };
    SourceSettings settings;
    settings.url = camera.url("/main");
    settings.timing = quickTiming();
    NetworkSource source(settings, callbacks);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> g(lock);
            return packets.size() >= 10;
        },
        20s));
    source.stop();
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(packets.front().codec, SoundCodec::Aac);
    EXPECT_EQ(packets.front().rate, 16000);
    EXPECT_EQ(packets.front().channels, 1);
    // The AudioSpecificConfig a recorder needs, whole as the camera announced it: AAC-LC
    // (object type 2), 16 kHz (index 8), mono; encoders may add a backward-compatible
    // extension after these two bytes, which must not be cut off.
    ASSERT_GE(configs.front().size(), 2u);
    // Two bytes: 0x14 0x08 are the bits 00010 1000 0001 000, that is object type 2, frequency
    // index 8 and one channel.
    EXPECT_EQ(configs.front()[0], 0x14);
    EXPECT_EQ(configs.front()[1], 0x08);
    // Sound times must rise strictly from packet to packet.
    for (size_t i = 1; i < packets.size(); ++i) {
        EXPECT_GT(packets[i].ptsNs, packets[i - 1].ptsNs);
    }
    EXPECT_EQ(source.info().sound, SoundCodec::Aac);
}

TEST_F(NetworkSourceTest, UdpTransportOnRequest)
{
    FakeRtspCamera camera(0, kUser, kPassword);
    FakeStream stream;
    stream.clip = clip_;
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());
    Collected got;
    SourceSettings settings;
    settings.url = camera.url("/main");
    // Asks for RTP over UDP instead of the default transport; the same picture checks must hold.
    settings.transport = Transport::Udp;
    settings.timing = quickTiming();
    NetworkSource source(settings, got.callbacks(true, false, false));
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(waitFor([&] { return got.codedCount() >= 25; }, 20s));
    source.stop();
    std::lock_guard<std::mutex> g(got.lock);
    EXPECT_TRUE(got.codedInfo.front().keyFrame);
    EXPECT_GE(clipIndexOf(clip_, got.coded.front()), 0);
}

TEST_F(NetworkSourceTest, RefusalsAreToldApartAndNeverShowThePassword)
{
    FakeRtspCamera camera(0, kUser, kPassword);
    FakeStream stream;
    stream.clip = clip_;
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());
    // A port taken from freePort, on which nothing is listening.
    const uint16_t closedPort = freePort();

    const struct {
        const char* name;
        std::string url;
        Problem expected;
    } cases[] = {
        { "wrong password", withCredentials(camera.url("/main", false), kUser, std::string(kPassword) + "x"), Problem::Refused },
        { "no password", camera.url("/main", false), Problem::Refused },
        { "wrong path", camera.url("/nothing"), Problem::NotFound },
        { "nobody listens", withCredentials("rtsp://127.0.0.1:" + std::to_string(closedPort) + "/main", kUser, kPassword),
          Problem::CannotReach },
        { "not an address", "rtsp://admin:" + std::string(kPassword) + "@cam:99999/x", Problem::BadAddress },
    };
    // Each case gets its own Collected and source, so events of one case cannot be counted for
    // another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collected got;
        SourceSettings settings;
        settings.url = c.url;
        settings.timing = quickTiming();
        NetworkSource source(settings, got.callbacks());
        // The result of start is not checked: each case is judged by its first Lost event alone.
        source.start();
        ASSERT_TRUE(waitFor([&] { return got.count(SourceEventKind::Lost) >= 1; }, 15s));
        const SourceEvent lost = *got.first(SourceEventKind::Lost);
        EXPECT_EQ(problemText(lost.problem), std::string(problemText(c.expected))) << lost.detail;
        // A bad address gets no retry check; every other refusal must be retried after the first
        // back-off step.
        if (c.expected != Problem::BadAddress) {
            // It keeps trying, first after the first back-off step.
            EXPECT_EQ(lost.retryInMs, 200);
        }
        source.stop();
        // The result of this wait is not checked; for a bad address the predicate is true at once,
        // so no Stopped event is waited for.
        waitFor([&] { return got.count(SourceEventKind::Stopped) == 1 || c.expected == Problem::BadAddress; }, 5s);
        std::lock_guard<std::mutex> g(got.lock);
        // No refused connection may hand over any coded picture.
        EXPECT_TRUE(got.coded.empty());
        for (const std::string& text : got.texts)
            EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    }
}

TEST_F(NetworkSourceTest, APictureSizeChangeIsToldAndTheNewSizeStartsWithAKeyFrame)
{
    FakeRtspCamera camera(0, "", "");
    FakeStream stream;
    stream.clip = clip_; // 320x240, then 160x96, then again
    // The clip is 50 pictures of 320x240 followed by 50 of 160x96, so the size changes at picture
    // 50 and again when the loop starts over.
    stream.clip.insert(stream.clip.end(), subClip_.begin(), subClip_.end());
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());

    Collected got;
    SourceSettings settings;
    settings.url = camera.url("/main");
    settings.decode = true;
    settings.pictureWidth = 128;
    settings.pictureHeight = 72;
    settings.timing = quickTiming();
    NetworkSource source(settings, got.callbacks(true, true, false));
    ASSERT_TRUE(source.start());
    // At least two Changed events, so that both directions of the size change are seen.
    ASSERT_TRUE(waitFor([&] { return got.count(SourceEventKind::Changed) >= 2; }, 20s));
    source.stop();
    std::lock_guard<std::mutex> g(got.lock);
    std::vector<int> widths;
    for (const SourceEvent& e : got.events)
        if (e.kind == SourceEventKind::Changed) {
            EXPECT_EQ(e.problem, Problem::SizeChanged);
            widths.push_back(e.info.width);
        }
    ASSERT_GE(widths.size(), 2u);
    EXPECT_NE(widths[0], widths[1]);
    // Wherever two following coded pictures differ in width, the later one must be a key frame.
    for (size_t i = 1; i < got.codedInfo.size(); ++i)
        if (got.codedInfo[i].width != got.codedInfo[i - 1].width) {
            EXPECT_TRUE(got.codedInfo[i].keyFrame) << "picture " << i;
        }
    // The decoded pictures keep the asked size whatever the camera sends.
    for (const Picture& p : got.pictures) {
        EXPECT_EQ(p.width, 128);
        EXPECT_EQ(p.height, 72);
    }
    // A size change must not count as a lost connection.
    EXPECT_EQ(
        std::count_if(got.events.begin(), got.events.end(), [](const SourceEvent& e) { return e.kind == SourceEventKind::Lost; }),
        0);
}

TEST(RetryDelay, DoublesUpToTheLimit)
{
    // Default timing: the delay starts at 1000 ms and doubles, and 16000 doubled is 32000, which
    // is capped at 30000.
    const SourceTiming timing;
    const int expected[] = { 1000, 2000, 4000, 8000, 16000, 30000, 30000 };
    for (int failures = 1; failures <= 7; ++failures)
        EXPECT_EQ(retryDelayMs(timing, failures), expected[failures - 1]) << failures;
}

// The camera as a program of its own, killed for a while and started again on its port.
TEST_F(NetworkSourceTest, ACameraKilledForAWhileIsReconnectedWithBackOffAndComesBack)
{
    TempFolder folder;
    const uint16_t port = freePort();
    const std::vector<std::string> arguments { builtProgram("vantry_fake_camera"),
                                               "--port",
                                               std::to_string(port),
                                               "--user",
                                               kUser,
                                               "--password",
                                               kPassword,
                                               "--stream",
                                               "/main=320x240@25/10" };
    auto camera = std::make_unique<ChildProcess>(arguments, std::vector<std::string> {}, folder.path() + "/camera1.log");
    // A camera is ready when the first line of its log starts with "ready", which the program
    // prints only after it listens; rfind at position 0 is a prefix test.
    auto ready = [&](const std::string& log) {
        std::ifstream in(log);
        std::string line;
        return std::getline(in, line) && line.rfind("ready", 0) == 0;
    };
    // A generous wait, since the program encodes its clip before it listens.
    ASSERT_TRUE(waitFor([&] { return ready(folder.path() + "/camera1.log"); }, 30s));
    const std::string url = withCredentials("rtsp://127.0.0.1:" + std::to_string(port) + "/main", kUser, kPassword);

    Collected got;
    SourceSettings settings;
    settings.url = url;
    settings.decode = true;
    settings.pictureWidth = 160;
    settings.pictureHeight = 120;
    settings.timing = quickTiming();
    NetworkSource source(settings, got.callbacks(true, true, false));
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(waitFor([&] { return got.count(SourceEventKind::Playing) == 1 && got.pictureCount() > 5; }, 30s));

    // SIGKILL ends the camera with no teardown, so its sessions just vanish; wait reaps the
    // process.
    camera->signal(SIGKILL);
    camera->wait(5s);
    // Lost, then each attempt against the dead port fails and waits twice as long, up to the limit.
    ASSERT_TRUE(waitFor([&] { return got.count(SourceEventKind::Lost) >= 4; }, 20s));
    {
        std::lock_guard<std::mutex> g(got.lock);
        std::vector<int> retries;
        for (const SourceEvent& e : got.events)
            if (e.kind == SourceEventKind::Lost)
                retries.push_back(e.retryInMs);
        EXPECT_EQ(std::vector<int>(retries.begin(), retries.begin() + 4), (std::vector<int> { 200, 400, 800, 1600 }));
        const auto firstLost = std::find_if(got.events.begin(), got.events.end(),
                                            [](const SourceEvent& e) { return e.kind == SourceEventKind::Lost; });
        // How the dead camera is first noticed can vary, so any of the three problems is accepted.
        EXPECT_TRUE(firstLost->problem == Problem::ConnectionLost || firstLost->problem == Problem::StreamEnded
                    || firstLost->problem == Problem::Stalled)
            << problemText(firstLost->problem);
        // Every later loss is an attempt against the closed port, hence CannotReach.
        for (auto it = firstLost + 1; it != got.events.end(); ++it)
            if (it->kind == SourceEventKind::Lost) {
                EXPECT_EQ(it->problem, Problem::CannotReach) << problemText(it->problem);
            }
    }
    const size_t picturesBefore = got.pictureCount();
    const size_t codedBefore = got.codedCount();

    // Replacing the pointer destroys the old, already reaped process and starts a new one with the
    // same arguments on the same port.
    camera = std::make_unique<ChildProcess>(arguments, std::vector<std::string> {}, folder.path() + "/camera2.log");
    ASSERT_TRUE(waitFor([&] { return got.count(SourceEventKind::Playing) == 2; }, 30s));
    ASSERT_TRUE(waitFor([&] { return got.pictureCount() > picturesBefore + 5 && got.codedCount() > codedBefore + 10; }, 15s));
    std::lock_guard<std::mutex> g(got.lock);
    // The new connection starts with a key frame, and its times go on from the old ones.
    const auto firstNew = std::find_if(got.codedInfo.begin(), got.codedInfo.end(),
                                       [&](const CodedPicture& p) { return p.connection != got.codedInfo.front().connection; });
    ASSERT_NE(firstNew, got.codedInfo.end());
    EXPECT_TRUE(firstNew->keyFrame);
    // The times after the reconnect continue from the last time before it.
    EXPECT_GT(firstNew->ptsNs, (firstNew - 1)->ptsNs);
    for (const std::string& text : got.texts)
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

TEST_F(NetworkSourceTest, HttpMjpegCameraGivesPicturesAndItsRefusals)
{
    // A JPEG clip with key interval 1: 10 pictures, each standing alone.
    const std::vector<CodedUnit> jpegs = makeClip(FakeCodec::Jpeg, 320, 240, 10, 10, 1);
    ASSERT_EQ(jpegs.size(), 10u);
    FakeMjpegCamera camera(jpegs, 10, kUser, kPassword);
    ASSERT_TRUE(camera.start());

    Collected got;
    SourceSettings settings;
    settings.url = camera.url();
    settings.decode = true;
    settings.timing = quickTiming();
    NetworkSource source(settings, got.callbacks());
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(waitFor([&] { return got.pictureCount() >= 10 && got.codedCount() >= 10; }, 20s));
    source.stop();
    {
        std::lock_guard<std::mutex> g(got.lock);
        EXPECT_EQ(got.codedInfo.front().codec, VideoCodec::Mjpeg);
        EXPECT_TRUE(got.codedInfo.front().keyFrame);
        // The camera's own JPEG pictures, byte for byte.
        for (const auto& picture : got.coded)
            EXPECT_TRUE(std::any_of(jpegs.begin(), jpegs.end(), [&](const CodedUnit& u) { return u.bytes == picture; }));
        EXPECT_EQ(got.pictures.front().width, 320);
        EXPECT_EQ(got.pictures.front().height, 240);
    }

    const struct {
        const char* name;
        std::string url;
        Problem expected;
    } refusals[] = {
        { "wrong password", withCredentials(camera.url("/video", false), kUser, "guess"), Problem::Refused },
        { "wrong path", camera.url("/nothing"), Problem::NotFound },
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        Collected refused;
        // The settings are reused with only the URL changed, so the timing is the same as above.
        settings.url = c.url;
        NetworkSource other(settings, refused.callbacks());
        other.start();
        ASSERT_TRUE(waitFor([&] { return refused.count(SourceEventKind::Lost) >= 1; }, 15s));
        const SourceEvent lost = *refused.first(SourceEventKind::Lost);
        EXPECT_EQ(problemText(lost.problem), std::string(problemText(c.expected))) << lost.detail;
    }
}

TEST_F(NetworkSourceTest, AClipFileIsPlayedInALoopAtItsOwnRate)
{
    TempFolder folder;
    // The space in the path is written as %20 in the URL, so the source must decode it to find the
    // file.
    const std::string clip = folder.path() + "/yard clip.mp4";
    ASSERT_TRUE(writeMp4(clip, 320, 240, 25, 25)); // one second

    Collected got;
    SourceSettings settings;
    settings.url = "file://" + std::string(clip).replace(clip.find(' '), 1, "%20");
    settings.decode = true;
    settings.timing = quickTiming();
    NetworkSource source(settings, got.callbacks());
    ASSERT_TRUE(source.start());
    const auto started = std::chrono::steady_clock::now();
    // 70 pictures of a one-second, 25-picture clip need the clip played nearly three times.
    ASSERT_TRUE(waitFor([&] { return got.codedCount() >= 70; }, 20s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    source.stop();
    // 70 pictures of a 25-a-second clip take close to 2.8 s: played at its own rate, not as
    // fast as it can be read.
    EXPECT_GT(seconds, 2.2);
    std::lock_guard<std::mutex> g(got.lock);
    int keyFrames = 0;
    for (size_t i = 0; i < 70; ++i) {
        keyFrames += got.codedInfo[i].keyFrame ? 1 : 0;
        if (i > 0) {
            EXPECT_GT(got.codedInfo[i].ptsNs, got.codedInfo[i - 1].ptsNs) << "picture " << i;
        }
        // A clip that starts over stays on one connection.
        EXPECT_EQ(got.codedInfo[i].connection, got.codedInfo[0].connection);
    }
    // 70 pictures over a 25-picture clip start passes at pictures 0, 25 and 50, hence at least
    // three key frames.
    EXPECT_GE(keyFrames, 3); // each pass starts with one
    EXPECT_GE(got.pictures.size(), 50u);
    EXPECT_EQ(
        std::count_if(got.events.begin(), got.events.end(), [](const SourceEvent& e) { return e.kind == SourceEventKind::Lost; }),
        0);

    // A missing clip is "not found".
    Collected missing;
    // The folder exists but the file does not.
    settings.url = "file://" + folder.path() + "/nothing.mp4";
    NetworkSource none(settings, missing.callbacks());
    none.start();
    ASSERT_TRUE(waitFor([&] { return missing.count(SourceEventKind::Lost) >= 1; }, 10s));
    EXPECT_EQ(missing.first(SourceEventKind::Lost)->problem, Problem::NotFound);
}

TEST_F(NetworkSourceTest, H265CameraHandsOverKeyFramesWithAllThreeParameterSets)
{
    // 30 pictures with a key frame every 10: key frames at 0, 10 and 20.
    const std::vector<CodedUnit> clip = makeClip(FakeCodec::H265, 320, 240, 25, 30, 10);
    ASSERT_FALSE(clip.empty());
    FakeRtspCamera camera(0, "", "");
    FakeStream stream;
    stream.codec = FakeCodec::H265;
    stream.clip = clip;
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());

    Collected got;
    SourceSettings settings;
    settings.url = camera.url("/main");
    settings.decode = true;
    settings.timing = quickTiming();
    NetworkSource source(settings, got.callbacks());
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(waitFor([&] { return got.codedCount() >= 25 && got.pictureCount() >= 10; }, 20s));
    source.stop();
    std::lock_guard<std::mutex> g(got.lock);
    int keys = 0;
    for (size_t i = 0; i < got.coded.size(); ++i) {
        EXPECT_EQ(got.codedInfo[i].codec, VideoCodec::H265);
        // The bytes are inspected on their own and must agree with the key frame flag the source
        // gave; every key frame must carry its parameter sets.
        const AccessUnitInfo info = inspectAccessUnit(VideoCodec::H265, got.coded[i]);
        EXPECT_EQ(info.keyFrame, got.codedInfo[i].keyFrame);
        if (info.keyFrame) {
            ++keys;
            EXPECT_TRUE(info.hasParameterSets) << "picture " << i;
        }
    }
    EXPECT_GE(keys, 2);
    EXPECT_EQ(got.pictures.front().width, 320);
}

TEST_F(NetworkSourceTest, GarbageFromTheCameraIsNamedAndNothingBreaks)
{
    FakeRtspCamera camera(0, "", "");
    FakeStream stream;
    stream.garbage = true;
    // The garbage flag replaces the pictures with random bytes, so only the session description
    // comes from the clip.
    stream.clip = clip_; // for the session description only
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());

    Collected got;
    SourceSettings settings;
    settings.url = camera.url("/main");
    settings.decode = true;
    settings.timing = quickTiming();
    // A shorter key frame timeout, so that a stream without key frames is given up sooner.
    settings.timing.keyFrameTimeoutMs = 2000;
    NetworkSource source(settings, got.callbacks());
    ASSERT_TRUE(source.start());
    // Two losses show that the source tried again after the first.
    ASSERT_TRUE(waitFor([&] { return got.count(SourceEventKind::Lost) >= 2; }, 20s));
    source.stop();
    const SourceEvent lost = *got.first(SourceEventKind::Lost);
    EXPECT_TRUE(lost.problem == Problem::BadData || lost.problem == Problem::NoKeyFrame)
        << problemText(lost.problem) << ": " << lost.detail;
    EXPECT_EQ(got.codedCount(), 0u); // nothing that starts no picture is handed over
}

// Counts every entry including "." and "..", a fixed offset that cancels out when two counts are
// compared.
int countEntries(const char* folder)
{
    int count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

// Resident memory in KiB from the VmRSS line; stol skips the spaces after the label and stops
// before " kB". Returns 0 when the line is missing.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// A camera whose every session ends after a few pictures: the source connects again and
// again. What it holds (threads, descriptors, memory) must not grow with the reconnects.
TEST_F(NetworkSourceTest, HundredReconnectsLeaveThreadsDescriptorsAndMemoryFlat)
{
    FakeRtspCamera camera(0, kUser, kPassword);
    FakeStream stream;
    stream.clip = clip_;
    // Each session ends after 12 pictures, about half a second at 25 a second, so the source keeps
    // reconnecting.
    stream.sessionPictures = 12;
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());

    Collected got;
    SourceSettings settings;
    settings.url = camera.url("/main");
    settings.decode = true;
    settings.pictureWidth = 160;
    settings.pictureHeight = 120;
    settings.timing = quickTiming();
    // Retries 10 ms apart with no growth, so a hundred reconnects take little time.
    settings.timing.firstRetryMs = 10;
    settings.timing.maxRetryMs = 10;
    // Keep only counts: the memory measured is the source's, not the test's collection.
    std::atomic<int> coded { 0 }, pictures { 0 }, lost { 0 }, playing { 0 };
    std::mutex problemsLock;
    std::vector<Problem> problems;
    SourceCallbacks callbacks;
    callbacks.coded = [&](const CodedPicture&) { coded++; };
    callbacks.picture = [&](const Picture&) { pictures++; };
    callbacks.event = [&](const SourceEvent& e) {
        if (e.kind == SourceEventKind::Lost) {
            std::lock_guard<std::mutex> g(problemsLock);
            problems.push_back(e.problem);
            lost++;
        }
        if (e.kind == SourceEventKind::Playing)
            playing++;
    };
    NetworkSource source(settings, callbacks);
    ASSERT_TRUE(source.start());
    // The baseline is taken after 10 reconnects, so allocations made once are already counted in
    // it.
    ASSERT_TRUE(waitFor([&] { return lost.load() >= 10; }, 60s)) << lost.load();
    std::this_thread::sleep_for(100ms);
    const int threads = countEntries("/proc/self/task");
    const int descriptors = countEntries("/proc/self/fd");
    const long memory = residentKiB();

    // A hundred reconnects past the baseline.
    ASSERT_TRUE(waitFor([&] { return lost.load() >= 110; }, 200s)) << lost.load();
    std::this_thread::sleep_for(100ms);
    std::printf("after 10 reconnects: %d threads, %d descriptors, %ld KiB; after %d: %d threads, %d descriptors, %ld KiB\n",
                threads, descriptors, memory, lost.load(), countEntries("/proc/self/task"), countEntries("/proc/self/fd"),
                residentKiB());
    EXPECT_GE(playing.load(), 100);
    EXPECT_GE(pictures.load(), 100);
    // Two extra threads and descriptors are allowed for ones that happen to be open at the moment
    // of counting.
    EXPECT_LE(countEntries("/proc/self/task"), threads + 2);
    EXPECT_LE(countEntries("/proc/self/fd"), descriptors + 2);
    EXPECT_LT(residentKiB() - memory, 8 * 1024) << "KiB grown over 100 reconnects";
    std::lock_guard<std::mutex> g(problemsLock);
    // Every loss must be the camera ending its session, not any other problem.
    for (Problem problem : problems)
        EXPECT_EQ(problem, Problem::StreamEnded) << problemText(problem);
}

} // namespace
