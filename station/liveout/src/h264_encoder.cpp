/*
 * Runs one GStreamer pipeline that turns raw pictures into H.264: appsrc, a two-picture leaky
 * queue, videoconvert, an I420 caps filter, x264enc, a constrained-baseline byte-stream caps
 * filter, h264parse and appsink. start builds the pipeline from the first picture's caps. push and
 * requestKeyFrame do nothing until start has set the elements they use. Encoded access units leave
 * through the appsink callback, which hands each buffer and its caps to the PictureOut kept in
 * out_, on the pipeline's streaming thread. takeError reads errors off the bus, so the owner can
 * poll for a failed encoder.
 */
#include "h264_encoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>

namespace vantry::liveout {

namespace {

// appsink calls this on its streaming thread for each access unit. The sample is released when
// this returns, so the receiver only borrows the buffer and caps. Returning OK even when nothing
// was pulled keeps the pipeline running.
GstFlowReturn onEncodedSample(GstAppSink* sink, gpointer data)
{
    auto* out = static_cast<H264Encoder::PictureOut*>(data);
    plugins::GstSampleRef sample(gst_app_sink_pull_sample(sink));
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstCaps* caps = gst_sample_get_caps(sample.get());
    if (buffer && caps && *out)
        (*out)(buffer, caps);
    return GST_FLOW_OK;
}

GstElement* make(const char* factory, const char* name)
{
    return gst_element_factory_make(factory, name);
}

} // namespace

// Example: 30/1 gives 60. 30000/1001 gives 2*30000/1001 = 59 by integer division. 1/10 gives 0,
// which is raised to 1.
int H264Encoder::keyFrameInterval(int rateNumerator, int rateDenominator)
{
    // Two seconds of pictures; a rate the caps do not say counts as 30 per second.
    if (rateNumerator <= 0 || rateDenominator <= 0)
        return 60;
    return std::clamp(2 * rateNumerator / rateDenominator, 1, 600);
}

// Examples: 1280x720 at 30/1 gives 1280*720*30*0.07/1000 = 1935 kbps. 320x240 at 30/1 gives 161,
// which is raised to the 300 floor. Rates above 60 count as 60, and sides below 16 count as 16.
int H264Encoder::bitrateKbps(int width, int height, int rateNumerator, int rateDenominator)
{
    const double rate = rateNumerator > 0 && rateDenominator > 0 ? double(rateNumerator) / rateDenominator : 30.0;
    // About 0.07 bits per pixel: a clear picture of a mostly still scene at the fast preset.
    const double kbps = double(std::max(width, 16)) * std::max(height, 16) * std::min(rate, 60.0) * 0.07 / 1000.0;
    return std::clamp(static_cast<int>(kbps), 300, 8000);
}

// Setting the pipeline to NULL stops its streaming threads before the members, out_ among them,
// are destroyed.
H264Encoder::~H264Encoder()
{
    if (pipeline_)
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

bool H264Encoder::start(GstCaps* rawCaps, PictureOut out, std::string& errorText)
{
    out_ = std::move(out);
    int width = 0;
    int height = 0;
    int rateNumerator = 0;
    int rateDenominator = 1;
    // Fields the caps lack keep the defaults above: a size of 0 and a rate of 0/1, which the two
    // sizing functions treat as unknown.
    if (const GstStructure* structure = gst_caps_get_structure(rawCaps, 0)) {
        gst_structure_get_int(structure, "width", &width);
        gst_structure_get_int(structure, "height", &height);
        gst_structure_get_fraction(structure, "framerate", &rateNumerator, &rateDenominator);
    }

    // The new pipeline's floating reference is sunk, so pipeline_ owns it outright.
    pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("live-encoder"))));
    GstElement* source = make("appsrc", "raw");
    GstElement* queue = make("queue", nullptr);
    GstElement* convert = make("videoconvert", nullptr);
    GstElement* rawFilter = make("capsfilter", nullptr);
    GstElement* encoder = make("x264enc", "encoder");
    GstElement* codedFilter = make("capsfilter", nullptr);
    GstElement* parser = make("h264parse", nullptr);
    GstElement* sink = make("appsink", "coded");
    GstElement* all[] = { source, queue, convert, rawFilter, encoder, codedFilter, parser, sink };
    // Elements not yet in a bin are still floating, so each one that was made is sunk and then
    // unreffed. The message names x264enc when that plugin is the missing one.
    if (std::any_of(std::begin(all), std::end(all), [](GstElement* e) { return e == nullptr; })) {
        for (GstElement* element : all)
            if (element)
                gst_object_unref(gst_object_ref_sink(element));
        pipeline_.reset();
        errorText = encoder ? "an element of the encoder is missing" : "the H.264 encoder x264enc is missing";
        return false;
    }
    // Extra references let push and requestKeyFrame reach these two elements without looking them
    // up in the bin.
    source_.reset(GST_ELEMENT(gst_object_ref(source)));
    encoder_.reset(GST_ELEMENT(gst_object_ref(encoder)));

    // A live source that stamps each picture when it arrives; nobody waits for the encoder:
    // when it falls behind, the oldest raw picture goes.
    g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE, "max-buffers",
                 guint64 { 4 }, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    // These caps come from the first picture; push replaces them whenever a later picture's caps
    // differ.
    gst_app_src_set_caps(GST_APP_SRC(source), rawCaps);
    rawCaps_.reset(gst_caps_ref(rawCaps));
    // A leaky value of 2 drops the oldest queued buffer, so at most two raw pictures wait in front
    // of the converter.
    g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64 { 0 }, "leaky", 2 /* downstream */,
                 nullptr);
    plugins::GstCapsRef i420(gst_caps_from_string("video/x-raw,format=I420"));
    g_object_set(rawFilter, "caps", i420.get(), nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
    // A threads value of 0 lets x264enc choose its own count for pictures larger than 640x480;
    // smaller pictures use one thread.
    g_object_set(encoder, "key-int-max", static_cast<guint>(keyFrameInterval(rateNumerator, rateDenominator)), "bitrate",
                 static_cast<guint>(bitrateKbps(width, height, rateNumerator, rateDenominator)), "threads",
                 static_cast<guint>(width * height > 640 * 480 ? 0 : 1), nullptr);
    plugins::GstCapsRef baseline(
        gst_caps_from_string("video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au"));
    g_object_set(codedFilter, "caps", baseline.get(), nullptr);
    // A config-interval of -1 makes h264parse put SPS and PPS in front of every IDR picture, so a
    // new viewer can start at any key frame.
    g_object_set(parser, "config-interval", -1, nullptr);
    // With drop set and a limit of 8, a slow receiver loses the oldest encoded units instead of
    // stalling the encoder.
    g_object_set(sink, "sync", FALSE, "max-buffers", 8u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = onEncodedSample;
    // The address of out_ is the callback's user data. The class can be neither copied nor moved,
    // so that address stays valid for the encoder's whole life.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &out_, nullptr);

    gst_bin_add_many(GST_BIN(pipeline_.get()), source, queue, convert, rawFilter, encoder, codedFilter, parser, sink, nullptr);
    if (!gst_element_link_many(source, queue, convert, rawFilter, encoder, codedFilter, parser, sink, nullptr)) {
        errorText = "the encoder's elements do not link";
        pipeline_.reset();
        return false;
    }
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // When the start fails, the bus may hold the failing element's own error text, which is
        // used before the generic message.
        errorText = takeError();
        if (errorText.empty())
            errorText = "the encoder did not start";
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        pipeline_.reset();
        return false;
    }
    return true;
}

