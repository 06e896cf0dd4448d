/*
 * Builds and runs one camera stream as a GStreamer pipeline. The stream can come from RTSP, an
 * HTTP multipart stream, a file, or coded access units that the caller pushes into an appsrc.
 * build() creates the source and hooks up the bus and pad signals. As the source exposes pads,
 * linkNewPad picks video or sound, and linkVideo or linkSound attach depayloader, parser, tee, a
 * coded appsink and optionally a gated decode branch ending in a raw I420 appsink. Streaming
 * threads report through callbacks_ (coded, picture, sound) and notes_ (errors, warnings, key
 * frame, size, rate), sharing flags through atomics and buildLock_. Call build(), then play();
 * shutdown(), also run by the destructor, stops the pipeline and detaches it.
 */
#include "stream_pipeline.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>

#include <chrono>
#include <cstring>

namespace vantry::netcam::detail {

namespace {

using plugins::GCharRef;
using plugins::GstCapsRef;
using plugins::GstObjectRef;
using plugins::GstSampleRef;

// How far decoding may fall behind the camera before pictures are dropped.
constexpr guint64 kDecodeBacklogNs = 2 * GST_SECOND;

// Used both to stamp signs of life and as the fallback capture time when a sample has no usable
// timestamp.
int64_t monotonicNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Looks the factory up in the registry without creating an element; the returned reference is
// released by GstObjectRef when it goes out of scope.
bool elementExists(const char* factory)
{
    GstObjectRef<GstElementFactory> found(gst_element_factory_find(factory));
    return found.get() != nullptr;
}

// One candidate decoder; hardware entries are skipped entirely when config_.softwareDecoderOnly is
// set.
struct DecoderChoice {
    const char* factory;
    bool hardware;
};

// Hardware first: a station with four cameras should leave the processor to detection.
constexpr DecoderChoice kH264Decoders[] = { { "vah264dec", true },   { "vaapih264dec", true }, { "v4l2slh264dec", true },
                                            { "v4l2h264dec", true }, { "avdec_h264", false },  { "openh264dec", false } };
// Tables are tried in order, and the first factory that exists and can be instantiated is used.
constexpr DecoderChoice kH265Decoders[] = {
    { "vah265dec", true }, { "vaapih265dec", true }, { "v4l2slh265dec", true }, { "v4l2h265dec", true }, { "avdec_h265", false }
};
constexpr DecoderChoice kJpegDecoders[] = {
    { "vajpegdec", true }, { "vaapijpegdec", true }, { "v4l2jpegdec", true }, { "jpegdec", false }, { "avdec_mjpeg", false }
};

// Any other caps name gives Unknown, which callers treat as video they cannot read or as not video
// at all.
VideoCodec codecOfCaps(const GstStructure* structure)
{
    const char* name = gst_structure_get_name(structure);
    if (std::strcmp(name, "video/x-h264") == 0)
        return VideoCodec::H264;
    if (std::strcmp(name, "video/x-h265") == 0)
        return VideoCodec::H265;
    if (std::strcmp(name, "image/jpeg") == 0)
        return VideoCodec::Mjpeg;
    return VideoCodec::Unknown;
}

// Lets optional properties be set only on decoders that have them, since g_object_set on an
// unknown property only warns and sets nothing.
bool hasProperty(GstElement* element, const char* name)
{
    return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

// Example: message "Could not read" with debug "src.c(12): f (): /a/b:\nconnection refused" gives
// "Could not read (connection refused)". Debug text without a newline is appended whole.
std::string errorText(GError* error, const gchar* debug)
{
    std::string text = error && error->message ? error->message : "unknown error";
    if (debug && *debug) {
        // The last line of GStreamer's debug text names the cause; the rest is source positions.
        std::string extra = debug;
        const size_t newline = extra.rfind('\n');
        if (newline != std::string::npos)
            extra = extra.substr(newline + 1);
        text += " (" + extra + ")";
    }
    return text;
}

} // namespace

// The function-local static runs gst_init_check once, thread-safely; every later call returns the
// cached result, including a failure.
bool ensureGStreamer()
{
    static const bool ok = gst_init_check(nullptr, nullptr, nullptr);
    return ok;
}

// callbacks is not owned and is dereferenced from streaming threads, so it must outlive the
// pipeline. Only file streams are non-live, which later makes their sinks sync to the clock so a
// file plays at its own pace.
StreamPipeline::StreamPipeline(PipelineConfig config, const SourceCallbacks* callbacks, NoteSink notes)
    : config_(std::move(config))
    , callbacks_(callbacks)
    , notes_(std::move(notes))
{
    isFile_ = config_.url.scheme == UrlScheme::File;
    live_ = !isFile_;
}

// Stopping first ensures no streaming thread or bus callback still uses members that are about to
// be destroyed.
StreamPipeline::~StreamPipeline()
{
    shutdown();
}

// The bin takes the new element's floating reference, so the returned pointer is borrowed. It is
// nullptr when the factory is missing, and every caller checks for that. Requires pipeline_ to
// exist.
GstElement* StreamPipeline::add(const char* factory, const char* name)
{
    GstElement* element = gst_element_factory_make(factory, name);
    if (element)
        gst_bin_add(GST_BIN(pipeline_.get()), element);
    return element;
}

// The exchange makes failure one-shot across threads: only the first problem becomes a note, and
// later errors are swallowed. The password is redacted from the detail text.
void StreamPipeline::fail(Problem problem, const std::string& detail)
{
    if (failed_.exchange(true))
        return;
    PipelineNote note;
    note.kind = PipelineNote::Kind::Error;
    note.problem = problem;
    note.detail = redactText(detail, config_.url.password);
    notes_(std::move(note));
}

// Creates the pipeline and its source. Pads that appear later are linked by the signal handlers.
// Returns false after reporting through fail() when something is missing.
bool StreamPipeline::build()
{
    if (!ensureGStreamer()) {
        fail(Problem::Failed, "GStreamer cannot be initialised");
        return false;
    }
    // A null name lets GStreamer pick a unique one.
    pipeline_ = ElementRef(gst_pipeline_new(nullptr));
    if (!pipeline_) {
        fail(Problem::Failed, "no pipeline");
        return false;
    }
    // The system clock is the monotonic one: the pictures' times then read as steady_clock
    // times, and stay comparable across reconnections and between the two streams.
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline_.get()), clock);
    // The pipeline holds its own reference to the clock, so ours is released at once.
    gst_object_unref(clock);
    GstObjectRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    // A sync handler runs on whichever thread posts the message, so no main loop is needed;
    // onBusMessage drops every message, so nothing accumulates on the bus.
    gst_bus_set_sync_handler(bus.get(), &StreamPipeline::onBusMessage, this, nullptr);

