#include "fake_camera.h"

#include "platform/listen_socket.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

namespace vantry::test {

namespace {

std::string base64(const std::string& text)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int value = 0, bits = -6;
    for (const unsigned char c : text) {
        value = (value << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out += table[(value >> bits) & 0x3f];
            bits -= 6;
        }
    }
    if (bits > -6)
        out += table[((value << 8) >> (bits + 8)) & 0x3f];
    while (out.size() % 4)
        out += '=';
    return out;
}

} // namespace

std::vector<CodedUnit> makeClip(FakeCodec codec, int width, int height, int rate, int pictures, int keyInterval, int bitrateKbps,
                                const std::string& pattern)
{
    gst_init(nullptr, nullptr);
    char description[1024];
    const char* encoder = nullptr;
    char options[256];
    switch (codec) {
    case FakeCodec::H264:
        std::snprintf(options, sizeof options,
                      "x264enc key-int-max=%d bframes=0 speed-preset=ultrafast tune=zerolatency threads=1 %s%d ! "
                      "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline",
                      keyInterval, bitrateKbps > 0 ? "bitrate=" : "bitrate=", bitrateKbps > 0 ? bitrateKbps : 512);
        encoder = options;
        break;
    case FakeCodec::H265:
        std::snprintf(
            options, sizeof options,
            "x265enc key-int-max=%d speed-preset=ultrafast tune=zerolatency bitrate=%d option-string=repeat-headers=1:bframes=0 ! "
            "video/x-h265,stream-format=byte-stream,alignment=au",
            keyInterval, bitrateKbps > 0 ? bitrateKbps : 512);
        encoder = options;
        break;
    case FakeCodec::Jpeg:
        encoder = "jpegenc quality=70";
        break;
    }
    std::snprintf(description, sizeof description,
                  "videotestsrc pattern=%s num-buffers=%d ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! %s ! "
                  "appsink name=out sync=false max-buffers=0",
                  pattern.c_str(), pictures, width, height, rate, encoder);
    std::vector<CodedUnit> clip;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description, &error);
    if (!pipeline) {
        std::fprintf(stderr, "makeClip: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        return clip;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            CodedUnit unit;
            unit.bytes.assign(map.data, map.data + map.size);
            unit.keyFrame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
            clip.push_back(std::move(unit));
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return clip;
}

bool saveClip(const std::string& path, const std::vector<CodedUnit>& clip)
{
    std::ofstream out(path, std::ios::binary);
    for (const CodedUnit& unit : clip) {
        const uint32_t size = static_cast<uint32_t>(unit.bytes.size());
        const uint8_t key = unit.keyFrame ? 1 : 0;
        out.write(reinterpret_cast<const char*>(&size), 4);
        out.write(reinterpret_cast<const char*>(&key), 1);
        out.write(reinterpret_cast<const char*>(unit.bytes.data()), size);
    }
    return static_cast<bool>(out);
}

bool loadClip(const std::string& path, std::vector<CodedUnit>& clip)
{
    std::ifstream in(path, std::ios::binary);
    clip.clear();
    uint32_t size = 0;
    uint8_t key = 0;
    while (in.read(reinterpret_cast<char*>(&size), 4) && in.read(reinterpret_cast<char*>(&key), 1)) {
        if (size > 64u << 20)
            return false;
        CodedUnit unit;
        unit.bytes.resize(size);
        unit.keyFrame = key != 0;
        if (!in.read(reinterpret_cast<char*>(unit.bytes.data()), size))
            return false;
        clip.push_back(std::move(unit));
    }
    return !clip.empty();
}

bool writeMp4(const std::string& path, int width, int height, int rate, int pictures)
{
    char command[1024];
    std::snprintf(
        command, sizeof command,
        "gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=%d ! video/x-raw,width=%d,height=%d,framerate=%d/1 ! "
        "x264enc key-int-max=%d bframes=0 speed-preset=ultrafast threads=1 ! mp4mux ! filesink location='%s' >/dev/null 2>&1",
        pictures, width, height, rate, rate, path.c_str());
    return std::system(command) == 0;
}

std::vector<std::vector<uint8_t>> nalUnits(const uint8_t* data, size_t size)
{
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0;
    auto startAt = [&](size_t k) { return k + 3 <= size && data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1; };
    while (i < size && !startAt(i))
        ++i;
    while (i < size) {
        const size_t begin = i + 3;
        size_t end = begin;
        while (end < size && !startAt(end))
            ++end;
        size_t trimmed = end;
        while (trimmed > begin && end < size && data[trimmed - 1] == 0)
            --trimmed;
        units.emplace_back(data + begin, data + trimmed);
        i = end;
    }
    return units;
}

// ---- RTSP camera ----

struct FakeRtspCamera::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    std::thread thread;
    std::vector<FakeStream> streams;
    std::atomic<int>* sessions = nullptr;
};

