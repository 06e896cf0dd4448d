/*
 * Drives CameraChannel end to end on real GStreamer pipelines. The provider's devices can be
 * unplugged and plugged back by the test, and its sources are test patterns built to break in
 * chosen ways: refused, unable to open, or ending after a second. A Hub listener records every
 * failure string, motion event, device loss and return, and the last frame format, so each test
 * can check what the channel reported next to its own state queries. Frames are counted through
 * the channel's frame store, and a counting fakesink stands in for the recorder when capture
 * starts. SetUp makes sure the Qt application exists before any channel is built.
 */
#include "station/core/capture/camera_channel.h"
#include "station/core/capture/demo_devices.h"
#include "station/core/capture/system_device_provider.h"

#include "channel_test_support.h"

#include <QCoreApplication>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace vantry::station {

using namespace std::chrono_literals;

// Creates the one Qt application on the first call and returns it on every later call; it is never
// destroyed, so it outlives every test in the run.
QCoreApplication& app()
{
    // Qt keeps using argc and argv for the application's whole life, so they are statics rather
    // than locals that would go out of scope.
    static int argc = 1;
    static char name[] = "station_core_channel_test";
    static char* argv[] = { name, nullptr };
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return *instance;
}

namespace {

// Devices that come and go at the test's command. Sources are test patterns.
class TestDeviceProvider final : public DeviceProvider {
public:
    TestDeviceProvider()
    {
        // Five video devices: two good patterns and three whose ids make createSource refuse, fail
        // to open, or stop early. camera() puts the id in the field that createSource and unplug
        // compare as displayName.
        present_ = { camera("test:camera:A", "Test Camera A"), camera("test:camera:B", "Test Camera B"),
                     camera("test:broken", "Broken Camera"), camera("test:flaky", "Flaky Camera"),
                     camera("test:busy", "Busy Camera") };
        // One microphone from the demo list joins them; the tests choose it and unplug it by the
        // id demo:microphone:1.
        present_.push_back(demoDevices(DeviceKind::Audio).front());
    }

    static CaptureDevice camera(const std::string& id, const std::string& friendly)
    {
        return CaptureDevice { DeviceKind::Video, id, friendly };
    }

    // Returns copies of the present devices of one kind in insertion order, so an unplugged device
    // disappears and a replugged one appears at the end.
    std::vector<CaptureDevice> devices(DeviceKind kind) const override
    {
        std::vector<CaptureDevice> list;
        std::copy_if(present_.begin(), present_.end(), std::back_inserter(list),
                     [kind](const CaptureDevice& d) { return d.kind == kind; });
        return list;
    }

    // Returns a new source bin for a present device, or nullptr for an absent one or for
    // test:broken, which the channel then reports as a graph-create failure.
    GstElement* createSource(const CaptureDevice& device) override
    {
        // Membership uses CaptureDevice equality, so after unplug the same device is refused until
        // it is plugged back.
        if (std::find(present_.begin(), present_.end(), device) == present_.end() || device.displayName == "test:broken")
            return nullptr;
        // The microphone goes through the demo source, so it behaves as it does in demo mode.
        if (device.kind == DeviceKind::Audio)
            return createDemoSource(device);
        if (device.displayName == "test:busy") // cannot be opened, as when another program holds it
            return gst_parse_bin_from_description("filesrc location=/nonexistent/video", TRUE, nullptr);
        // is-live paces the 15 buffers in real time, so the end of stream comes while the channel
        // is already previewing.
        if (device.displayName == "test:flaky") // stops after a second, as a failing driver would
            return gst_parse_bin_from_description("videotestsrc is-live=true num-buffers=15", TRUE, nullptr);
        // Any other present camera gets an endless live moving ball, which gives the motion tests
        // changing pixels.
        return gst_parse_bin_from_description("videotestsrc is-live=true pattern=ball", TRUE, nullptr);
    }