    // A fed stream has no URL source at all; the caller pushes units through pushCoded instead.
    if (config_.fedCodec != VideoCodec::Unknown)
        return buildFed();
    // Credentials are kept out of the location and passed as separate properties, so they do not
    // appear in location strings.
    const std::string location = config_.url.withoutCredentials();
    switch (config_.url.scheme) {
    case UrlScheme::Rtsp: {
        source_ = add("rtspsrc");
        if (!source_) {
            fail(Problem::Failed, "the RTSP source (rtspsrc) is not installed");
            return false;
        }
        // latency is the jitter buffer's depth in milliseconds. tcp-timeout is in microseconds, so
        // connectTimeoutMs 5000 becomes 5,000,000.
        g_object_set(source_, "location", location.c_str(), "latency", 200u, "tcp-timeout",
                     static_cast<guint64>(config_.connectTimeoutMs) * 1000u, "do-rtsp-keep-alive", TRUE, nullptr);
        // protocols is a flags property; setting it from a string lets GStreamer parse the flag
        // name.
        gst_util_set_object_arg(G_OBJECT(source_), "protocols", config_.transport == Transport::Udp ? "udp" : "tcp");
        // Over TCP nothing is lost, so nothing is ever asked again: without this each packet
        // would set a retransmission timer that wakes the jitter buffer's thread for nothing.
        if (config_.transport != Transport::Udp)
            g_object_set(source_, "do-retransmission", FALSE, nullptr);
        if (config_.url.hasUser)
            g_object_set(source_, "user-id", config_.url.user.c_str(), nullptr);
        if (config_.url.hasPassword)
            g_object_set(source_, "user-pw", config_.url.password.c_str(), nullptr);
        // select-stream fires per SDP stream before it is set up, so unwanted streams never get
        // pads.
        g_signal_connect(source_, "select-stream", G_CALLBACK(&StreamPipeline::onSelectStream), this);
        g_signal_connect(source_, "pad-added", G_CALLBACK(&StreamPipeline::onPadAdded), this);
        g_signal_connect(source_, "no-more-pads", G_CALLBACK(&StreamPipeline::onNoMorePads), this);
        break;
    }
    case UrlScheme::Http:
    case UrlScheme::Https: {
        source_ = add("souphttpsrc");
        GstElement* demux = add("multipartdemux");
        if (!source_ || !demux) {
            fail(Problem::Failed, "the HTTP source (souphttpsrc, multipartdemux) is not installed");
            return false;
        }
        // Rounds the timeout up to whole seconds with a minimum of 1: 2500 ms gives 3, and 0 or a
        // negative value gives 1.
        const guint timeoutSeconds = static_cast<guint>(std::max(1, (config_.connectTimeoutMs + 999) / 1000));
        // do-timestamp stamps buffers with their arrival time, since a multipart stream carries
        // none. retries 0 makes a failed request surface as an error at once.
        g_object_set(source_, "location", location.c_str(), "is-live", TRUE, "do-timestamp", TRUE, "timeout", timeoutSeconds,
                     "retries", 0, nullptr);
        if (config_.url.hasUser)
            g_object_set(source_, "user-id", config_.url.user.c_str(), nullptr);
        if (config_.url.hasPassword)
            g_object_set(source_, "user-pw", config_.url.password.c_str(), nullptr);
        // With single-stream set, the demuxer signals no-more-pads after its first pad, so
        // onNoMorePads can decide promptly whether video exists.
        g_object_set(demux, "single-stream", TRUE, nullptr);
        if (!gst_element_link(source_, demux)) {
            fail(Problem::Failed, "cannot link the HTTP source");
            return false;
        }
        g_signal_connect(demux, "pad-added", G_CALLBACK(&StreamPipeline::onPadAdded), this);
        g_signal_connect(demux, "no-more-pads", G_CALLBACK(&StreamPipeline::onNoMorePads), this);
        break;
    }
    case UrlScheme::File: {
        source_ = add("filesrc");
        // parsebin exposes parsed elementary streams, whose caps linkNewPad maps directly to
        // codecs.
        GstElement* parse = add("parsebin");
        if (!source_ || !parse) {
            fail(Problem::Failed, "the file source (filesrc, parsebin) is not installed");
            return false;
        }
        g_object_set(source_, "location", config_.url.filePath.c_str(), nullptr);
        if (!gst_element_link(source_, parse)) {
            fail(Problem::Failed, "cannot link the file source");
            return false;
        }
        g_signal_connect(parse, "pad-added", G_CALLBACK(&StreamPipeline::onPadAdded), this);
        g_signal_connect(parse, "no-more-pads", G_CALLBACK(&StreamPipeline::onNoMorePads), this);
        break;
    }
    }
    // Every byte from the network or file counts as a sign of life (RTSP pads appear later
    // and are watched where they are linked).
    if (config_.url.scheme != UrlScheme::Rtsp) {
        // Probes the source's static src pad, which exists for http and file sources as soon as
        // they are created.
        GstObjectRef<GstPad> pad(gst_element_get_static_pad(source_, "src"));
        if (pad)
            gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &StreamPipeline::onRawData, this, nullptr);
    }
    return true;
}

// Sets up the appsrc that pushCoded feeds and links its pad straight into linkVideo, with no
// depayloader.
bool StreamPipeline::buildFed()
{
    source_ = add("appsrc");
    if (!source_) {
        fail(Problem::Failed, "the application source (appsrc) is not installed");
        return false;
    }
    const VideoCodec codec = config_.fedCodec;
    // Any fed codec other than H265 is described as H264.
    GstCapsRef caps(gst_caps_new_simple(codec == VideoCodec::H265 ? "video/x-h265" : "video/x-h264", "stream-format",
                                        G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr));
    // do-timestamp is off because pushCoded sets each PTS itself; block FALSE keeps push_buffer
    // from ever waiting on a full queue.
    g_object_set(source_, "caps", caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block", FALSE,
                 nullptr);
    GstObjectRef<GstPad> pad(gst_element_get_static_pad(source_, "src"));
    if (!linkVideo(pad.get(), codec, nullptr)) {
        fail(Problem::Failed, "the decoder could not be set up");
        return false;
    }
    return true;
}