namespace {

struct StreamFeed {
    const FakeStream* stream;
    size_t next = 0;
    int pushed = 0;
    std::mt19937 random { 7 };
};

void needData(GstElement* appsrc, guint, gpointer data)
{
    auto* feed = static_cast<StreamFeed*>(data);
    const FakeStream& stream = *feed->stream;
    if (stream.sessionPictures > 0 && feed->pushed >= stream.sessionPictures) {
        gst_app_src_end_of_stream(GST_APP_SRC(appsrc));
        return;
    }
    std::vector<uint8_t> bytes;
    if (stream.garbage) {
        bytes.resize(400 + feed->random() % 800);
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(feed->random());
        // Start codes and slice headers of no picture that ever was.
        bytes[0] = 0;
        bytes[1] = 0;
        bytes[2] = 1;
        bytes[3] = 0x41;
    } else {
        bytes = stream.clip[feed->next].bytes;
        feed->next = (feed->next + 1) % stream.clip.size();
    }
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    const GstClockTime period = GST_SECOND / static_cast<GstClockTime>(stream.rate);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(feed->pushed) * period;
    GST_BUFFER_DURATION(buffer) = period;
    ++feed->pushed;
    gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
}

void freeFeed(gpointer data)
{
    delete static_cast<StreamFeed*>(data);
}

struct ConfigureContext {
    const FakeStream* stream;
    std::atomic<int>* sessions;
};

void mediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data)
{
    auto* context = static_cast<ConfigureContext*>(data);
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* appsrc = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src");
    const char* capsText = context->stream->codec == FakeCodec::H264 ? "video/x-h264,stream-format=byte-stream,alignment=au"
        : context->stream->codec == FakeCodec::H265                  ? "video/x-h265,stream-format=byte-stream,alignment=au"
                                                                     : "image/jpeg";
    GstCaps* caps = gst_caps_from_string(capsText);
    g_object_set(appsrc, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    auto* feed = new StreamFeed { context->stream };
    g_signal_connect_data(appsrc, "need-data", G_CALLBACK(needData), feed,
                          reinterpret_cast<GClosureNotify>(+[](gpointer d, GClosure*) { freeFeed(d); }),
                          static_cast<GConnectFlags>(0));
    context->sessions->fetch_add(1);
    gst_object_unref(appsrc);
    gst_object_unref(element);
}

} // namespace

FakeRtspCamera::FakeRtspCamera(int port, std::string user, std::string password)
    : impl_(std::make_unique<Impl>())
    , port_(port)
    , user_(std::move(user))
    , password_(std::move(password))
{
    gst_init(nullptr, nullptr);
}

