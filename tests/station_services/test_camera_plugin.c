/* A GStreamer device provider for tests: one camera, "test:healthcam:1", that is plugged in
 * while the file named by VANTRY_TEST_CAMERA_PRESENT exists and unplugged when it goes. The
 * station's device monitor sees it arrive and go exactly as it sees a USB camera, so a test
 * can take a camera away from a running station. While the file named by
 * VANTRY_TEST_CAMERA_COVERED exists its picture is black, as with a hand over the lens.
 * Loaded through GST_PLUGIN_PATH. */
#include <gst/gst.h>

#include <unistd.h>

/* A device provider whose start launches a watch thread that polls every 100 ms. Each pass first
   adds or removes the one device to match the presence file, then sets the pattern of the newest
   element the device made to match the cover file. The device's create_element builds a live
   videotestsrc and records it in a weak reference, which the watch thread reads. Probe answers on
   its own, apart from the watch state, and stop joins the thread before dropping the held device. */
#define PACKAGE "vantry-tests"

typedef struct {
    GstDevice parent;
} TestHealthCamDevice;
typedef struct {
    GstDeviceClass parent_class;
} TestHealthCamDeviceClass;
/* The device type carries no data of its own; its only override is create_element, installed in
   class_init. */
G_DEFINE_TYPE(TestHealthCamDevice, test_health_cam_device, GST_TYPE_DEVICE)

#define PATTERN_BALL 18
#define PATTERN_BLACK 2

/* The newest camera element, for covering it. */
static GWeakRef newest_source;

/* FALSE when the variable is unset; access with F_OK asks only whether the path exists. */
static gboolean file_exists(const char* variable)
{
    const char* path = g_getenv(variable);
    return path && access(path, F_OK) == 0;
}

static GstElement* test_health_cam_device_create_element(GstDevice* device, const gchar* name)
{
    (void)device;
    GstElement* source = gst_element_factory_make("videotestsrc", name);
    if (source) {
        /* The pattern is chosen at creation, so an element made while the cover file exists starts
           black without waiting for the watch thread. */
        g_object_set(source, "is-live", TRUE, "pattern",
                     file_exists("VANTRY_TEST_CAMERA_COVERED") ? PATTERN_BLACK : PATTERN_BALL, NULL);
        g_weak_ref_set(&newest_source, source);
    }
    return source;
}

static void update_cover(void)
{
    /* Starts at -1, which matches neither 0 nor 1, so the first call always sets the pattern;
       after that the pattern is only set when the file appears or goes. It is static, so all
       providers share it. */
    static gint covered = -1;
    const gint now = file_exists("VANTRY_TEST_CAMERA_COVERED") ? 1 : 0;
    if (now == covered)
        return;
    covered = now;
    /* g_weak_ref_get hands back a strong reference, which is why it is released after the pattern
       is set. */
    GstElement* source = g_weak_ref_get(&newest_source);
    if (source) {
        g_object_set(source, "pattern", now ? PATTERN_BLACK : PATTERN_BALL, NULL);
        gst_object_unref(source);
    }
}

static void test_health_cam_device_class_init(TestHealthCamDeviceClass* klass)
{
    GST_DEVICE_CLASS(klass)->create_element = test_health_cam_device_create_element;
}

static void test_health_cam_device_init(TestHealthCamDevice* self) { (void)self; }

static GstDevice* make_device(void)
{
    /* Caps and properties are released right after construction. device.path carries the fixed
       name that identifies this camera. */
    GstCaps* caps = gst_caps_from_string("video/x-raw");
    GstStructure* props = gst_structure_new("properties", "device.path", G_TYPE_STRING, "test:healthcam:1", NULL);
    GstDevice* device = g_object_new(test_health_cam_device_get_type(), "display-name", "Test Health Camera",
                                     "caps", caps, "device-class", "Video/Source", "properties", props, NULL);
    gst_caps_unref(caps);
    gst_structure_free(props);
    return device;
}