// Runs on the reader's thread. Every early return drops the unit, and the first three also arm
// needKeyForDecode_, so decoding resumes only at a key frame.
void StreamPipeline::pushCoded(std::span<const uint8_t> unit, int64_t ptsNs, bool keyFrame)
{
    if (!pipeline_ || !source_)
        return;
    if (!decodeWanted_.load()) {
        needKeyForDecode_.store(true);
        return;
    }
    // After a drop, delta units are useless until the next key frame arrives.
    if (needKeyForDecode_.load() && !keyFrame)
        return;
    // Decoding must never hold up the reader, which also records: a decoder that falls this
    // far behind loses pictures here and starts again at the next key frame.
    if (gst_app_src_get_current_level_time(GST_APP_SRC(source_)) > kDecodeBacklogNs) {
        needKeyForDecode_.store(true);
        return;
    }
    // Copies the bytes, so the caller's span may be reused as soon as this returns.
    GstBuffer* buffer = gst_buffer_new_memdup(unit.data(), unit.size());
    // The pipeline runs on the monotonic clock: a time less its base time is its running time,
    // which the picture callback turns back into the same capture time.
    const int64_t base = static_cast<int64_t>(gst_element_get_base_time(pipeline_.get()));
    // Stored so onDecodeGate can turn a queued buffer's PTS back into its capture time.
    fedBaseTimeNs_.store(static_cast<uint64_t>(base));
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(std::max<int64_t>(0, ptsNs - base));
    if (!keyFrame)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // Feeding counts as a sign of life, since fed pipelines have no raw-data probe.
    lastDataNs_.store(monotonicNowNs());
    gst_app_src_push_buffer(GST_APP_SRC(source_), buffer);
}

// The state change is usually asynchronous, so later failures arrive on the bus. This only catches
// an immediate refusal, and for a file it is reported as NotFound.
bool StreamPipeline::play()
{
    if (!pipeline_)
        return false;
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The error message on the bus says why; this covers elements that fail silently.
        fail(isFile_ ? Problem::NotFound : Problem::Failed, "the stream could not be started");
        return false;
    }
    return true;
}

// Idempotent through the pipeline_ check. Going to NULL first stops the streaming threads;
// removing the sync handler then keeps the bus from calling into this object after it is gone.
void StreamPipeline::shutdown()
{
    if (!pipeline_)
        return;
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    GstObjectRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    pipeline_.reset();
    source_ = nullptr;
    decoder_.store(nullptr);
}

// Locked because makeDecoder writes decoderName_ on a streaming thread while linking.
std::string StreamPipeline::decoderName() const
{
    std::lock_guard<std::mutex> lock(buildLock_);
    return decoderName_;
}

// Returning GST_BUS_DROP from a sync handler leaves the message to the handler, hence the unref
// here.
GstBusSyncReply StreamPipeline::onBusMessage(GstBus*, GstMessage* message, gpointer self)
{
    static_cast<StreamPipeline*>(self)->handleBusMessage(message);
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Errors become one fail() call. Warnings and end of stream become notes; all other message types
// are ignored.
void StreamPipeline::handleBusMessage(GstMessage* message)
{
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        const std::string text = errorText(error, debug);
        const std::string debugText = debug ? debug : "";
        // An error posted by a hardware decoder first gets its own DecoderFailed note naming the
        // element, before the general failure.
        GstElement* decoder = decoder_.load();
        const bool fromDecoder = decoder && GST_MESSAGE_SRC(message) == GST_OBJECT(decoder);
        if (fromDecoder && decoderIsHardware_.load()) {
            PipelineNote note;
            note.kind = PipelineNote::Kind::DecoderFailed;
            note.detail = redactText(std::string(GST_OBJECT_NAME(decoder)) + ": " + text, config_.url.password);
            notes_(std::move(note));
        }
        // Besides the error itself, classification receives how far the stream got: whether video
        // was seen, found unsupported, or reached a key frame.
        const Problem problem = classifyError(config_.url.scheme, error ? error->domain : 0, error ? error->code : 0,
                                              debugText + " " + (error && error->message ? error->message : ""), sawVideo_.load(),
                                              unsupportedVideo_.load(), keyFrameSeen_.load());
        g_clear_error(&error);
        g_free(debug);
        // Runs after the error is freed; only uses the copied text, and only the first failure of
        // the pipeline is reported.
        fail(problem, text);
        break;
    }
    case GST_MESSAGE_WARNING: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_warning(message, &error, &debug);
        PipelineNote note;
        note.kind = PipelineNote::Kind::Warning;
        note.detail = redactText(errorText(error, debug), config_.url.password);
        // A camera that went away mid-stream shows as a read warning and then the end of the stream.
        if (error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_READ)
            note.problem = Problem::ConnectionLost;
        g_clear_error(&error);
        g_free(debug);
        notes_(std::move(note));
        break;
    }
    // End of stream is only a note here; no failure is raised.
    case GST_MESSAGE_EOS: {
        PipelineNote note;
        note.kind = PipelineNote::Kind::Ended;
        notes_(std::move(note));
        break;
    }
    default:
        break;
    }
}

// Runs on rtspsrc for each SDP stream before setup; TRUE sets the stream up. Example: a camera
// offering H264 video, H265 video and PCMA audio with soundOut set gets the H264 stream and the
// audio stream; the second video stream is refused.
gboolean StreamPipeline::onSelectStream(GstElement*, guint, GstCaps* caps, gpointer data)
{
    auto* self = static_cast<StreamPipeline*>(data);
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const char* media = gst_structure_get_string(structure, "media");
    const char* encoding = gst_structure_get_string(structure, "encoding-name");
    // A stream whose caps lack media or encoding-name is never set up.
    if (!media || !encoding)
        return FALSE;
    std::lock_guard<std::mutex> lock(self->buildLock_);
    if (std::strcmp(media, "video") == 0) {
        const bool known = g_ascii_strcasecmp(encoding, "H264") == 0 || g_ascii_strcasecmp(encoding, "H265") == 0
            || g_ascii_strcasecmp(encoding, "JPEG") == 0;
        // Recorded so that, if no video gets linked, noteVideoMissing reports an unsupported codec
        // rather than no video.
        if (!known) {
            self->unsupportedVideo_.store(true);
            return FALSE;
        }
        // One video stream is enough; a camera offering several gets its first.
        if (self->sawVideo_.exchange(true))
            return FALSE;
        return TRUE;
    }
    // soundLinked_ is plain and is only read and written under buildLock_.
    if (std::strcmp(media, "audio") == 0 && self->config_.soundOut && !self->soundLinked_) {
        const bool known = g_ascii_strcasecmp(encoding, "MPEG4-GENERIC") == 0 || g_ascii_strcasecmp(encoding, "MP4A-LATM") == 0
            || g_ascii_strcasecmp(encoding, "PCMA") == 0 || g_ascii_strcasecmp(encoding, "PCMU") == 0;
        if (known) {
            // Marking it here makes any later audio stream be refused before it gets a pad.
            self->soundLinked_ = true; // reserved; linked when its pad comes
            return TRUE;
        }
    }
    // Metadata, a second sound, the substream's sound: not set up at all.
    return FALSE;
}

