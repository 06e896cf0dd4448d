/*
 * Keeps the list of capture devices that a GStreamer device monitor reports, each entry pairing a
 * CaptureDevice with a reference to its GstDevice. The constructor takes in the devices present at
 * start. Later additions and removals arrive as bus messages on the monitor's threads and are
 * posted through relay_, so handleDevice runs from there. entries_ is guarded by mutex_. devices,
 * pictureSizes and createSource all find an entry by kind and displayName, which holds the stable
 * id that describe works out. With DemoMode::On, demo devices are added to the listings and served
 * by their own functions.
 */
#include "station/core/capture/system_device_provider.h"

#include "capture/gst_ref.h"
#include "capture/gst_support.h"
#include "station/core/capture/demo_devices.h"

#include <filesystem>

namespace vantry::station {

namespace {

// Returns an empty string when there is no structure or the key is missing, so callers only test
// for emptiness.
std::string stringProperty(const GstStructure* properties, const char* key)
{
    const char* value = properties ? gst_structure_get_string(properties, key) : nullptr;
    return value ? value : "";
}

// A camera's stable name: its /dev/v4l/by-id link when one points at the node (it survives
// re-plugging into another port), else the node itself.
std::string stableVideoPath(const std::string& node)
{
    namespace fs = std::filesystem;
    // The error_code overloads keep a missing directory or a dangling link from throwing; any
    // failure just ends with the plain node.
    std::error_code ec;
    const fs::path byId("/dev/v4l/by-id");
    if (!node.empty() && fs::is_directory(byId, ec)) {
        // A node that cannot be resolved leaves target empty, and the check below then never
        // matches.
        const fs::path target = fs::canonical(node, ec);
        for (const auto& entry : fs::directory_iterator(byId, ec)) {
            std::error_code linkError;
            // The first by-id link that resolves to the same file wins.
            if (!target.empty() && fs::canonical(entry.path(), linkError) == target)
                return entry.path().string();
        }
    }
    return node;
}

} // namespace

SystemDeviceProvider::SystemDeviceProvider(DemoMode demo)
    : demo_(demo)
{
    // Without GStreamer no monitor is made, and the device list stays empty.
    if (!ensureGStreamer())
        return;
    monitor_ = gst_device_monitor_new();
    // Video sources are listed when they offer raw or JPEG pictures, and audio sources when they
    // offer raw sound.
    const GstCapsRef videoCaps(gst_caps_from_string("video/x-raw; image/jpeg"));
    const GstCapsRef audioCaps(gst_caps_from_string("audio/x-raw"));
    gst_device_monitor_add_filter(monitor_, "Video/Source", videoCaps.get());
    gst_device_monitor_add_filter(monitor_, "Audio/Source", audioCaps.get());

    const GstObjectRef<GstBus> bus(gst_device_monitor_get_bus(monitor_));
    // The handler is installed before the monitor starts, so additions seen while it starts are
    // not missed. Devices reported both here and in the initial list are deduplicated by
    // handleDevice.
    gst_bus_set_sync_handler(bus.get(), reinterpret_cast<GstBusSyncHandler>(&SystemDeviceProvider::onBusMessage), this, nullptr);

    monitoring_ = gst_device_monitor_start(monitor_);
    if (!monitoring_)
        return;
    // The list holds a reference to each device, released after handleDevice, which takes its own
    // reference when it keeps the device.
    GList* list = gst_device_monitor_get_devices(monitor_);
    for (GList* item = list; item; item = item->next) {
        auto* device = GST_DEVICE(item->data);
        handleDevice(DeviceChange::Added, device);
        gst_object_unref(device);
    }
    g_list_free(list);
}

SystemDeviceProvider::~SystemDeviceProvider()
{
    if (monitor_) {
        if (monitoring_)
            gst_device_monitor_stop(monitor_);
        // Removing the sync handler keeps the bus from calling into this object after it is gone.
        const GstObjectRef<GstBus> bus(gst_device_monitor_get_bus(monitor_));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
        gst_object_unref(monitor_);
    }
    for (auto& entry : entries_)
        gst_object_unref(entry.gstDevice);
}

bool SystemDeviceProvider::describe(GstDevice* device, CaptureDevice* out)
{
    // Any device that is not a video source is treated as audio, since the monitor filters only
    // these two classes.
    out->kind = gst_device_has_classes(device, "Video/Source") ? DeviceKind::Video : DeviceKind::Audio;
    gchar* name = gst_device_get_display_name(device);
    out->friendlyName = name ? name : "";
    g_free(name);

    GstStructure* properties = gst_device_get_properties(device);
    std::string id;
    if (out->kind == DeviceKind::Video) {
        // A video device's id prefers its V4L2 node, turned into its by-id link when one exists.
        std::string node = stringProperty(properties, "api.v4l2.path");
        if (node.empty())
            node = stringProperty(properties, "device.path");
        if (!node.empty())
            id = stableVideoPath(node);
    }
    // The fallback keys are tried in order until one yields a value; a video id found above skips
    // them all.
    for (const char* key : { "node.name", "device.name", "alsa.card_name", "device.path" }) {
        if (!id.empty())
            break;
        id = stringProperty(properties, key);
    }
    if (properties)
        gst_structure_free(properties);
    // The property is looked up first, because reading a property that the class lacks makes
    // GObject warn.
    if (id.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
        gchar* internal = nullptr;
        g_object_get(device, "internal-name", &internal, nullptr);
        id = internal ? internal : "";
        g_free(internal);
    }
    // The display name is the last resort, so only a device with neither an id nor a name is
    // rejected.
    if (id.empty())
        id = out->friendlyName;
    // displayName carries the stable id, not the readable name, which stays in friendlyName.
    out->displayName = id;
    return !id.empty();
}

int SystemDeviceProvider::onBusMessage(GstBus*, GstMessage* incoming, void* self)
{
    // A sync handler that drops a message owns it.
    const GstMessageRef message(incoming);
    auto* provider = static_cast<SystemDeviceProvider*>(self);
    DeviceChange change;
    GstDevice* device = nullptr;
    switch (GST_MESSAGE_TYPE(message.get())) {
    case GST_MESSAGE_DEVICE_ADDED:
        change = DeviceChange::Added;
        // The parsed device comes with its own reference, which held below takes over.
        gst_message_parse_device_added(message.get(), &device);
        break;
    case GST_MESSAGE_DEVICE_REMOVED:
        change = DeviceChange::Removed;
        gst_message_parse_device_removed(message.get(), &device);
        break;
    default:
        // Other messages are dropped here and released when message goes out of scope.
        return GST_BUS_DROP;
    }
    // Monitor threads never touch the channels: the change is handled on the hub's thread.
    // The device reference goes with the work, also when the work is dropped.
    std::shared_ptr<GstDevice> held(device, [](GstDevice* d) {
        if (d)
            gst_object_unref(d);
    });
    provider->relay_.post([provider, change, held] { provider->handleDevice(change, held.get()); });
    return GST_BUS_DROP;
}

void SystemDeviceProvider::handleDevice(DeviceChange change, GstDevice* gstDevice)
{
    CaptureDevice device;
    if (!describe(gstDevice, &device))
        return;
    {
        std::lock_guard lock(mutex_);
        if (change == DeviceChange::Added) {
            // A device already listed under the same id and kind is ignored. This absorbs the
            // overlap between the initial enumeration and the first bus messages.
            for (const auto& entry : entries_)
                if (entry.device.displayName == device.displayName && entry.device.kind == device.kind)
                    return;
            entries_.push_back({ device, GST_DEVICE(gst_object_ref(gstDevice)) });
        } else {
            bool found = false;
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                // A removal matches the same GstDevice, or an entry with the same id and kind;
                // only the first match is removed.
                if (it->gstDevice == gstDevice
                    || (it->device.displayName == device.displayName && it->device.kind == device.kind)) {
                    gst_object_unref(it->gstDevice);
                    entries_.erase(it);
                    found = true;
                    break;
                }
            }
            // Removing an unknown device is silent, and listeners hear nothing.
            if (!found)
                return;
        }
    }
    // notify runs after mutex_ is released, so nothing it calls can wait on the lock taken above.
    notify(change, device);
}