void H264Encoder::push(GstSample* sample)
{
    if (!source_)
        return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!buffer)
        return;
    // Caps are compared by value, so a size change in mid-stream reconfigures appsrc instead of
    // feeding it buffers that do not match its caps.
    if (caps && (!rawCaps_ || !gst_caps_is_equal(rawCaps_.get(), caps))) {
        gst_app_src_set_caps(GST_APP_SRC(source_.get()), caps);
        rawCaps_.reset(gst_caps_ref(caps));
    }
    // The station's timestamps belong to its own pipeline; here a picture counts from when
    // it arrived.
    GstBuffer* copy = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    // appsrc takes ownership of the copy. When its 4 buffers are full, the oldest one is dropped,
    // as start set it up.
    gst_app_src_push_buffer(GST_APP_SRC(source_.get()), copy);
}

void H264Encoder::requestKeyFrame()
{
    if (!encoder_)
        return;
    // The force-key-unit event travels upstream from the encoder's source pad into x264enc.
    // all-headers TRUE asks for SPS and PPS along with the key frame.
    plugins::GstObjectRef<GstPad> pad(gst_element_get_static_pad(encoder_.get(), "src"));
    if (pad)
        gst_pad_send_event(pad.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

std::string H264Encoder::takeError()
{
    if (!pipeline_)
        return {};
    plugins::GstObjectRef<GstBus> bus(gst_element_get_bus(pipeline_.get()));
    // Only error messages are popped; other messages stay on the bus. Each call takes at most one
    // error.
    plugins::GstMessageRef message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    if (!message)
        return {};
    GError* error = nullptr;
    gst_message_parse_error(message.get(), &error, nullptr);
    std::string text = error && error->message ? error->message : "an unknown error";
    g_clear_error(&error);
    return text;
}

} // namespace vantry::liveout
