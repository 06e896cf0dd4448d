/*
 * Test viewers for a camera's live video: over RTSP, over WebRTC with an offer and answer carried
 * by httpRequest, and as MJPEG over HTTP, each counting received bytes and pictures in a
 * ReceiveCount. The RTSP and WebRTC viewers build GStreamer pipelines whose pad-added callbacks
 * attach a video branch; that branch counts RTP bytes with a probe at the depayloader and pictures
 * in the appsink callback, and other media goes to a fakesink. The RTSP viewer can also record a
 * hash and arrival time for each picture. The MJPEG viewer runs libcurl on its own thread and
 * counts boundary strings in the bytes. For WebRTC, call makeOffer, send the offer, then pass the
 * reply to takeAnswer.
 */
#include "live_viewers.h"

#include "shared_camera.h"

#include <curl/curl.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <cstring>

namespace vantry::bench {

namespace {

GstPadProbeReturn countBytes(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* count = static_cast<ReceiveCount*>(data);
    // The probe can see single buffers or buffer lists, so both are summed; returning OK lets the
    // data through.
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        count->bytes += static_cast<long long>(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            count->bytes += static_cast<long long>(gst_buffer_get_size(gst_buffer_list_get(list, i)));
    }
    return GST_PAD_PROBE_OK;
}

// depayloader ! byte-stream access units ! appsink, with the RTP bytes counted at the
// depayloader's input; linked to `pad`.
void linkVideoBranch(GstBin* bin, GstPad* pad, GstFlowReturn (*onPicture)(GstAppSink*, gpointer), gpointer self,
                     ReceiveCount* count)
{
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // The caps filter makes the depayloader output one whole access unit per buffer, so each
    // appsink sample is one picture.
    GstCaps* byteStream = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(filter, "caps", byteStream, nullptr);
    gst_caps_unref(byteStream);
    g_object_set(sink, "sync", FALSE, nullptr);
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = onPicture;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, nullptr);
    gst_bin_add_many(bin, depay, filter, sink, nullptr);
    gst_element_link_many(depay, filter, sink, nullptr);
    // Elements added to a running pipeline must be brought to its state; this goes from the sink
    // upstream, so each element is running before the one that feeds it.
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(filter);
    gst_element_sync_state_with_parent(depay);
    GstPad* depayPad = gst_element_get_static_pad(depay, "sink");
    // The probe sits on the depayloader's input, so it counts RTP packet bytes rather than
    // depayloaded video.
    gst_pad_add_probe(depayPad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      countBytes, count, nullptr);
    gst_pad_link(pad, depayPad);
    gst_object_unref(depayPad);
}

// Anything but video (a camera's sound) is taken and dropped.
void linkSink(GstBin* bin, GstPad* pad)
{
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // sync is off so this sink never holds data back waiting on the clock.
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add(bin, sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

bool isVideo(GstPad* pad)
{
    // Current caps are used when negotiated, and otherwise the pad's queried caps; the decision
    // rests on the "media" field of the first structure.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    const bool video = media && std::strcmp(media, "video") == 0;
    gst_caps_unref(caps);
    return video;
}

std::string pipelineError(GstElement* pipeline)
{
    if (!pipeline)
        return "not started";
    GstBus* bus = gst_element_get_bus(pipeline);
    // Popping removes the first error message from the bus, so a second call may find none; an
    // empty string means no error was posted.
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

void endPipeline(GstElement*& pipeline)
{
    if (!pipeline)
        return;
    // The pipeline is set to NULL before it is released, and the pointer is cleared so that stop
    // and the destructor can both call this.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    pipeline = nullptr;
}

} // namespace

// ---- RTSP ----

RtspViewer::RtspViewer(std::string url)
    : url_(std::move(url))
{
}

RtspViewer::~RtspViewer()
{
    stop();
}

void RtspViewer::stop()
{
    endPipeline(pipeline_);
}

bool RtspViewer::start()
{
    // The pipeline exists even when the source cannot be made, and stop still releases it.
    pipeline_ = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("rtspsrc", nullptr);
    if (!source)
        return false;
    // No jitter buffer delay: a player tuned for live view, so that the delay is the path's.
    g_object_set(source, "location", url_.c_str(), "latency", 0u, nullptr);
    // This forces RTSP interleaved over the TCP connection.
    gst_util_set_object_arg(G_OBJECT(source), "protocols", "tcp");
    // rtspsrc adds its pads only after the session is negotiated, so the branches are linked from
    // this callback.
    g_signal_connect(source, "pad-added", G_CALLBACK(onPadAdded), this);
    gst_bin_add(GST_BIN(pipeline_), source);
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void RtspViewer::onPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    auto* self = static_cast<RtspViewer*>(data);
    if (isVideo(pad))
        linkVideoBranch(GST_BIN(self->pipeline_), pad, onPicture, self, &self->count_);
    else
        linkSink(GST_BIN(self->pipeline_), pad);
}

GstFlowReturn RtspViewer::onPicture(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<RtspViewer*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    // The time is taken right after the pull, before any hashing.
    const auto now = Clock::now();
    // Arrivals are recorded only while recording_ is set. The callback runs on a streaming thread,
    // so the push is guarded by the mutex that arrivals() also takes.
    if (self->recording_) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map {};
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const uint64_t hash = sliceHash(map.data, map.size);
            gst_buffer_unmap(buffer, &map);
            std::lock_guard lock(self->mutex_);
            self->arrivals_.push_back({ hash, now });
        }
    }
    // Pictures are counted whether or not arrivals are being recorded.
    self->count_.pictures++;
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

std::vector<Arrival> RtspViewer::arrivals() const
{
    std::lock_guard lock(mutex_);
    return arrivals_;
}

std::string RtspViewer::error() const
{
    return pipelineError(pipeline_);
}

// ---- WebRTC ----

WebRtcViewer::~WebRtcViewer()
{
    stop();
}

void WebRtcViewer::stop()
{
    endPipeline(pipeline_);
    // webrtc_ belongs to the pipeline, so it is only cleared here, not released.
    webrtc_ = nullptr;
}

namespace {

const GstStructure* awaitPromise(GstPromise* promise)
{
    // This blocks until the promise is answered; the reply belongs to the promise and is valid
    // only until the promise is unreffed.
    return gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
}

} // namespace

std::string WebRtcViewer::makeOffer()
{
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_)
        return {};
    // max-bundle carries all media over one transport.
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPadAdded), this);
    GstCaps* caps = gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
                                         "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    // A receive-only video transceiver with these caps is what makes the offer ask only to receive
    // H.264; the returned reference is released straight away.
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver)
        gst_object_unref(transceiver);
    // The pipeline must be playing before webrtcbin will make an offer.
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
    // Setting the local description is what starts ICE candidate gathering.
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
    awaitPromise(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);
    // A WHEP client sends its offer with every candidate gathered.
    for (int waited = 0; waited < 100; ++waited) {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    GstWebRTCSessionDescription* local = nullptr;
    // The local description is read back rather than the first offer being reused, so the text
    // includes the candidates gathered since.
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local)
        return {};
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string result = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return result;
}

