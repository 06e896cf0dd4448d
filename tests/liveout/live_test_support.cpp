/*
 * Test helpers for the live output code. TestCamera builds a live synthetic video pipeline, raw or
 * H.264, with optional A-law or AAC sound, and pushes every appsink sample into a LiveFeed.
 * RtspPlayer plays an RTSP URL through rtspsrc and builds a branch per stream as each pad appears.
 * WhepViewer makes a receive-only WebRTC offer, applies the server's answer and then receives the
 * same way. The appsink callbacks run on GStreamer streaming threads: they bump atomic counters
 * and, under a mutex, record picture arrival times and optionally the raw H.264 units for the test
 * thread to read.
 */
#include "live_test_support.h"

#include <cstring>
#include <thread>

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace vantry::liveout::test {

// Every helper's constructor calls this, so GStreamer is initialized exactly once before any
// element is made.
void initGStreamer()
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}

namespace {

std::string videoDescription(const CameraShape& shape)
{
    // For example, width 640, height 480 and rate 25 give
    // "...width=640,height=480,framerate=25/1".
    std::string raw = "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=" + std::to_string(shape.width)
        + ",height=" + std::to_string(shape.height) + ",framerate=" + std::to_string(shape.rate) + "/1";
    // Raw cameras hand I420 frames to the appsink unencoded.
    if (shape.kind == CameraKind::Raw)
        return raw + " ! appsink name=video sync=false";
    // Defaults to one key frame every two seconds: a rate of 25 gives key-int-max=50.
    const int keyFrameInterval = shape.keyFrameInterval > 0 ? shape.keyFrameInterval : 2 * shape.rate;
    // A bitrate of zero or below leaves the encoder's own default.
    return raw + " ! x264enc tune=zerolatency speed-preset=ultrafast threads=1 key-int-max=" + std::to_string(keyFrameInterval)
        + (shape.bitrateKbps > 0 ? " bitrate=" + std::to_string(shape.bitrateKbps) : std::string())
        + " ! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au"
          " ! appsink name=video sync=false";
}

std::string soundDescription(CameraSound sound)
{
    // Each branch starts with a space because it is appended to the video description as a second
    // chain of the same pipeline. None yields an empty string, giving a video-only camera.
    switch (sound) {
    case CameraSound::Alaw:
        // At 8000 Hz, 160 samples per buffer gives 20 ms of sound per buffer.
        return " audiotestsrc is-live=true wave=sine samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! alawenc"
               " ! appsink name=sound sync=false";
    case CameraSound::Aac:
        return " audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=16000,channels=1 ! avenc_aac ! aacparse"
               " ! appsink name=sound sync=false";
    case CameraSound::None:
        break;
    }
    return {};
}

} // namespace

TestCamera::TestCamera(std::shared_ptr<LiveFeed> feed, CameraShape shape, bool keepSentUnits)
    : feed_(std::move(feed))
    , shape_(shape)
    , keepSentUnits_(keepSentUnits)
{
    initGStreamer();
}

// Bringing the pipeline to NULL stops the streaming threads, so the callbacks, which hold this,
// stop before the camera goes away.
TestCamera::~TestCamera()
{
    stop();
}