// Runs on a streaming thread of whichever element exposed the pad.
void StreamPipeline::onPadAdded(GstElement*, GstPad* pad, gpointer self)
{
    static_cast<StreamPipeline*>(self)->linkNewPad(pad);
}

// Called once the element has exposed all its pads. Having no linked video at that point ends the
// stream through fail().
void StreamPipeline::onNoMorePads(GstElement*, gpointer self)
{
    auto* pipeline = static_cast<StreamPipeline*>(self);
    bool linked = false;
    {
        std::lock_guard<std::mutex> lock(pipeline->buildLock_);
        linked = pipeline->videoLinked_;
    }
    if (!linked)
        pipeline->noteVideoMissing();
}

void StreamPipeline::noteVideoMissing()
{
    if (unsupportedVideo_.load())
        fail(Problem::UnsupportedCodec, "the camera's video is in a codec the station cannot read");
    else
        fail(Problem::NoVideo, "the stream has no video");
}

// Gives a pad nobody wants somewhere to push, so its data is thrown away instead of meeting a
// not-linked flow return. sync and async off keep it from waiting on the clock or preroll, and
// syncing its state lets it join a pipeline that is already running.
void StreamPipeline::discard(GstPad* pad)
{
    GstElement* sink = add("fakesink");
    if (!sink)
        return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_element_sync_state_with_parent(sink);
    GstObjectRef<GstPad> sinkPad(gst_element_get_static_pad(sink, "sink"));
    gst_pad_link(pad, sinkPad.get());
}

// Current caps may not be set yet right after pad-added, so the pad is queried instead. A pad with
// no caps is discarded.
void StreamPipeline::linkNewPad(GstPad* pad)
{
    GstCapsRef caps(gst_pad_get_current_caps(pad));
    if (!caps)
        caps = GstCapsRef(gst_pad_query_caps(pad, nullptr));
    if (!caps || gst_caps_is_empty(caps.get())) {
        discard(pad);
        return;
    }
    const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
    const char* name = gst_structure_get_name(structure);

    // RTP pads come only from rtspsrc and need a depayloader chosen from the encoding name. A
    // failed link, such as a second video pad, falls through to discard.
    if (std::strcmp(name, "application/x-rtp") == 0) {
        const char* media = gst_structure_get_string(structure, "media");
        const char* encoding = gst_structure_get_string(structure, "encoding-name");
        if (media && encoding && std::strcmp(media, "video") == 0) {
            if (g_ascii_strcasecmp(encoding, "H264") == 0 && linkVideo(pad, VideoCodec::H264, "rtph264depay"))
                return;
            if (g_ascii_strcasecmp(encoding, "H265") == 0 && linkVideo(pad, VideoCodec::H265, "rtph265depay"))
                return;
            if (g_ascii_strcasecmp(encoding, "JPEG") == 0 && linkVideo(pad, VideoCodec::Mjpeg, "rtpjpegdepay"))
                return;
        } else if (media && encoding && std::strcmp(media, "audio") == 0 && config_.soundOut) {
            if (g_ascii_strcasecmp(encoding, "MPEG4-GENERIC") == 0 && linkSound(pad, SoundCodec::Aac, "rtpmp4gdepay"))
                return;
            if (g_ascii_strcasecmp(encoding, "MP4A-LATM") == 0 && linkSound(pad, SoundCodec::Aac, "rtpmp4adepay"))
                return;
            if (g_ascii_strcasecmp(encoding, "PCMA") == 0 && linkSound(pad, SoundCodec::Alaw, "rtppcmadepay"))
                return;
            if (g_ascii_strcasecmp(encoding, "PCMU") == 0 && linkSound(pad, SoundCodec::Mulaw, "rtppcmudepay"))
                return;
        }
        discard(pad);
        return;
    }
    // Other pads come from the demuxer or parsebin, already parsed, and their caps name gives the
    // codec directly.
    const VideoCodec codec = codecOfCaps(structure);
    if (codec != VideoCodec::Unknown) {
        sawVideo_.store(true);
        if (linkVideo(pad, codec, nullptr))
            return;
    } else if (g_str_has_prefix(name, "video/") || g_str_has_prefix(name, "image/")) {
        unsupportedVideo_.store(true);
    } else if (config_.soundOut && std::strcmp(name, "audio/mpeg") == 0) {
        int version = 0;
        gst_structure_get_int(structure, "mpegversion", &version);
        // mpegversion 2 or 4 is AAC; other MPEG audio is discarded.
        if ((version == 4 || version == 2) && linkSound(pad, SoundCodec::Aac, nullptr))
            return;
    } else if (config_.soundOut && std::strcmp(name, "audio/x-alaw") == 0 && linkSound(pad, SoundCodec::Alaw, nullptr)) {
        return;
    } else if (config_.soundOut && std::strcmp(name, "audio/x-mulaw") == 0 && linkSound(pad, SoundCodec::Mulaw, nullptr)) {
        return;
    }
    discard(pad);
}

// Only the H264 and H265 tables are searched; any other codec leaves the span empty and gives
// false. It does not check softwareDecoderOnly; linkVideo does that before calling.
bool StreamPipeline::hardwareDecoderAvailable(VideoCodec codec)
{
    std::span<const DecoderChoice> choices;
    if (codec == VideoCodec::H264)
        choices = kH264Decoders;
    else if (codec == VideoCodec::H265)
        choices = kH265Decoders;
    for (const DecoderChoice& choice : choices)
        if (choice.hardware && elementExists(choice.factory))
            return true;
    return false;
}

// Called from linkVideo under buildLock_, which also guards decoderName_. Returns the first
// candidate that is allowed, registered and creatable, already added to the bin, or nullptr if
// none is.
GstElement* StreamPipeline::makeDecoder(VideoCodec codec)
{
    std::span<const DecoderChoice> choices;
    switch (codec) {
    case VideoCodec::H264:
        choices = kH264Decoders;
        break;
    case VideoCodec::H265:
        choices = kH265Decoders;
        break;
    case VideoCodec::Mjpeg:
        choices = kJpegDecoders;
        break;
    case VideoCodec::Unknown:
        return nullptr;
    }
    for (const DecoderChoice& choice : choices) {
        if (choice.hardware && config_.softwareDecoderOnly)
            continue;
        if (!elementExists(choice.factory))
            continue;
        GstElement* decoder = add(choice.factory);
        if (!decoder)
            continue;
        decoderName_ = choice.factory;
        decoderIsHardware_ = choice.hardware;
        if (hasProperty(decoder, "output-corrupt"))
            g_object_set(decoder, "output-corrupt", FALSE, nullptr); // a smeared picture is false motion
        // A small substream decodes fastest on one thread; the main stream may use them all.
        if (hasProperty(decoder, "max-threads"))
            g_object_set(decoder, "max-threads", config_.role == StreamRole::Substream ? 1 : 0, nullptr);
        return decoder;
    }
    return nullptr;
}