typedef struct {
    GstDeviceProvider parent;
    GThread* thread;
    /* Written by start and stop and read by the watch thread, hence the atomic accessors. */
    gint stop;
    GstDevice* present; /* the device while it is plugged in */
} TestHealthCamProvider;
typedef struct {
    GstDeviceProviderClass parent_class;
} TestHealthCamProviderClass;
G_DEFINE_TYPE(TestHealthCamProvider, test_health_cam_provider, GST_TYPE_DEVICE_PROVIDER)

static gboolean file_present(void)
{
    return file_exists("VANTRY_TEST_CAMERA_PRESENT");
}

static void update(TestHealthCamProvider* self)
{
    /* Acts only on a change of state. Example: the file appears, so present is TRUE and no device
       is held; one device is made, sunk to an owned reference and announced. Later passes with the
       file still there do nothing, and removal announces the same object before releasing it. */
    const gboolean present = file_present();
    if (present && !self->present) {
        self->present = gst_object_ref_sink(make_device());
        gst_device_provider_device_add(GST_DEVICE_PROVIDER(self), self->present);
    } else if (!present && self->present) {
        gst_device_provider_device_remove(GST_DEVICE_PROVIDER(self), self->present);
        gst_object_unref(self->present);
        self->present = NULL;
    }
}

static gpointer watch(gpointer data)
{
    TestHealthCamProvider* self = data;
    /* The stop flag is read once per pass, so stop can wait up to one 100 ms sleep plus a pass. */
    while (!g_atomic_int_get(&self->stop)) {
        update(self);
        update_cover();
        g_usleep(100 * 1000);
    }
    return NULL;
}

static GList* test_health_cam_provider_probe(GstDeviceProvider* provider)
{
    (void)provider;
    /* A fresh device each call, separate from the one the watch thread holds, with its floating
       reference sunk before it goes into the list. */
    return file_present() ? g_list_append(NULL, gst_object_ref_sink(make_device())) : NULL;
}

static gboolean test_health_cam_provider_start(GstDeviceProvider* provider)
{
    TestHealthCamProvider* self = (TestHealthCamProvider*)provider;
    /* Without the presence variable no device is ever added, and thread stays NULL, which stop
       checks for. */
    if (!g_getenv("VANTRY_TEST_CAMERA_PRESENT"))
        return TRUE; /* not asked for: no camera, no thread */
    /* A camera already plugged in is announced before start returns, not only after the first
       poll. */
    update(self);
    g_atomic_int_set(&self->stop, 0);
    self->thread = g_thread_new("test-health-cam", watch, self);
    return TRUE;
}

static void test_health_cam_provider_stop(GstDeviceProvider* provider)
{
    TestHealthCamProvider* self = (TestHealthCamProvider*)provider;
    if (self->thread) {
        g_atomic_int_set(&self->stop, 1);
        /* Joined before present is released, so the watch thread cannot be touching it any more. */
        g_thread_join(self->thread);
        self->thread = NULL;
    }
    if (self->present) {
        gst_object_unref(self->present);
        self->present = NULL;
    }
}

static void test_health_cam_provider_class_init(TestHealthCamProviderClass* klass)
{
    GstDeviceProviderClass* provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
    provider_class->probe = test_health_cam_provider_probe;
    provider_class->start = test_health_cam_provider_start;
    provider_class->stop = test_health_cam_provider_stop;
    gst_device_provider_class_set_static_metadata(provider_class, "Test health camera", "Video/Source",
                                                  "A camera a test plugs in and out", "Vantry tests");
}

static void test_health_cam_provider_init(TestHealthCamProvider* self)
{
    self->thread = NULL;
    self->stop = 0;
    self->present = NULL;
}

/* Registered at primary rank under the name the station's monitor will load from GST_PLUGIN_PATH. */
static gboolean plugin_init(GstPlugin* plugin)
{
    return gst_device_provider_register(plugin, "vantrytesthealthcam", GST_RANK_PRIMARY,
                                        test_health_cam_provider_get_type());
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vantrytesthealthcam, "A camera tests plug in and out",
                  plugin_init, "1.0", "LGPL", PACKAGE, "https://example.invalid")