bool WebRtcViewer::takeAnswer(const std::string& answer)
{
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(answer.c_str(), &sdp) != GST_SDP_OK)
        return false;
    // The description takes ownership of sdp, so freeing the description frees both.
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", description, promise);
    const GstStructure* reply = awaitPromise(promise);
    // Only a reply with an error field counts as failure; a promise that ends without a reply is
    // taken as success.
    const bool failed = reply && gst_structure_has_field(reply, "error");
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
    return !failed;
}

void WebRtcViewer::onPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    auto* self = static_cast<WebRtcViewer*>(data);
    // Only source pads carry received media to link.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    if (isVideo(pad))
        linkVideoBranch(GST_BIN(self->pipeline_), pad, onPicture, self, &self->count_);
    else
        linkSink(GST_BIN(self->pipeline_), pad);
}

GstFlowReturn WebRtcViewer::onPicture(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<WebRtcViewer*>(data);
    // This viewer counts pictures only and records no arrivals.
    if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
        self->count_.pictures++;
        gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
}

// ---- MJPEG ----

namespace {

constexpr std::string_view kBoundary = "--vantryframe";

int stopIfAsked(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A nonzero return makes libcurl abort the transfer, which is how stop interrupts a stream
    // that would otherwise never end.
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

} // namespace

MjpegViewer::MjpegViewer(std::string url, std::string sourceAddress)
    : url_(std::move(url))
    , sourceAddress_(std::move(sourceAddress))
{
}

MjpegViewer::~MjpegViewer()
{
    stop();
}

void MjpegViewer::start()
{
    // The whole transfer runs on this thread and uses this, so the object must outlive it; stop
    // joins the thread, and the destructor calls stop.
    thread_ = std::thread([this] {
        CURL* curl = curl_easy_init();
        // libcurl's "host!" prefix binds the connection to this local address.
        const std::string source = "host!" + sourceAddress_;
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &MjpegViewer::onData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        // The transfer-info callback is called only when progress is enabled, so this is needed
        // for stopIfAsked to run.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &stopIfAsked);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopping_);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
        const CURLcode result = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        // A transfer ended by stop leaves error_ empty; any other end records text, even a clean
        // end with CURLE_OK.
        if (!stopping_) {
            std::lock_guard lock(mutex_);
            error_ = std::string(curl_easy_strerror(result)) + ", HTTP status " + std::to_string(status);
        }
    });
}

void MjpegViewer::stop()
{
    // This flag makes both onData and the progress callback abort the transfer, so the join below
    // returns.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::string MjpegViewer::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

size_t MjpegViewer::onData(char* data, size_t size, size_t count, void* user)
{
    auto* self = static_cast<MjpegViewer*>(user);
    const size_t length = size * count;
    // Returning less than length makes libcurl end the transfer with a write error.
    if (self->stopping_)
        return 0;
    self->count_.bytes += static_cast<long long>(length);
    const size_t kept = self->tail_.size();
    self->tail_.append(data, length);
    // Boundaries that end in the new bytes: those wholly in the kept tail were counted before.
    const size_t from = kept >= kBoundary.size() ? kept - kBoundary.size() + 1 : 0;
    for (size_t at = self->tail_.find(kBoundary, from); at != std::string::npos; at = self->tail_.find(kBoundary, at + 1))
        self->count_.pictures++;
    if (self->width_ == 0) {
        // The first picture's frame header: FF C0..C2, length, precision, height, width.
        const std::string& text = self->tail_;
        for (size_t at = 0; at + 9 <= text.size(); ++at) {
            const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
            // An SOF0 to SOF2 marker whose precision byte is 8.
            if (byte(0) == 0xff && byte(1) >= 0xc0 && byte(1) <= 0xc2 && byte(4) == 8) {
                // The height and width are big-endian 16-bit values at offsets 5 to 8 of the
                // marker.
                self->height_ = byte(5) << 8 | byte(6);
                self->width_ = byte(7) << 8 | byte(8);
                break;
            }
        }
    }
    // Keep what may hold the start of the next boundary, or of the frame header until it came.
    const size_t keep = self->width_ == 0 ? 65536 : kBoundary.size() - 1;
    if (self->tail_.size() > keep)
        self->tail_.erase(0, self->tail_.size() - keep);
    return length;
}

// ---- HTTP ----

namespace {

size_t appendBody(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t takeLocation(char* data, size_t size, size_t count, void* user)
{
    const std::string line(data, size * count);
    // libcurl passes one header line per call; the name is matched regardless of case, and a line
    // of exactly 9 characters has no value to take.
    if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
        std::string value = line.substr(9);
        // This strips leading blanks and the trailing CR/LF, so reply.location holds just the
        // value; the last Location header wins.
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        *static_cast<std::string*>(user) = value;
    }
    return size * count;
}

} // namespace

HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& sdpBody)
{
    HttpReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A body and its SDP content type are sent only when sdpBody is not empty, so an empty string
    // makes a plain request of the given method.
    if (!sdpBody.empty()) {
        headers = curl_slist_append(headers, "Content-Type: application/sdp");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // The body buffer is not copied and must stay alive until curl_easy_perform returns; the
        // explicit size stops it being measured with strlen.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sdpBody.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sdpBody.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &takeLocation);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.location);
    // 20 s for the whole request, connection included.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The status is read only when the transfer succeeds; otherwise it keeps the value HttpReply
    // starts with.
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

} // namespace vantry::bench