std::vector<CaptureDevice> SystemDeviceProvider::devices(DeviceKind kind) const
{
    std::vector<CaptureDevice> list;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_)
            if (entry.device.kind == kind)
                list.push_back(entry.device);
    }
    // Demo devices are appended after the real ones and are never stored in entries_.
    if (demo_ == DemoMode::On)
        for (auto& device : demoDevices(kind))
            list.push_back(std::move(device));
    return list;
}

std::vector<std::pair<int, int>> SystemDeviceProvider::pictureSizes(const CaptureDevice& device) const
{
    if (demo_ == DemoMode::On && isDemoDevice(device))
        return demoPictureSizes();
    std::vector<std::pair<int, int>> sizes;
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        // Only the first video entry with this id is consulted.
        if (entry.device.kind != DeviceKind::Video || entry.device.displayName != device.displayName)
            continue;
        const GstCapsRef caps(gst_device_get_caps(entry.gstDevice));
        if (!caps)
            break;
        // Every raw size counts: the graph converts any colour format into the chosen one.
        for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
            const GstStructure* s = gst_caps_get_structure(caps.get(), i);
            int width = 0;
            int height = 0;
            // Only fixed integer sizes of raw caps are taken: JPEG-only structures and ranges are
            // skipped. A size offered in several raw formats is listed once for each.
            if (gst_structure_has_name(s, "video/x-raw") && gst_structure_get_int(s, "width", &width)
                && gst_structure_get_int(s, "height", &height))
                sizes.emplace_back(width, height);
        }
        break;
    }
    return sizes;
}

GstElement* SystemDeviceProvider::createSource(const CaptureDevice& device)
{
    if (demo_ == DemoMode::On && isDemoDevice(device))
        return createDemoSource(device);
    GstObjectRef<GstDevice> gstDevice;
    {
        std::lock_guard lock(mutex_);
        // A reference is taken under the lock, so the device outlives a removal that happens after
        // the lock is released. If several entries match, the last one wins.
        for (const auto& entry : entries_)
            if (entry.device.kind == device.kind && entry.device.displayName == device.displayName)
                gstDevice.reset(GST_DEVICE(gst_object_ref(entry.gstDevice)));
    }
    if (!gstDevice)
        return nullptr;
    // A null name lets GStreamer name the element. nullptr comes back earlier when no entry
    // matches.
    return gst_device_create_element(gstDevice.get(), nullptr);
}

} // namespace vantry::station