// Builds [depayloader] → [parser → capsfilter] → tee, and from the tee a coded appsink, a decode
// branch, or a fakesink when neither is wanted. Then it links the incoming pad. Only one video pad
// is ever linked: a second call returns false at once. videoLinked_ is set only after every step
// succeeded.
bool StreamPipeline::linkVideo(GstPad* pad, VideoCodec codec, const char* depayloader)
{
    std::lock_guard<std::mutex> lock(buildLock_);
    if (videoLinked_)
        return false;
    // Set before any step can fail, so a failed link still counts as having seen video.
    sawVideo_.store(true);

    GstElement* first = nullptr;
    GstElement* depay = nullptr;
    if (depayloader) {
        depay = add(depayloader);
        if (!depay)
            return false;
        first = depay;
        // Packets count as a sign of life even when nothing in them makes a picture.
        GstObjectRef<GstPad> packets(gst_element_get_static_pad(depay, "sink"));
        // The depayloader's sink probe stands in for a source-pad probe, since rtspsrc pads appear
        // only now.
        gst_pad_add_probe(packets.get(), GST_PAD_PROBE_TYPE_BUFFER, &StreamPipeline::onRawData, this, nullptr);
    }
    // Our own reader hands over whole access units with their parameter sets already; only a
    // hardware decoder wants the parser's description of the stream in its caps.
    const bool fed = config_.fedCodec != VideoCodec::Unknown;
    // Example: a fed H264 stream with vah264dec installed and softwareDecoderOnly off gets a
    // parser. With only avdec_h264 installed, it gets none, and the appsrc feeds the tee directly.
    const bool parse = !fed || (!config_.softwareDecoderOnly && hardwareDecoderAvailable(codec));
    // Every codec other than H264 and H265 gets jpegparse.
    const char* parserName = codec == VideoCodec::H264 ? "h264parse" : codec == VideoCodec::H265 ? "h265parse" : "jpegparse";
    GstElement* parser = parse ? add(parserName) : nullptr;
    GstElement* filter = parse ? add("capsfilter") : nullptr;
    GstElement* tee = add("tee");
    if ((parse && (!parser || !filter)) || !tee) {
        unsupportedVideo_.store(true);
        return false;
    }
    // The head of the chain is the depayloader if any, else the parser, or the tee when there is
    // no parser.
    if (!parse) {
        first = tee;
    } else if (!first) {
        first = parser;
    } else if (!gst_element_link(depay, parser)) {
        return false;
    }
    if (parse && codec != VideoCodec::Mjpeg) {
        // Parameter sets before every key frame, whole access units in byte-stream form: each
        // key frame can start a record file, and the bytes are what the camera coded.
        g_object_set(parser, "config-interval", -1, nullptr);
        GstCapsRef wanted(gst_caps_new_simple(codec == VideoCodec::H264 ? "video/x-h264" : "video/x-h265", "stream-format",
                                              G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr));
        g_object_set(filter, "caps", wanted.get(), nullptr);
    }
    if (parse && !gst_element_link_many(parser, filter, tee, nullptr))
        return false;
    // Fed streams get no parsed-data probe: pushCoded already stamps signs of life, and without a
    // parser there is no filter pad to probe.
    if (!fed) {
        GstObjectRef<GstPad> parsed(gst_element_get_static_pad(filter, "src"));
        gst_pad_add_probe(parsed.get(), GST_PAD_PROBE_TYPE_BUFFER, &StreamPipeline::onParsedData, this, nullptr);
    }
    // Collects every element added for this chain, so each can be brought to the pipeline's state
    // before the incoming pad is linked.
    std::vector<GstElement*> added { tee };
    if (parse) {
        added.push_back(filter);
        added.push_back(parser);
    }
    if (depay)
        added.push_back(depay);

    if (config_.codedOut) {
        GstElement* sink = add("appsink");
        if (!sink || !gst_element_link(tee, sink))
            return false;
        // max-buffers 0 means unlimited and drop FALSE means nothing is discarded, so coded data
        // is never lost here. Only a file syncs to the clock, which makes it play at its recorded
        // pace.
        g_object_set(sink, "sync", isFile_ ? TRUE : FALSE, "async", FALSE, "max-buffers", 0u, "drop", FALSE, nullptr);
        GstAppSinkCallbacks callbacks {};
        callbacks.new_sample = &StreamPipeline::onCodedSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
        added.push_back(sink);
    }
    if (config_.decodeBranch) {
        // A fed stream's appsrc is already a queue with a thread of its own, bounded in
        // pushCoded; another queue would only hand each picture to one more thread.
        GstElement* queue = fed ? nullptr : add("queue");
        GstElement* decoder = makeDecoder(codec);
        decoder_.store(decoder);
        // videoconvertscale is not present in every installation; the separate videoconvert and
        // videoscale pair does the same work.
        GstElement* convert = add("videoconvertscale");
        GstElement* scale = nullptr;
        if (!convert) {
            convert = add("videoconvert");
            scale = add("videoscale");
        }
        GstElement* rawFilter = add("capsfilter");
        GstElement* sink = add("appsink");
        if ((!fed && !queue) || !decoder || !convert || !rawFilter || !sink) {
            unsupportedVideo_.store(true);
            return false;
        }
        // Decoding must never hold up the recording: a slow decoder loses pictures here,
        // never the coded branch, and then waits for the next key frame.
        if (queue) {
            // Bounded only by time, 2 seconds. Leaky downstream drops the oldest buffers when
            // full, and the overrun signal makes decoding restart at a key frame.
            g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", kDecodeBacklogNs, "leaky",
                         2 /* downstream */, nullptr);
            g_signal_connect(queue, "overrun", G_CALLBACK(&StreamPipeline::onQueueOverrun), this);
        }
        GstElement* scaler = scale ? scale : convert;
        // With borders off and a square pixel aspect ratio forced, a picture of another shape is
        // stretched to the requested size rather than padded.
        if (hasProperty(scaler, "add-borders"))
            g_object_set(scaler, "add-borders", FALSE, nullptr);
        // Output is always I420. Width and height are fixed only when both are positive; otherwise
        // the decoded size passes through.
        GstCaps* raw = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
        if (config_.pictureWidth > 0 && config_.pictureHeight > 0)
            gst_caps_set_simple(raw, "width", G_TYPE_INT, config_.pictureWidth, "height", G_TYPE_INT, config_.pictureHeight,
                                "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
        g_object_set(rawFilter, "caps", raw, nullptr);
        gst_caps_unref(raw);
        // At most two pictures wait for a slow consumer; older ones are dropped.
        g_object_set(sink, "sync", isFile_ ? TRUE : FALSE, "async", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
        GstAppSinkCallbacks callbacks {};
        callbacks.new_sample = &StreamPipeline::onPictureSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
        const bool linked = (!queue || gst_element_link(tee, queue))
            && (scale ? gst_element_link_many(queue ? queue : tee, decoder, convert, scale, rawFilter, sink, nullptr)
                      : gst_element_link_many(queue ? queue : tee, decoder, convert, rawFilter, sink, nullptr));
        if (!linked)
            return false;
        // The gate stands before the queue: while nobody wants pictures (or the substream
        // gives them), coded pictures do not even wake the decoding thread.
        GstObjectRef<GstPad> gateIn(gst_element_get_static_pad(queue ? queue : decoder, "sink"));
        gst_pad_add_probe(gateIn.get(), GST_PAD_PROBE_TYPE_BUFFER, &StreamPipeline::onDecodeGate, this, nullptr);
        GstObjectRef<GstPad> decoded(gst_element_get_static_pad(decoder, "src"));
        // Thinning happens after decoding because the decoder still needs every coded picture as a
        // reference.
        gst_pad_add_probe(decoded.get(), GST_PAD_PROBE_TYPE_BUFFER, &StreamPipeline::onRateGate, this, nullptr);
        for (GstElement* element : { sink, rawFilter, scale, convert, decoder, queue })
            if (element)
                added.insert(added.begin(), element);
    }
    // Without any output the tee still needs a consumer, or its data would have nowhere to go.
    if (!config_.codedOut && !config_.decodeBranch) {
        GstElement* sink = add("fakesink");
        if (!sink || !gst_element_link(tee, sink))
            return false;
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        added.insert(added.begin(), sink);
    }
    // Downstream first, so that nothing pushes into an element that is not running yet.
    for (GstElement* element : added)
        gst_element_sync_state_with_parent(element);
    // The incoming pad is linked last, after every element is running, so the first buffer finds a
    // complete chain.
    GstObjectRef<GstPad> sinkPad(gst_element_get_static_pad(first, "sink"));
    if (gst_pad_link(pad, sinkPad.get()) != GST_PAD_LINK_OK)
        return false;
    videoLinked_ = true;
    return true;
}

// Builds [depayloader] → [aacparse → capsfilter] → appsink and links the incoming pad.
// soundLinked_ is set on success, and onSelectStream relies on it to refuse further audio.
bool StreamPipeline::linkSound(GstPad* pad, SoundCodec codec, const char* depayloader)
{
    std::lock_guard<std::mutex> lock(buildLock_);
    std::vector<GstElement*> chain;
    if (depayloader) {
        GstElement* depay = add(depayloader);
        if (!depay)
            return false;
        chain.push_back(depay);
    }
    if (codec == SoundCodec::Aac) {
        GstElement* parse = add("aacparse");
        GstElement* filter = add("capsfilter");
        if (!parse || !filter)
            return false;
        // Raw AAC, without ADTS headers, carries its configuration in the codec_data caps field,
        // which onSoundSample hands out as packet.config.
        GstCapsRef raw(gst_caps_new_simple("audio/mpeg", "stream-format", G_TYPE_STRING, "raw", nullptr));
        g_object_set(filter, "caps", raw.get(), nullptr);
        chain.push_back(parse);
        chain.push_back(filter);
    }
    GstElement* sink = add("appsink");
    if (!sink)
        return false;
    // Unlimited, with no dropping: no sound is lost on this branch.
    g_object_set(sink, "sync", isFile_ ? TRUE : FALSE, "async", FALSE, "max-buffers", 0u, "drop", FALSE, nullptr);
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = &StreamPipeline::onSoundSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    chain.push_back(sink);
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        if (!gst_element_link(chain[i], chain[i + 1]))
            return false;
    // Syncs the sink first and the depayloader last, so no element pushes into one that is not yet
    // running.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        gst_element_sync_state_with_parent(*it);
    GstObjectRef<GstPad> sinkPad(gst_element_get_static_pad(chain.front(), "sink"));
    if (gst_pad_link(pad, sinkPad.get()) != GST_PAD_LINK_OK)
        return false;
    soundLinked_ = true;
    return true;
}

// An overrun means the leaky queue is discarding pictures, so the decoder must wait for the next
// key frame before going on.
void StreamPipeline::onQueueOverrun(GstElement*, gpointer self)
{
    static_cast<StreamPipeline*>(self)->needKeyForDecode_.store(true);
}

// Stamps a sign of life for every buffer and always lets it through.
GstPadProbeReturn StreamPipeline::onRawData(GstPad*, GstPadProbeInfo*, gpointer data)
{
    auto* self = static_cast<StreamPipeline*>(data);
    self->lastDataNs_.store(monotonicNowNs());
    return GST_PAD_PROBE_OK;
}

// Also stamps a sign of life. The exchange keeps the FirstKeyFrame note to one per pipeline, and
// caps fields that are missing keep the note's defaults.
GstPadProbeReturn StreamPipeline::onParsedData(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    auto* self = static_cast<StreamPipeline*>(data);
    self->lastDataNs_.store(monotonicNowNs());
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // Without coded output (the substream) this is where the first key frame shows that
    // pictures can be decoded; with it, the coded sink decides (it checks the NAL units).
    if (!self->config_.codedOut && buffer && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)
        && !self->keyFrameSeen_.exchange(true)) {
        PipelineNote note;
        note.kind = PipelineNote::Kind::FirstKeyFrame;
        GstCapsRef caps(gst_pad_get_current_caps(pad));
        if (caps) {
            const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
            note.info.codec = codecOfCaps(structure);
            gst_structure_get_int(structure, "width", &note.info.width);
            gst_structure_get_int(structure, "height", &note.info.height);
            int numerator = 0, denominator = 1;
            if (gst_structure_get_fraction(structure, "framerate", &numerator, &denominator) && denominator > 0)
                note.info.rate = static_cast<double>(numerator) / denominator;
        }
        self->notes_(std::move(note));
    }
    return GST_PAD_PROBE_OK;
}