    // Removes a present device by id and notifies with a copy taken before erase, because the
    // iterator is no longer valid afterwards.
    void unplug(const std::string& id)
    {
        const auto it = std::find_if(present_.begin(), present_.end(), [&](const auto& d) { return d.displayName == id; });
        // ASSERT_NE in a void function returns early on an unknown id, so nothing is notified in
        // that case.
        ASSERT_NE(it, present_.end());
        const CaptureDevice gone = *it;
        present_.erase(it);
        notify(DeviceChange::Removed, gone);
    }

    void plug(const CaptureDevice& device)
    {
        present_.push_back(device);
        notify(DeviceChange::Added, device);
    }

private:
    std::vector<CaptureDevice> present_;
};

// Listens to both channel and motion callbacks and only records them; the tests read its fields
// after a wait or after a synchronous call.
class Hub final : public ChannelListener, public MotionListener {
public:
    void onGraphFailure(int, const std::string& step, const GraphFailure& failure) override
    {
        // Each failure is kept as the step name, a space and the numeric code, which is the exact
        // form the tests compare against.
        failures.push_back(step + " " + std::to_string(failure.code));
    }
    void onVideoDeviceLost(int) override { ++lost; }
    void onVideoDeviceReturned(int) override { ++returned; }
    void onFrameFormat(int, const FrameFormat& format) override { lastFormat = format; }
    void onMotionEvent(int, MotionEvent event, uint32_t) override { motion.push_back(event); }

    std::vector<std::string> failures;
    std::vector<MotionEvent> motion;
    int lost = 0;
    int returned = 0;
    // Overwritten on each format callback, so it holds only the latest format.
    FrameFormat lastFormat;
};

// A recording branch that only counts what reaches it, standing in for the encoder.
class CountingBranch final : public RecordingBranch {
public:
    // Each call returns a new counting sink; the format and audio parameters are ignored.
    GstElement* createVideoBranch(const FrameFormat&) override { return counter(&videoBuffers); }
    GstElement* createAudioBranch(int, int, int) override { return counter(&audioBuffers); }

    // Atomic because the handoff callback runs on a streaming thread while the test thread reads
    // the counts.
    std::atomic<int> videoBuffers { 0 };
    std::atomic<int> audioBuffers { 0 };

private:
    static GstElement* counter(std::atomic<int>* count)
    {
        // With sync off, fakesink takes each buffer as soon as it arrives instead of waiting on
        // the clock, and signal-handoffs makes it emit handoff once per buffer.
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
        // The unary plus turns the captureless lambda into a plain function pointer that
        // G_CALLBACK can cast. The counter's address is the user data, so the branch must outlive
        // the sink.
        g_signal_connect(
            sink, "handoff",
            G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) { ++*static_cast<std::atomic<int>*>(data); }), count);
        return sink;
    }
};

// Channel settings shared by the tests: 320x240 I420 at 15 fps, with no microphone unless one is
// named. An I420 picture of that size takes 320*240*3/2 = 115200 bytes.
ChannelConfig configFor(const std::string& video, const std::string& audio = {})
{
    ChannelConfig config;
    config.videoDevice = video;
    config.audioDevice = audio;
    config.subtype = PixelFormat::I420;
    config.capture.width = 320;
    config.capture.height = 240;
    config.capture.frameRate = 15;
    return config;
}

class CameraChannelTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }
    // True once count more frames than at the time of the call have been delivered, so it also
    // works on a channel that has been running for a while.
    bool framesArrive(CameraChannel& channel, uint64_t count = 3)
    {
        const uint64_t before = channel.frameStore().framesDelivered();
        return waitFor([&] { return channel.frameStore().framesDelivered() >= before + count; });
    }

    // Channels are locals of each test body, so they are destroyed before these members.
    TestDeviceProvider provider;
    Hub hub;
};

