#include "shared_camera.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <unordered_map>

namespace vantry::bench {

uint64_t sliceHash(const uint8_t* data, size_t size)
{
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    bool any = false;
    for (const auto& nal : test::nalUnits(data, size)) {
        const int type = nal.empty() ? 0 : (nal[0] & 0x1f);
        if (type != 1 && type != 5)
            continue;
        any = true;
        for (uint8_t byte : nal) {
            hash ^= byte;
            hash *= 1099511628211ull;
        }
    }
    return any ? hash : 0;
}

struct SharedCamera::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    std::thread thread;
    std::mutex sourceMutex;
    GstElement* source = nullptr; // the shared media's appsrc, while there is one
    std::unordered_map<uint64_t, int> indexOfHash;
};

SharedCamera::SharedCamera(std::vector<test::CodedUnit> clip, int rate)
    : impl_(std::make_unique<Impl>())
    , clip_(std::move(clip))
    , rate_(rate)
    , pushes_(clip_.size())
{
    for (size_t i = 0; i < clip_.size(); ++i) {
        hashes_.push_back(sliceHash(clip_[i].bytes.data(), clip_[i].bytes.size()));
        // A picture that recurs within the clip cannot tell its moments apart: left out.
        const auto [at, fresh] = impl_->indexOfHash.emplace(hashes_.back(), static_cast<int>(i));
        if (!fresh)
            at->second = -1;
    }
}

SharedCamera::~SharedCamera()
{
    stopping_ = true;
    if (pusher_.joinable())
        pusher_.join();
    if (impl_->loop) {
        g_main_loop_quit(impl_->loop);
        if (impl_->thread.joinable())
            impl_->thread.join();
        if (impl_->server) {
            GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(impl_->server);
            gst_rtsp_session_pool_filter(
                pool, [](GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
            g_object_unref(pool);
            gst_rtsp_server_client_filter(
                impl_->server, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
            g_object_unref(impl_->server);
        }
        g_main_loop_unref(impl_->loop);
        g_main_context_unref(impl_->context);
    }
    std::lock_guard lock(impl_->sourceMutex);
    if (impl_->source)
        gst_object_unref(impl_->source);
}

namespace {

struct ConfigureContext {
    SharedCamera::Impl* impl;
    std::atomic<int>* sessions;
};

void mediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data)
{
    auto* context = static_cast<ConfigureContext*>(data);
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* appsrc = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src");
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(appsrc, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, nullptr);
    gst_caps_unref(caps);
    {
        std::lock_guard lock(context->impl->sourceMutex);
        if (context->impl->source)
            gst_object_unref(context->impl->source);
        context->impl->source = appsrc; // the reference is the pusher's now
    }
    context->sessions->fetch_add(1);
    gst_object_unref(element);
}

} // namespace

bool SharedCamera::start()
{
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->server = gst_rtsp_server_new();
    g_object_set(impl_->server, "address", "127.0.0.1", "service", "0", nullptr);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(impl_->server);
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    // The clip carries its parameter sets before every key frame, as cameras send them.
    gst_rtsp_media_factory_set_launch(factory, "( appsrc name=src ! rtph264pay name=pay0 pt=96 config-interval=0 )");
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    auto* context = new ConfigureContext { impl_.get(), &sessions_ };
    g_signal_connect_data(
        factory, "media-configure", G_CALLBACK(mediaConfigure), context,
        reinterpret_cast<GClosureNotify>(+[](gpointer d, GClosure*) { delete static_cast<ConfigureContext*>(d); }),
        static_cast<GConnectFlags>(0));
    gst_rtsp_mount_points_add_factory(mounts, "/cam", factory);
    g_object_unref(mounts);
    if (gst_rtsp_server_attach(impl_->server, impl_->context) == 0)
        return false;
    port_ = gst_rtsp_server_get_bound_port(impl_->server);
    impl_->thread = std::thread([this] { g_main_loop_run(impl_->loop); });
    pusher_ = std::thread([this] { pushPictures(); });
    return true;
}

std::string SharedCamera::url() const
{
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam";
}

void SharedCamera::pushPictures()
{
    const auto period = std::chrono::nanoseconds(1000000000 / rate_);
    auto due = Clock::now();
    size_t next = 0;
    while (!stopping_) {
        std::this_thread::sleep_until(due);
        due += period;
        GstElement* source = nullptr;
        {
            std::lock_guard lock(impl_->sourceMutex);
            if (impl_->source)
                source = GST_ELEMENT(gst_object_ref(impl_->source));
        }
        if (!source)
            continue; // nobody has asked for the stream yet
        const auto& unit = clip_[next];
        GstBuffer* buffer = gst_buffer_new_memdup(unit.bytes.data(), unit.bytes.size());
        {
            std::lock_guard lock(mutex_);
            auto& times = pushes_[next];
            times.push_back(Clock::now());
        }
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
        gst_object_unref(source);
        next = (next + 1) % clip_.size();
    }
}

int SharedCamera::clipIndexOf(uint64_t hash) const
{
    const auto found = impl_->indexOfHash.find(hash);
    return found == impl_->indexOfHash.end() ? -1 : found->second;
}

bool SharedCamera::pushedBefore(int index, Clock::time_point moment, Clock::time_point& pushed) const
{
    if (index < 0 || static_cast<size_t>(index) >= pushes_.size())
        return false;
    std::lock_guard lock(mutex_);
    const auto& times = pushes_[static_cast<size_t>(index)];
    const auto after = std::upper_bound(times.begin(), times.end(), moment);
    if (after == times.begin())
        return false;
    pushed = *(after - 1);
    return true;
}

} // namespace vantry::bench