// Drops in three cases: decoding is not wanted, a fed unit is too stale, or a delta unit arrives
// while a key frame is awaited. The first two arm the key-frame wait.
GstPadProbeReturn StreamPipeline::onDecodeGate(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* self = static_cast<StreamPipeline*>(data);
    if (!self->decodeWanted_.load()) {
        self->needKeyForDecode_.store(true);
        return GST_PAD_PROBE_DROP;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // A fed stream's pictures wait in its appsrc: those that waited out a stalled decoder are
    // stale, and decoding goes on from the next key frame instead of working through them.
    if (buffer && self->config_.fedCodec != VideoCodec::Unknown && GST_BUFFER_PTS_IS_VALID(buffer)) {
        // Example: base time 1,000,000,000 and PTS 40,000,000 give a capture time of 1,040,000,000
        // ns. If now is 3,100,000,000, the age of 2,060,000,000 exceeds 2 s and the unit is
        // dropped.
        const int64_t captured = static_cast<int64_t>(GST_BUFFER_PTS(buffer) + self->fedBaseTimeNs_.load());
        if (monotonicNowNs() - captured > static_cast<int64_t>(kDecodeBacklogNs)) {
            self->needKeyForDecode_.store(true);
            return GST_PAD_PROBE_DROP;
        }
    }
    // Only a key frame clears the wait; from there on, every following unit passes again.
    if (self->needKeyForDecode_.load()) {
        if (!buffer || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
            return GST_PAD_PROBE_DROP;
        self->needKeyForDecode_.store(false);
    }
    return GST_PAD_PROBE_OK;
}

// Thins decoded pictures to config_.pictureRate; a rate of zero or less passes everything.
// nextPictureDue_ starts negative, and the first stamped picture always passes.
GstPadProbeReturn StreamPipeline::onRateGate(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* self = static_cast<StreamPipeline*>(data);
    if (self->config_.pictureRate <= 0)
        return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_PAD_PROBE_OK;
    const auto pts = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
    // Example: a rate of 5 gives a period of 200 ms and a slack of 20 ms. For a 25-per-second
    // stream, the picture at 0 passes and due becomes 200 ms. Pictures at 40 to 160 ms are
    // dropped, since 160+20 < 200. The picture at 200 passes and due becomes 400.
    const auto period = static_cast<int64_t>(1e9 / self->config_.pictureRate);
    // A little slack, so that 25 pictures a second thinned to 5 keep every fifth one even
    // when the camera's clock jitters.
    const int64_t slack = period / 10;
    if (self->nextPictureDue_ >= 0 && pts + slack < self->nextPictureDue_)
        return GST_PAD_PROBE_DROP;
    // After a gap of more than a period past the due time, the schedule restarts from this picture
    // instead of letting a run of late pictures all pass.
    self->nextPictureDue_ =
        self->nextPictureDue_ < 0 || pts > self->nextPictureDue_ + period ? pts + period : self->nextPictureDue_ + period;
    return GST_PAD_PROBE_OK;
}

// A running time plus the base time is a reading of the pipeline clock. Example: base time
// 1,000,000,000 and running time 40,000,000 give 1,040,000,000 ns. Without a PTS or segment, or
// when the PTS lies outside the segment, the current monotonic time is used.
int64_t StreamPipeline::clockTime(GstSample* sample, GstClockTime pts) const
{
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (!GST_CLOCK_TIME_IS_VALID(pts) || !segment)
        return monotonicNowNs();
    const guint64 running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
    if (!GST_CLOCK_TIME_IS_VALID(running))
        return monotonicNowNs();
    return static_cast<int64_t>(gst_element_get_base_time(pipeline_.get()) + running);
}

// Always returns OK, so a sample that could not be pulled or delivered never stops the stream.
GstFlowReturn StreamPipeline::onCodedSample(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<StreamPipeline*>(data);
    GstSampleRef sample(gst_app_sink_pull_sample(sink));
    if (sample)
        self->deliverCoded(sample.get());
    return GST_FLOW_OK;
}

// Runs on the coded appsink's streaming thread. It completes key frames with their parameter sets,
// withholds everything before the first complete key frame, emits size, key-frame and rate notes,
// and hands the unit to callbacks_->coded.
void StreamPipeline::deliverCoded(GstSample* sample)
{
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!buffer || !caps)
        return;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const VideoCodec codec = codecOfCaps(structure);
    int width = 0, height = 0;
    gst_structure_get_int(structure, "width", &width);
    gst_structure_get_int(structure, "height", &height);
    int rateNumerator = 0, rateDenominator = 1;
    // capsRate_ keeps the last rate any caps stated; 0 or a missing rate leaves it unchanged.
    if (gst_structure_get_fraction(structure, "framerate", &rateNumerator, &rateDenominator) && rateDenominator > 0)
        capsRate_ = static_cast<double>(rateNumerator) / rateDenominator;
    // A change of codec, including the first sample, starts a fresh parameter-set cache, seeded
    // with the sets the caps carry.
    if (codec != codedCodec_) {
        codedCodec_ = codec;
        parameterSets_ = std::make_unique<ParameterSetCache>(codec);
        // Parameter sets given out of band (the session description) complete the first key frame.
        if (const GValue* header = gst_structure_get_value(structure, "streamheader"); header && GST_VALUE_HOLDS_ARRAY(header)) {
            for (guint i = 0; i < gst_value_array_get_size(header); ++i) {
                const GValue* item = gst_value_array_get_value(header, i);
                if (GST_VALUE_HOLDS_BUFFER(item)) {
                    GstMapInfo map;
                    GstBuffer* set = gst_value_get_buffer(item);
                    if (gst_buffer_map(set, &map, GST_MAP_READ)) {
                        parameterSets_->remember({ map.data, map.size });
                        gst_buffer_unmap(set, &map);
                    }
                }
            }
        }
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    std::span<const uint8_t> unit(map.data, map.size);
    // The parser marks pictures that depend on others; only the rest need their NAL units read
    // (a key frame must carry its parameter sets, and carry them once).
    bool key = false;
    // Delta units skip NAL inspection and are never key frames; JPEG is inspected on every
    // picture.
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) || codec == VideoCodec::Mjpeg) {
        // When either helper returns true, the unit now views completed_ in place of the mapped
        // buffer.
        if (parameterSets_ && parameterSets_->complete(unit, completed_))
            unit = completed_;
        else if (dropRepeatedParameterSets(codec, unit, completed_))
            unit = completed_;
        const AccessUnitInfo inspected = inspectAccessUnit(codec, unit);
        // A key frame counts only if it carries its parameter sets, since only then can a decoder
        // or a record file start from it.
        key = inspected.keyFrame && inspected.hasParameterSets;
    }
    if (!codedStarted_ && !key) {
        // Pictures before the first complete key frame cannot be decoded by anyone.
        gst_buffer_unmap(buffer, &map);
        return;
    }
    const int64_t ptsNs = clockTime(sample, GST_BUFFER_PTS(buffer));
    // The first delivered unit fixes the starting size and firstPts_, which the rate measurement
    // below uses.
    if (!codedStarted_) {
        codedStarted_ = true;
        lastWidth_ = width;
        lastHeight_ = height;
        firstPts_ = ptsNs;
        keyFrameSeen_.store(true);
    } else if (width != lastWidth_ || height != lastHeight_) {
        lastWidth_ = width;
        lastHeight_ = height;
        PipelineNote note;
        note.kind = PipelineNote::Kind::SizeChanged;
        note.info.codec = codec;
        note.info.width = width;
        note.info.height = height;
        note.info.rate = capsRate_;
        notes_(std::move(note));
    }
    // countedPictures_ is 0 only before the first delivered unit, so this note is sent once.
    if (countedPictures_ == 0) {
        PipelineNote note;
        note.kind = PipelineNote::Kind::FirstKeyFrame;
        note.info.codec = codec;
        note.info.width = width;
        note.info.height = height;
        note.info.rate = capsRate_;
        notes_(std::move(note));
    }
    // countedPictures_ becomes -1 once a rate is reported, which stops all counting. Example
    // without a caps rate: the 11th picture, 400 ms after the first, gives 10 × 1e9 / 4e8 = 25 per
    // second. With a caps rate, the note is sent at the second picture.
    if (countedPictures_ >= 0 && ++countedPictures_ >= 2) {
        // The rate: from the caps when the stream says it, else from the first pictures' times.
        const bool measured = countedPictures_ >= 11 && ptsNs > firstPts_;
        if (capsRate_ > 0 || measured) {
            PipelineNote note;
            note.kind = PipelineNote::Kind::InfoUpdated;
            note.info.codec = codec;
            note.info.width = width;
            note.info.height = height;
            note.info.rate = capsRate_ > 0 ? capsRate_ : (countedPictures_ - 1) * 1e9 / static_cast<double>(ptsNs - firstPts_);
            countedPictures_ = -1;
            notes_(std::move(note));
        }
    }
    // The data pointer refers to the mapped buffer or to completed_, so the callback must copy
    // anything it keeps.
    if (callbacks_->coded) {
        CodedPicture picture;
        picture.codec = codec;
        picture.data = unit.data();
        picture.size = unit.size();
        picture.ptsNs = ptsNs;
        picture.durationNs = GST_BUFFER_DURATION_IS_VALID(buffer) ? static_cast<int64_t>(GST_BUFFER_DURATION(buffer)) : -1;
        picture.keyFrame = key;
        picture.width = width;
        picture.height = height;
        picture.connection = config_.connection;
        callbacks_->coded(picture);
    }
    gst_buffer_unmap(buffer, &map);
}