// Demo mode adds four demo cameras and a demo microphone. Without it, no listed device is a demo
// device and a demo camera gets no source.
TEST_F(CameraChannelTest, DemoCamerasAreOfferedOnlyInDemoMode)
{
    SystemDeviceProvider demo(DemoMode::On);
    SystemDeviceProvider plain(DemoMode::Off);
    std::vector<std::string> names;
    for (const auto& d : demo.devices(DeviceKind::Video))
        names.push_back(d.friendlyName);
    for (const char* expected : { "Demo Camera 1", "Demo Camera 2", "Demo Camera 3", "Demo Camera 4" })
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    const auto mics = demo.devices(DeviceKind::Audio);
    EXPECT_TRUE(std::any_of(mics.begin(), mics.end(), [](const auto& d) { return d.friendlyName == "Demo Microphone 4"; }));
    for (auto kind : { DeviceKind::Video, DeviceKind::Audio })
        for (const auto& d : plain.devices(kind))
            EXPECT_FALSE(isDemoDevice(d)) << d.friendlyName;
    EXPECT_EQ(plain.createSource(demoDevices(DeviceKind::Video).front()), nullptr);
}

TEST_F(CameraChannelTest, DemoCameraDeliversFramesAndMotionIsDetected)
{
    SystemDeviceProvider demo(DemoMode::On);
    CameraChannel channel(0, demo, &hub, &hub);
    // init returns 1 on success; the demo camera id is taken from the demo list itself.
    ASSERT_EQ(channel.init(configFor(demoDevices(DeviceKind::Video).front().displayName)), 1);
    ASSERT_TRUE(channel.hasVideoDevice());
    EXPECT_TRUE(channel.isPreviewRunning());
    ASSERT_TRUE(framesArrive(channel)) << "no frames from the demo camera";

    const FrameFormat format = channel.frameStore().format();
    EXPECT_EQ(format.subtype, PixelFormat::Iyuv) << "I420 is reported as IYUV";
    EXPECT_EQ(format.width, 320);
    EXPECT_EQ(format.height, 240);
    // 115200 bytes: 320*240 of luma plus two quarter-size chroma planes.
    EXPECT_EQ(channel.frameStore().size(), 320u * 240u * 3u / 2u);
    EXPECT_EQ(hub.lastFormat, format);

    ASSERT_EQ(channel.motion().startDetection(), 1);
    // Detection advances only through tick(), so the wait keeps ticking until the hub has seen an
    // event.
    EXPECT_TRUE(waitFor([&] {
        channel.motion().tick();
        return !hub.motion.empty();
    })) << "the moving pattern must trigger detection";
    EXPECT_EQ(hub.motion.front(), MotionEvent::MotionStarted);
    EXPECT_TRUE(hub.failures.empty()) << hub.failures.front();
}

TEST_F(CameraChannelTest, RgbFramesAreStoredTopDownAndStillDetected)
{
    CameraChannel channel(1, provider, &hub, &hub);
    ChannelConfig config = configFor("test:camera:A");
    config.subtype = PixelFormat::Rgb24;
    config.capture.width = 322; // 966 bytes a row: padded to 968
    ASSERT_EQ(channel.init(config), 1);
    ASSERT_TRUE(framesArrive(channel));
    const FrameFormat format = channel.frameStore().format();
    EXPECT_EQ(format.subtype, PixelFormat::Rgb24);
    // The negative height marks the stored picture as top-down.
    EXPECT_EQ(format.height, -240);
    // 968 padded bytes a row times 240 rows gives 232320 bytes.
    EXPECT_EQ(channel.frameStore().size(), 968u * 240u);
    ASSERT_EQ(channel.motion().startDetection(), 1);
    EXPECT_TRUE(waitFor([&] {
        channel.motion().tick();
        return !hub.motion.empty();
    }));
}