GstFlowReturn TestCamera::onVideo(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<TestCamera*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // pull_sample yields null at end of stream or while stopping; that is not treated as an error.
    if (!sample)
        return GST_FLOW_OK;
    if (self->keepSentUnits_) {
        GstMapInfo map {};
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            std::lock_guard lock(self->mutex_);
            // Copies the bytes while mapped, so the stored unit outlives the buffer.
            self->sentUnits_.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
    }
    // The camera drops its own reference right after, so the feed keeps the sample only by taking
    // a reference of its own.
    self->feed_->pushVideo(sample);
    self->picturesSent_.fetch_add(1);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstFlowReturn TestCamera::onSound(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<TestCamera*>(data);
    if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
        self->feed_->pushSound(sample);
        gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
}

bool TestCamera::start()
{
    GError* error = nullptr;
    const std::string description = videoDescription(shape_) + soundDescription(shape_.sound);
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    // Any reported error counts as failure, even when a pipeline came back.
    if (!pipeline_ || error) {
        g_clear_error(&error);
        return false;
    }
    GstAppSinkCallbacks video {};
    video.new_sample = onVideo;
    // The description always names an appsink "video", so this lookup has a result.
    GstElement* videoSink = gst_bin_get_by_name(GST_BIN(pipeline_), "video");
    // this is passed as the callbacks' user data, with no destroy function.
    gst_app_sink_set_callbacks(GST_APP_SINK(videoSink), &video, this, nullptr);
    gst_object_unref(videoSink);
    // The "sound" sink exists only when a sound branch was appended.
    if (GstElement* soundSink = gst_bin_get_by_name(GST_BIN(pipeline_), "sound")) {
        GstAppSinkCallbacks sound {};
        sound.new_sample = onSound;
        gst_app_sink_set_callbacks(GST_APP_SINK(soundSink), &sound, this, nullptr);
        gst_object_unref(soundSink);
    }
    // An asynchronous state change still counts as started; only an outright failure returns
    // false.
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void TestCamera::stop()
{
    // Returns at once when already stopped, so the destructor's call after an explicit stop does
    // nothing.
    if (!pipeline_)
        return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
}

std::vector<std::vector<uint8_t>> TestCamera::sentUnits() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, since the streaming thread may still be appending.
    return sentUnits_;
}

RtspPlayer::RtspPlayer(const std::string& url, const std::string& transport, const std::string& user, const std::string& password,
                       bool keepUnits)
    : url_(url)
    , transport_(transport)
    , user_(user)
    , password_(password)
    , keepUnits_(keepUnits)
{
    initGStreamer();
}

// There is no stop here; the destructor is what tears the pipeline down.
RtspPlayer::~RtspPlayer()
{
    if (pipeline_) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
}

GstFlowReturn RtspPlayer::onPicture(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<RtspPlayer*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    // The size is read from the first caps structure and overwritten on every picture, so it
    // tracks the latest caps.
    if (GstCaps* caps = gst_sample_get_caps(sample)) {
        const GstStructure* structure = gst_caps_get_structure(caps, 0);
        int width = 0;
        int height = 0;
        if (gst_structure_get_int(structure, "width", &width) && gst_structure_get_int(structure, "height", &height)) {
            self->width_.store(width);
            self->height_.store(height);
        }
    }
    {
        std::lock_guard lock(self->mutex_);
        // One timestamp per picture, taken on the streaming thread; picturesBetween reads these.
        self->arrivals_.push_back(std::chrono::steady_clock::now());
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map {};
        if (self->keepUnits_ && buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            self->units_.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
    }
    self->pictures_.fetch_add(1);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstFlowReturn RtspPlayer::onSound(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<RtspPlayer*>(data);
    if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
        self->soundBuffers_.fetch_add(1);
        gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
}

void RtspPlayer::onPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    auto* self = static_cast<RtspPlayer*>(data);
    // rtspsrc adds one pad per stream once the session is set up. The caps' "media" field tells
    // video from anything else.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const char* media = gst_structure_get_string(structure, "media");
    const bool video = media && std::strcmp(media, "video") == 0;
    gst_caps_unref(caps);
    GstBin* bin = GST_BIN(self->pipeline_);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = video ? onPicture : onSound;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, nullptr);
    // Non-video RTP goes straight into an appsink without depayloading, and is only counted.
    if (!video) {
        gst_bin_add(bin, sink);
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
        return;
    }
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* byteStream = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(filter, "caps", byteStream, nullptr);
    gst_caps_unref(byteStream);
    // When units are kept, no h264parse sits in between, so the stored bytes are the depayloader's
    // output forced into byte-stream access units.
    if (self->keepUnits_) {
        gst_bin_add_many(bin, depay, filter, sink, nullptr);
        gst_element_link_many(depay, filter, sink, nullptr);
    } else {
        GstElement* parse = gst_element_factory_make("h264parse", nullptr);
        gst_bin_add_many(bin, depay, parse, filter, sink, nullptr);
        gst_element_link_many(depay, parse, filter, sink, nullptr);
        gst_element_sync_state_with_parent(parse);
    }
    // Downstream elements reach the pipeline's state first, and the source pad is linked last, so
    // data only flows into a running chain.
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(filter);
    gst_element_sync_state_with_parent(depay);
    GstPad* depayPad = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, depayPad);
    gst_object_unref(depayPad);
}

bool RtspPlayer::start()
{
    pipeline_ = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("rtspsrc", nullptr);
    if (!source)
        return false;
    // A player that keeps every unit is there to compare bytes, not delay: its jitter buffer
    // waits long enough that a busy machine never makes it give up on a packet.
    g_object_set(source, "location", url_.c_str(), "latency", keepUnits_ ? 2000u : 0u, nullptr);
    // Set from a string so that flags such as "tcp" or "udp" are parsed by GStreamer.
    gst_util_set_object_arg(G_OBJECT(source), "protocols", transport_.c_str());
    if (!user_.empty())
        g_object_set(source, "user-id", user_.c_str(), "user-pw", password_.c_str(), nullptr);
    // Stream pads appear only after connecting; each branch is built in onPadAdded.
    g_signal_connect(source, "pad-added", G_CALLBACK(onPadAdded), this);
    gst_bin_add(GST_BIN(pipeline_), source);
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

int RtspPlayer::picturesBetween(std::chrono::milliseconds from, std::chrono::milliseconds to) const
{
    std::lock_guard lock(mutex_);
    // Times are relative to the first picture. With from 1000 ms and to 2000 ms, this counts
    // pictures arriving in the second second after the first; the first picture sits at offset 0.
    if (arrivals_.empty())
        return 0;
    const auto first = arrivals_.front();
    int count = 0;
    for (const auto& arrival : arrivals_)
        if (arrival - first >= from && arrival - first < to)
            ++count;
    return count;
}

std::string RtspPlayer::error() const
{
    if (!pipeline_)
        return "not started";
    GstBus* bus = gst_element_get_bus(pipeline_);
    // Popping removes the message, so each error is returned once. An empty string means no error
    // is waiting.
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!message)
        return {};
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error ? error->message : "error";
    g_clear_error(&error);
    gst_message_unref(message);
    return text;
}

