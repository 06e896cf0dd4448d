// The system provider against GStreamer's own device monitor: a device provider of the
// test's own, registered with GStreamer, plugs and unplugs a camera the way a USB driver
// would, so arrival, removal and the hand-over to the hub's thread run their real paths.
#include "station/core/capture/camera_channel.h"
#include "station/core/capture/system_device_provider.h"

#include "channel_test_support.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>

extern "C" {

// The instance struct holds only its parent, so GStreamer treats it as a plain GstDevice.
struct TestCamDevice {
    GstDevice parent;
};
struct TestCamDeviceClass {
    GstDeviceClass parentClass;
};
G_DEFINE_TYPE(TestCamDevice, test_cam_device, GST_TYPE_DEVICE)

static GstElement* test_cam_device_create_element(GstDevice*, const gchar* name)
{
    // Each element made for the device is a live videotestsrc, so the channel receives pictures
    // paced by the clock, as from a real camera.
    GstElement* source = gst_element_factory_make("videotestsrc", name);
    g_object_set(source, "is-live", TRUE, nullptr);
    return source;
}

static void test_cam_device_class_init(TestCamDeviceClass* klass)
{
    // Only create_element is overridden; all other device behaviour is inherited.
    GST_DEVICE_CLASS(klass)->create_element = test_cam_device_create_element;
}

static void test_cam_device_init(TestCamDevice*)
{
}

struct TestCamProvider {
    GstDeviceProvider parent;
};
struct TestCamProviderClass {
    GstDeviceProviderClass parentClass;
};
G_DEFINE_TYPE(TestCamProvider, test_cam_provider, GST_TYPE_DEVICE_PROVIDER)

static GList* test_cam_provider_probe(GstDeviceProvider*)
{
    // Probing finds nothing. Cameras exist only when the test adds them, so the monitor sees each
    // one as a hot-plug arrival.
    return nullptr;
}
// start succeeds without doing anything, which lets a device monitor start this provider.
static gboolean test_cam_provider_start(GstDeviceProvider*)
{
    return TRUE;
}
static void test_cam_provider_stop(GstDeviceProvider*)
{
}

static void test_cam_provider_class_init(TestCamProviderClass* klass)
{
    auto* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
    providerClass->probe = test_cam_provider_probe;
    providerClass->start = test_cam_provider_start;
    providerClass->stop = test_cam_provider_stop;
    // The "Video/Source" class lets monitors that filter for video sources include this provider.
    gst_device_provider_class_set_static_metadata(providerClass, "Test cameras", "Video/Source", "Cameras on demand", "Vantry");
}

static void test_cam_provider_init(TestCamProvider*)
{
}

static gboolean register_test_cams(GstPlugin* plugin)
{
    // Registered under the name that testCams looks the provider up by.
    return gst_device_provider_register(plugin, "vantrytestcams", GST_RANK_PRIMARY, test_cam_provider_get_type());
}

} // extern "C"

namespace vantry::station {
namespace {

using namespace std::chrono_literals;

GstDeviceProvider* testCams()
{
    // The lambda runs once per process, however many tests call testCams.
    static const bool registered = [] {
        gst_init(nullptr, nullptr);
        return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "vantrytestcams", "Test cameras",
                                          register_test_cams, "1.0", "LGPL", "vantry", "vantry", "vantry");
    }();
    EXPECT_TRUE(registered);
    // Returns a new reference to the provider, which the test releases at its end.
    return gst_device_provider_factory_get_by_name("vantrytestcams");
}

GstDevice* makeCamera(const char* node, const char* name)
{
    // Two sizes, listed largest first; the test expects pictureSizes to report them in this order.
    GstCaps* caps = gst_caps_from_string("video/x-raw, format=YUY2, width=640, height=480; "
                                         "video/x-raw, format=YUY2, width=320, height=240");
    // The node goes into device.path. The channel's videoDevice and listed() both identify the
    // camera by this path, not by its display name.
    GstStructure* properties = gst_structure_new("properties", "device.path", G_TYPE_STRING, node, nullptr);
    auto* device = GST_DEVICE(g_object_new(test_cam_device_get_type(), "display-name", name, "device-class", "Video/Source",
                                           "caps", caps, "properties", properties, nullptr));
    // The local caps and structure references are released once the device has been constructed.
    gst_caps_unref(caps);
    gst_structure_free(properties);
    return device;
}

// Counts the listener calls the channel makes, so each test can check how many times every event
// was delivered.
class Hub final : public ChannelListener {
public:
    void onGraphFailure(int, const std::string&, const GraphFailure&) override { ++failures; }
    void onVideoDeviceLost(int) override { ++lost; }
    void onVideoDeviceReturned(int) override { ++returned; }
    int failures = 0;
    int lost = 0;
    int returned = 0;
};

bool listed(const SystemDeviceProvider& provider, const std::string& id)
{
    const auto list = provider.devices(DeviceKind::Video);
    return std::any_of(list.begin(), list.end(), [&](const CaptureDevice& d) { return d.displayName == id; });
}

TEST(SystemDeviceProvider, HotPluggedCameraReachesTheChannelOnTheHubThread)
{
    app();
    GstDeviceProvider* cams = testCams();
    ASSERT_NE(cams, nullptr);
    SystemDeviceProvider provider(DemoMode::Off);
    // Without a running monitor, hot-plug events would never reach the provider.
    ASSERT_TRUE(provider.isMonitoring());

    Hub hub;
    CameraChannel channel(0, provider, &hub, nullptr);
    ChannelConfig config;
    config.videoDevice = "/dev/video-vantry-test";
    config.capture.width = 320;
    config.capture.height = 240;
    // Init succeeds while the camera is absent; the channel then waits for it to arrive.
    ASSERT_EQ(channel.init(config), 1);
    EXPECT_FALSE(channel.hasVideoDevice()) << "not plugged in yet";

    GstDevice* camera = makeCamera("/dev/video-vantry-test", "Vantry Test Camera");
    gst_device_provider_device_add(cams, camera); // takes the floating reference
    // Arrival is handed to the hub's thread asynchronously, so the test polls for it instead of
    // checking at once.
    ASSERT_TRUE(waitFor([&] { return channel.hasVideoDevice(); })) << "arrival not delivered";
    EXPECT_TRUE(listed(provider, "/dev/video-vantry-test"));
    // The first plug-in also counts as a return of the device.
    EXPECT_EQ(hub.returned, 1);
    const auto sizes = provider.pictureSizes(CaptureDevice { DeviceKind::Video, "/dev/video-vantry-test", "" });
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>> { { 640, 480 }, { 320, 240 } }));
    const uint64_t before = channel.frameStore().framesDelivered();
    // More than two new pictures past the earlier count shows that the graph built on arrival is
    // streaming.
    EXPECT_TRUE(waitFor([&] { return channel.frameStore().framesDelivered() > before + 2; }));

    gst_device_provider_device_remove(cams, camera);
    ASSERT_TRUE(waitFor([&] { return !channel.hasVideoDevice(); })) << "removal not delivered";
    EXPECT_FALSE(listed(provider, "/dev/video-vantry-test"));
    EXPECT_EQ(hub.lost, 1);
    // Removal tears the graph down and counts as a lost device, not as a graph failure.
    EXPECT_FALSE(channel.isGraphBuilt());
    EXPECT_EQ(hub.failures, 0);
    // Releases the reference returned by gst_device_provider_factory_get_by_name.
    gst_object_unref(cams);
}

} // namespace
} // namespace vantry::station