TEST_F(CameraChannelTest, UnpluggedCameraLeavesTheChannelWithoutDeviceAndDetection)
{
    CameraChannel channel(0, provider, &hub, &hub);
    ASSERT_EQ(channel.init(configFor("test:camera:A", "demo:microphone:1")), 1);
    ASSERT_TRUE(channel.hasAudioDevice());
    ASSERT_TRUE(framesArrive(channel));
    ASSERT_EQ(channel.motion().startDetection(), 1);
    // Waits for an open motion period, but the result is not asserted; the checks after the unplug
    // hold either way.
    waitFor([&] {
        channel.motion().tick();
        return channel.motion().tracker().inMotion();
    });

    // The checks follow the unplug without any wait, so the channel must react within the notify
    // call.
    provider.unplug("test:camera:A");
    EXPECT_FALSE(channel.hasVideoDevice());
    EXPECT_FALSE(channel.hasAudioDevice());
    EXPECT_FALSE(channel.isGraphBuilt());
    EXPECT_FALSE(channel.motion().isDetectionActive());
    EXPECT_FALSE(channel.motion().tracker().inMotion()) << "the open motion period ended with the device";
    EXPECT_EQ(hub.lost, 1);
    EXPECT_EQ(channel.configuredVideoDevice(), "test:camera:A") << "the assignment survives the unplug";
    // ChooseDevices still returns 1 for an absent camera, but the channel stays without video.
    EXPECT_EQ(channel.ChooseDevices("test:camera:A", {}), 1);
    EXPECT_FALSE(channel.hasVideoDevice()) << "an absent device cannot be chosen";

    // Back again: the channel takes its camera up by itself and the hub re-applies its state.
    provider.plug(TestDeviceProvider::camera("test:camera:A", "Test Camera A"));
    EXPECT_TRUE(channel.hasVideoDevice());
    EXPECT_EQ(hub.returned, 1);
    EXPECT_TRUE(channel.isPreviewRunning());
    EXPECT_TRUE(framesArrive(channel));

    // Another camera's unplug does not concern this channel.
    provider.unplug("test:camera:B");
    EXPECT_TRUE(channel.hasVideoDevice());
    EXPECT_EQ(hub.lost, 1);
}

TEST_F(CameraChannelTest, UnpluggedMicrophoneKeepsTheVideo)
{
    CameraChannel channel(0, provider, &hub, &hub);
    ASSERT_EQ(channel.init(configFor("test:camera:A", "demo:microphone:1")), 1);
    // Losing only the microphone must not count as a lost video device and must not stop the
    // preview.
    provider.unplug("demo:microphone:1");
    EXPECT_TRUE(channel.hasVideoDevice());
    EXPECT_FALSE(channel.hasAudioDevice());
    EXPECT_TRUE(channel.isPreviewRunning());
    EXPECT_TRUE(framesArrive(channel));
    EXPECT_EQ(hub.lost, 0);
}

TEST_F(CameraChannelTest, StoredDeviceThatNoLongerExistsStartsWithoutDevice)
{
    CameraChannel channel(3, provider, &hub, &hub);
    // init succeeds with an unknown video id, and the microphone is dropped as well, because audio
    // is taken only together with video.
    EXPECT_EQ(channel.init(configFor("test:camera:long-gone", "demo:microphone:1")), 1);
    EXPECT_FALSE(channel.hasVideoDevice());
    EXPECT_FALSE(channel.hasAudioDevice()) << "no audio without video";
    EXPECT_FALSE(channel.isGraphBuilt());
    EXPECT_EQ(channel.motion().startDetection(), 0) << "nothing to detect on";
    EXPECT_TRUE(hub.failures.empty());

    // The stored id comes back under a new friendly name, and the added notice alone is enough for
    // the channel to take it up.
    provider.plug(TestDeviceProvider::camera("test:camera:long-gone", "Late Camera"));
    EXPECT_TRUE(channel.hasVideoDevice());
    EXPECT_TRUE(framesArrive(channel));
}