// Runs on the sound appsink's thread. Sends SoundFound once per pipeline, then passes each packet,
// with its AAC configuration when the caps have one. Mapped pointers are valid only during the
// callback.
GstFlowReturn StreamPipeline::onSoundSample(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<StreamPipeline*>(data);
    GstSampleRef sample(gst_app_sink_pull_sample(sink));
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstCaps* caps = gst_sample_get_caps(sample.get());
    if (!buffer || !caps)
        return GST_FLOW_OK;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    SoundPacket packet;
    const char* name = gst_structure_get_name(structure);
    // A caps name not listed here gives SoundCodec::None.
    packet.codec = std::strcmp(name, "audio/mpeg") == 0 ? SoundCodec::Aac
        : std::strcmp(name, "audio/x-alaw") == 0        ? SoundCodec::Alaw
        : std::strcmp(name, "audio/x-mulaw") == 0       ? SoundCodec::Mulaw
                                                        : SoundCodec::None;
    gst_structure_get_int(structure, "rate", &packet.rate);
    gst_structure_get_int(structure, "channels", &packet.channels);
    if (!self->soundNoted_) {
        self->soundNoted_ = true;
        PipelineNote note;
        note.kind = PipelineNote::Kind::SoundFound;
        note.info.sound = packet.codec;
        note.info.soundRate = packet.rate;
        note.info.soundChannels = packet.channels;
        self->notes_(std::move(note));
    }
    if (!self->callbacks_->sound)
        return GST_FLOW_OK;
    GstMapInfo configMap {};
    GstBuffer* config = nullptr;
    if (const GValue* value = gst_structure_get_value(structure, "codec_data"); value && GST_VALUE_HOLDS_BUFFER(value)) {
        config = gst_value_get_buffer(value);
        if (config && gst_buffer_map(config, &configMap, GST_MAP_READ)) {
            packet.config = configMap.data;
            packet.configSize = configMap.size;
        } else {
            config = nullptr;
        }
    }
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        packet.data = map.data;
        packet.size = map.size;
        packet.ptsNs = self->clockTime(sample.get(), GST_BUFFER_PTS(buffer));
        packet.connection = self->config_.connection;
        self->callbacks_->sound(packet);
        gst_buffer_unmap(buffer, &map);
    }
    if (config)
        gst_buffer_unmap(config, &configMap);
    return GST_FLOW_OK;
}

// Runs on the picture appsink's thread. The raw filter guarantees I420, so exactly three planes
// are read. The plane pointers are valid only during the callback, because the frame is unmapped
// right after it.
GstFlowReturn StreamPipeline::onPictureSample(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<StreamPipeline*>(data);
    GstSampleRef sample(gst_app_sink_pull_sample(sink));
    if (!sample || !self->callbacks_->picture)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstVideoInfo info;
    if (!buffer || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get())))
        return GST_FLOW_OK;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
        return GST_FLOW_OK;
    Picture picture;
    picture.width = GST_VIDEO_FRAME_WIDTH(&frame);
    picture.height = GST_VIDEO_FRAME_HEIGHT(&frame);
    for (int plane = 0; plane < 3; ++plane) {
        picture.planes[plane] = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        picture.strides[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    }
    picture.ptsNs = self->clockTime(sample.get(), GST_BUFFER_PTS(buffer));
    picture.from = self->config_.role;
    self->callbacks_->picture(picture);
    gst_video_frame_unmap(&frame);
    return GST_FLOW_OK;
}

} // namespace vantry::netcam::detail