FakeRtspCamera::~FakeRtspCamera()
{
    if (impl_->loop) {
        // Quit from inside the loop: a quit before the loop's thread got to run it would be
        // forgotten, and the join below would wait for ever.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, impl_->loop, nullptr);
        g_source_attach(quit, impl_->context);
        g_source_unref(quit);
        if (impl_->thread.joinable())
            impl_->thread.join();
        // Sessions and their media go with the server.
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
}

void FakeRtspCamera::addStream(FakeStream stream)
{
    impl_->streams.push_back(std::move(stream));
}

bool FakeRtspCamera::start()
{
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->server = gst_rtsp_server_new();
    g_object_set(impl_->server, "address", "127.0.0.1", "service", std::to_string(port_).c_str(), nullptr);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(impl_->server);
    for (const FakeStream& stream : impl_->streams) {
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        std::string launch = "( appsrc name=src is-live=false ! ";
        switch (stream.codec) {
        case FakeCodec::H264:
            launch += "rtph264pay name=pay0 pt=96 config-interval=0";
            break;
        case FakeCodec::H265:
            launch += "rtph265pay name=pay0 pt=96 config-interval=0";
            break;
        case FakeCodec::Jpeg:
            launch += "jpegparse ! rtpjpegpay name=pay0 pt=26"; // the payloader wants the picture size in the caps
            break;
        }
        if (stream.withSound && stream.aacSound)
            launch +=
                " audiotestsrc wave=sine freq=440 is-live=false ! audio/x-raw,rate=16000,channels=1 ! avenc_aac ! aacparse ! "
                "rtpmp4gpay name=pay1 pt=97";
        else if (stream.withSound)
            launch +=
                " audiotestsrc wave=sine freq=440 is-live=false ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8";
        launch += " )";
        gst_rtsp_media_factory_set_launch(factory, launch.c_str());
        gst_rtsp_media_factory_set_shared(factory, FALSE);
        auto* context = new ConfigureContext { &stream, &sessions_ };
        g_signal_connect_data(
            factory, "media-configure", G_CALLBACK(mediaConfigure), context,
            reinterpret_cast<GClosureNotify>(+[](gpointer d, GClosure*) { delete static_cast<ConfigureContext*>(d); }),
            static_cast<GConnectFlags>(0));
        if (!user_.empty()) {
            gst_rtsp_media_factory_add_role(factory, "camera-user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                            GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        }
        gst_rtsp_mount_points_add_factory(mounts, stream.mount.c_str(), factory);
    }
    g_object_unref(mounts);
    if (!user_.empty()) {
        GstRTSPAuth* auth = gst_rtsp_auth_new();
        GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "camera-user", nullptr);
        gchar* basic = gst_rtsp_auth_make_basic(user_.c_str(), password_.c_str());
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_auth_add_digest(auth, user_.c_str(), password_.c_str(), token);
        const int methods = auth_ == Auth::BasicOnly ? GST_RTSP_AUTH_BASIC
            : auth_ == Auth::DigestOnly              ? GST_RTSP_AUTH_DIGEST
                                                     : (GST_RTSP_AUTH_BASIC | GST_RTSP_AUTH_DIGEST);
        gst_rtsp_auth_set_supported_methods(auth, static_cast<GstRTSPAuthMethod>(methods));
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(impl_->server, auth);
        g_object_unref(auth);
    }
    if (sessionTimeoutSeconds_ > 0) {
        // Each new session announces the short timeout in its Session header.
        g_signal_connect(impl_->server, "client-connected",
                         G_CALLBACK(+[](GstRTSPServer*, GstRTSPClient* client, gpointer seconds) {
                             g_signal_connect(client, "new-session", G_CALLBACK(+[](GstRTSPClient*, GstRTSPSession* session, gpointer value) {
                                                  gst_rtsp_session_set_timeout(session, static_cast<guint>(GPOINTER_TO_INT(value)));
                                              }),
                                              seconds);
                         }),
                         GINT_TO_POINTER(sessionTimeoutSeconds_));
    }
    if (gst_rtsp_server_attach(impl_->server, impl_->context) == 0)
        return false;
    port_ = gst_rtsp_server_get_bound_port(impl_->server);
    impl_->thread = std::thread([this] {
        g_main_context_push_thread_default(impl_->context);
        g_main_loop_run(impl_->loop);
        g_main_context_pop_thread_default(impl_->context);
    });
    return true;
}

std::string FakeRtspCamera::url(const std::string& mount, bool withCredentials) const
{
    std::string credentials;
    if (withCredentials && !user_.empty())
        credentials = user_ + ":" + password_ + "@";
    return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port_) + mount;
}

// ---- HTTP MJPEG camera ----

FakeMjpegCamera::FakeMjpegCamera(std::vector<CodedUnit> jpegs, int rate, std::string user, std::string password)
    : jpegs_(std::move(jpegs))
    , rate_(rate)
    , user_(std::move(user))
    , password_(std::move(password))
{
}

FakeMjpegCamera::~FakeMjpegCamera()
{
    stopping_ = true;
    if (listenFd_)
        ::shutdown(listenFd_.get(), SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    for (std::thread& server : servers_)
        server.join();
}

bool FakeMjpegCamera::start()
{
    platform::ListenRequest request;
    request.address = "127.0.0.1";
    request.backlog = 8;
    platform::ListenResult listening = platform::listenTcp(request);
    if (!listening)
        return false;
    listenFd_ = std::move(listening.socket);
    port_ = listening.port;
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd entry { listenFd_.get(), POLLIN, 0 };
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            const int client = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            clients_.fetch_add(1);
            servers_.emplace_back([this, client] { serve(client); });
        }
    });
    return true;
}

std::string FakeMjpegCamera::url(const std::string& path, bool withCredentials) const
{
    std::string credentials;
    if (withCredentials && !user_.empty())
        credentials = user_ + ":" + password_ + "@";
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_) + path;
}

void FakeMjpegCamera::serve(int client)
{
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && !stopping_) {
        pollfd entry { client, POLLIN, 0 };
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, static_cast<size_t>(got));
    }
    auto send = [&](const std::string& text) {
        return ::send(client, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    const bool pathOk = request.rfind("GET /video ", 0) == 0;
    const std::string expected = "Authorization: Basic " + base64(user_ + ":" + password_);
    const bool authorised = user_.empty() || request.find(expected) != std::string::npos;
    if (!authorised) {
        send("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"camera\"\r\nContent-Length: 0\r\n\r\n");
    } else if (!pathOk) {
        send("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    } else if (send("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=picture\r\n\r\n")) {
        size_t next = 0;
        auto due = std::chrono::steady_clock::now();
        while (!stopping_) {
            const CodedUnit& jpeg = jpegs_[next];
            next = (next + 1) % jpegs_.size();
            const std::string header =
                "--picture\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.bytes.size()) + "\r\n\r\n";
            if (!send(header) || !send(std::string(jpeg.bytes.begin(), jpeg.bytes.end()) + "\r\n"))
                break;
            due += std::chrono::milliseconds(1000 / rate_);
            std::this_thread::sleep_until(due);
        }
    }
    ::close(client);
}

} // namespace vantry::test