TEST_F(CameraChannelTest, DeviceThatCannotBeOpenedIsReportedWithItsStep)
{
    CameraChannel channel(0, provider, &hub, &hub);
    // init returns 0 when the source cannot be created, and exactly one failure with its step and
    // code is reported.
    EXPECT_EQ(channel.init(configFor("test:broken")), 0);
    ASSERT_EQ(hub.failures.size(), 1u);
    EXPECT_EQ(hub.failures[0], "ChooseDevices-GraphCreate() 1007");
    EXPECT_FALSE(channel.isGraphBuilt());
    EXPECT_FALSE(channel.isPreviewRunning());
}

TEST_F(CameraChannelTest, GraphThatStopsWhileStreamingIsReportedAndStartedAgain)
{
    CameraChannel channel(0, provider, &hub, &hub);
    // A short restart delay keeps the automatic restart inside the default wait.
    channel.setRestartDelay(100ms);
    ASSERT_EQ(channel.init(configFor("test:flaky")), 1);
    ASSERT_TRUE(waitFor([&] { return !hub.failures.empty(); })) << "the stream's end must not go unnoticed";
    EXPECT_EQ(hub.failures.front(), "GraphStart-GraphStartPreview() 1034");
    EXPECT_TRUE(channel.hasVideoDevice());
    const uint64_t before = channel.frameStore().framesDelivered();
    // More than five new frames show that the graph runs again after the end of stream, not just
    // that a few frames were left over.
    EXPECT_TRUE(waitFor([&] { return channel.frameStore().framesDelivered() > before + 5; }))
        << "the camera came back without anyone's help";
}

TEST_F(CameraChannelTest, GraphThatCannotRunIsRetriedUntilTheHubStopsIt)
{
    CameraChannel channel(0, provider, &hub, &hub);
    // 50 ms between retries lets several attempts fail within the 2 s wait below.
    channel.setRestartDelay(50ms);
    // The busy source fails on start. The inner GraphStart failure is reported first, then the
    // ChooseDevices step that called it, and init returns 0.
    EXPECT_EQ(channel.init(configFor("test:busy")), 0);
    ASSERT_GE(hub.failures.size(), 2u);
    EXPECT_EQ(hub.failures[0], "GraphStart-GraphStartPreview() 1034");
    EXPECT_EQ(hub.failures[1], "ChooseDevices-GraphStart(GRAPH_PREVIEW) 1034");
    EXPECT_TRUE(channel.hasVideoDevice()) << "the device is kept: it may come free";
    const size_t afterInit = hub.failures.size();
    EXPECT_TRUE(waitFor([&] { return hub.failures.size() > afterInit; }, 2000ms)) << "tried again";

    // GraphStop returns 1 and must end the retry loop.
    EXPECT_EQ(channel.GraphStop(), 1);
    // Two 300 ms pauses with a predicate that never holds. A retry already pending at the stop may
    // still report during the first pause, so only the second one is compared.
    waitFor([] { return false; }, 300ms);
    const size_t afterStop = hub.failures.size();
    waitFor([] { return false; }, 300ms);
    EXPECT_EQ(hub.failures.size(), afterStop) << "a stopped graph stays stopped";
}