std::vector<std::vector<uint8_t>> RtspPlayer::units() const
{
    std::lock_guard lock(mutex_);
    return units_;
}

WhepViewer::WhepViewer(Options options)
    : options_(std::move(options))
{
    initGStreamer();
}

WhepViewer::~WhepViewer()
{
    stop();
}

void WhepViewer::stop()
{
    if (!pipeline_)
        return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    // webrtcbin belongs to the pipeline bin and is released with it; only the pointer is cleared
    // here.
    webrtc_ = nullptr;
}

namespace {

const GstStructure* awaitPromise(GstPromise* promise)
{
    // Blocks the caller until webrtcbin answers. The reply belongs to the promise and is valid
    // only until the promise is unreffed.
    return gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
}

} // namespace

// Builds the pipeline, adds receive-only transceivers, goes to PLAYING, then creates an offer and
// sets it as the local description. It waits for ICE gathering and returns the local SDP text with
// its candidates. Any failure returns an empty string.
std::string WhepViewer::makeOffer()
{
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_)
        return {};
    // max-bundle puts every media line on a single transport.
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPadAdded), this);
    const auto addReceiver = [this](const std::string& description) {
        GstCaps* caps = gst_caps_from_string(description.c_str());
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
        gst_caps_unref(caps);
        // The transceiver comes back with a reference, which is dropped; webrtcbin keeps its own.
        if (transceiver)
            gst_object_unref(transceiver);
    };
    addReceiver(options_.videoCaps);
    if (!options_.soundCaps.empty())
        addReceiver(options_.soundCaps);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return {};

    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    const GstStructure* reply = awaitPromise(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply)
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    if (!offer)
        return {};
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
    awaitPromise(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);
    // The offer with every candidate, as a WHEP client sends it.
    for (int waited = 0; waited < 100; ++waited) {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    GstWebRTCSessionDescription* local = nullptr;
    // Read after gathering, so the description now carries the candidates, unlike the offer
    // created above.
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local)
        return {};
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string result = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return result;
}

bool WhepViewer::takeAnswer(const std::string& answer)
{
    GstSDPMessage* sdp = nullptr;
    // Text that does not parse as SDP returns false before webrtcbin is touched.
    if (gst_sdp_message_new_from_text(answer.c_str(), &sdp) != GST_SDP_OK)
        return false;
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", description, promise);
    const GstStructure* reply = awaitPromise(promise);
    // Only a reply with an "error" field counts as failure; no reply at all returns true.
    const bool failed = reply && gst_structure_has_field(reply, "error");
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
    return !failed;
}

void WhepViewer::onPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    auto* self = static_cast<WhepViewer*>(data);
    // Only source pads carry received media; webrtcbin's other pads are left alone.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    const bool video = media && std::strcmp(media, "video") == 0;
    gst_caps_unref(caps);
    GstBin* bin = GST_BIN(self->pipeline_);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = video ? onPicture : onSound;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, nullptr);
    // first is the element whose sink pad receives the stream: the depayloader for video, the
    // appsink for sound.
    GstElement* first = sink;
    if (video) {
        GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        GstCaps* byteStream = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
        g_object_set(filter, "caps", byteStream, nullptr);
        gst_caps_unref(byteStream);
        gst_bin_add_many(bin, depay, filter, sink, nullptr);
        gst_element_link_many(depay, filter, sink, nullptr);
        gst_element_sync_state_with_parent(filter);
        gst_element_sync_state_with_parent(depay);
        first = depay;
    } else {
        gst_bin_add(bin, sink);
    }
    // The sink is synced after the depayloader and filter, then the webrtcbin pad is linked last.
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(first, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

GstFlowReturn WhepViewer::onPicture(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<WhepViewer*>(data);
    // Unlike RtspPlayer::onPicture, this callback does not track picture size.
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    {
        std::lock_guard lock(self->mutex_);
        self->arrivals_.push_back(std::chrono::steady_clock::now());
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map {};
        if (self->options_.keepUnits && buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            self->units_.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
    }
    self->pictures_.fetch_add(1);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstFlowReturn WhepViewer::onSound(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<WhepViewer*>(data);
    if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
        self->soundBuffers_.fetch_add(1);
        gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
}

int WhepViewer::picturesBetween(std::chrono::milliseconds from, std::chrono::milliseconds to) const
{
    std::lock_guard lock(mutex_);
    if (arrivals_.empty())
        return 0;
    // Counted relative to the first arrival, as in RtspPlayer::picturesBetween: the window
    // includes from and excludes to.
    int count = 0;
    for (const auto& arrival : arrivals_)
        if (arrival - arrivals_.front() >= from && arrival - arrivals_.front() < to)
            ++count;
    return count;
}

std::vector<std::vector<uint8_t>> WhepViewer::units() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, since onPicture may still be appending.
    return units_;
}

} // namespace vantry::liveout::test