TEST_F(CameraChannelTest, CaptureGraphFeedsTheStoreAndTheRecordingBranch)
{
    CameraChannel channel(0, provider, &hub, &hub);
    ASSERT_EQ(channel.init(configFor("test:camera:A", "demo:microphone:1")), 1);

    // Capture needs a recording branch. Without one the build fails with its step, and the channel
    // is left not capturing.
    EXPECT_EQ(channel.GraphStart(GraphMode::Capture), 0) << "no recorder plugged in";
    ASSERT_FALSE(hub.failures.empty());
    EXPECT_EQ(hub.failures.back(), "GraphStart-GraphBuildCapture() 1022");
    EXPECT_FALSE(channel.isCaptureRunning());
    // Starting preview after the failed capture must still succeed.
    EXPECT_EQ(channel.GraphStart(GraphMode::Preview), 1) << "the channel recovers with the next start";
    hub.failures.clear();

    CountingBranch branch;
    channel.setRecordingBranch(&branch);
    ASSERT_EQ(channel.GraphStart(GraphMode::Capture), 1);
    EXPECT_TRUE(channel.isCaptureRunning());
    EXPECT_FALSE(channel.isPreviewRunning());
    EXPECT_TRUE(framesArrive(channel));
    // Both counters must grow, which shows that video and microphone reach the branch while frames
    // still reach the store.
    EXPECT_TRUE(waitFor([&] { return branch.videoBuffers > 2 && branch.audioBuffers > 2; }));

    ASSERT_EQ(channel.GraphStart(GraphMode::Preview), 1);
    // Snapshot of the video count; any handoff after the switch to preview would show up as a
    // difference.
    const int recorded = branch.videoBuffers;
    EXPECT_TRUE(framesArrive(channel));
    EXPECT_EQ(branch.videoBuffers, recorded) << "preview records nothing";
    EXPECT_TRUE(hub.failures.empty());

    // Choosing another camera while capturing comes back capturing.
    ASSERT_EQ(channel.GraphStart(GraphMode::Capture), 1);
    ASSERT_EQ(channel.ChooseDevices("test:camera:B", {}), 1);
    EXPECT_TRUE(channel.isCaptureRunning());
    EXPECT_EQ(channel.GraphStop(), 1);
    EXPECT_FALSE(channel.isCaptureRunning());
}

TEST_F(CameraChannelTest, PictureFormatChangesAreCheckedAndRebuildTheGraph)
{
    CameraChannel channel(0, provider, &hub, &hub);
    ASSERT_EQ(channel.init(configFor("test:camera:A")), 1);
    // I420 refuses a width of 240, and Rgb565 is refused as a colour space.
    EXPECT_EQ(channel.setPictureFormat(240, 180, PixelFormat::I420), kMsgBadVideoWidth);
    EXPECT_EQ(channel.setPictureFormat(256, 192, PixelFormat::Rgb565), kMsgBadColourSpace);
    // Yuy2 at 256x192 is accepted, and the rebuilt graph stores 256*192*2 = 98304 bytes a picture.
    // The check waits because frames arrive asynchronously.
    EXPECT_EQ(channel.setPictureFormat(256, 192, PixelFormat::Yuy2), 0);
    EXPECT_TRUE(waitFor([&] {
        const FrameFormat f = channel.frameStore().format();
        return f.width == 256 && f.subtype == PixelFormat::Yuy2 && channel.frameStore().size() == 256u * 192u * 2u;
    }));
    EXPECT_TRUE(channel.isPreviewRunning());
}

TEST_F(CameraChannelTest, DevicesIniEntryHandsOverItsSizeAndRate)
{
    // A folder per process id keeps parallel runs apart.
    const auto folder = std::filesystem::temp_directory_path() / ("vantry-devices-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto ini = folder / "devices.ini";
    // One entry whose name, Camera A, is part of the friendly name Test Camera A, with 176x144 at
    // 5 fps and the rate flag on.
    std::ofstream(ini) << "[general]\nnum_of_device=1\n[vdevice01]\nname=Camera A\nwidth=176\nheight=144\n"
                          "framerate=5\nfSetFrameRate=1\n";
    ChannelConfig config = configFor("test:camera:A");
    config.devicesIniPath = ini.string();
    CameraChannel channel(0, provider, &hub, &hub);
    ASSERT_EQ(channel.init(config), 1);
    EXPECT_EQ(channel.config().capture.width, 176);
    EXPECT_EQ(channel.frameRateInUse(), 5);
    // Two frames at 5 fps take about 0.4 s.
    EXPECT_TRUE(framesArrive(channel, 2));
    EXPECT_EQ(channel.frameStore().format().width, 176);
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace vantry::station
