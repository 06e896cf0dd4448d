#include "player/mp4_export.h"

#include "common/avi_reader.h"
#include "plugins/plugin_loader.h"

#include <gst/gst.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace vantry::player {

namespace {

struct GstUnref {
    void operator()(GstElement* element) const { gst_object_unref(element); }
};
using ElementPtr = std::unique_ptr<GstElement, GstUnref>;

struct VideoProbeState {
    // From the record's own headers: the demultiplexer gives no rate for a code it does not know.
    GstClockTime frameDuration = GST_CLOCK_TIME_NONE;
    int framesPerSecondNumerator = 0;
    int framesPerSecondDenominator = 1;
};

// The demultiplexer names the record's video by its four-character code, which no muxer
// knows; its pictures are plain H.263, so the caps are restated as such. Buffers also get a
// duration, without which the muxer's edit list cuts the last picture.
GstPadProbeReturn RestateVideo(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* state = static_cast<VideoProbeState*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
            return GST_PAD_PROBE_OK;
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        const GstStructure* in = gst_caps_get_structure(caps, 0);
        GstCaps* restated = gst_caps_new_simple("video/x-h263", "variant", G_TYPE_STRING, "itu", nullptr);
        GstStructure* out = gst_caps_get_structure(restated, 0);
        for (const char* field : { "width", "height", "framerate", "pixel-aspect-ratio" }) {
            if (const GValue* value = gst_structure_get_value(in, field))
                gst_structure_set_value(out, field, value);
        }
        if (!gst_structure_has_field(out, "framerate") && state->framesPerSecondNumerator > 0)
            gst_structure_set(out, "framerate", GST_TYPE_FRACTION, state->framesPerSecondNumerator,
                              state->framesPerSecondDenominator, nullptr);
        GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(restated);
        gst_caps_unref(restated);
        gst_event_unref(event);
        return GST_PAD_PROBE_OK;
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!GST_BUFFER_DURATION_IS_VALID(buffer) && state->frameDuration != GST_CLOCK_TIME_NONE) {
            buffer = gst_buffer_make_writable(buffer);
            GST_BUFFER_DURATION(buffer) = state->frameDuration;
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        }
    }
    return GST_PAD_PROBE_OK;
}

struct LinkState {
    GstElement* videoEntry = nullptr;
    GstElement* audioEntry = nullptr;
    VideoProbeState video;
    bool linkFailed = false;
};

void OnPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    auto* state = static_cast<LinkState*>(data);
    gchar* name = gst_pad_get_name(pad);
    GstElement* target = nullptr;
    if (g_str_has_prefix(name, "video_") && state->videoEntry != nullptr) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, RestateVideo, &state->video, nullptr);
        target = state->videoEntry;
        state->videoEntry = nullptr; // the first video stream only
    } else if (g_str_has_prefix(name, "audio_") && state->audioEntry != nullptr) {
        target = state->audioEntry;
        state->audioEntry = nullptr;
    }
    g_free(name);
    if (target == nullptr)
        return;
    GstPad* sink = gst_element_get_static_pad(target, "sink");
    // The video pad's caps only turn into H.263 in the probe, so the caps check at link time
    // would refuse it.
    if (gst_pad_link_full(pad, sink, GST_PAD_LINK_CHECK_HIERARCHY) != GST_PAD_LINK_OK)
        state->linkFailed = true;
    gst_object_unref(sink);
}

GstElement* Make(GstElement* bin, const char* factory, std::string& missing)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr) {
        if (missing.empty())
            missing = factory;
        return nullptr;
    }
    gst_bin_add(GST_BIN(bin), element);
    return element;
}

bool WriteSumFile(const std::string& output, const std::string& hex, std::string& sumPath)
{
    sumPath = output + ".sha256";
    std::ofstream file(sumPath, std::ios::trunc);
    file << hex << "  " << std::filesystem::path(output).filename().string() << "\n";
    file.close();
    return static_cast<bool>(file);
}

} // namespace

std::string Sha256OfFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {};
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    char block[65536];
    while (file) {
        file.read(block, sizeof block);
        if (file.gcount() > 0)
            g_checksum_update(checksum, reinterpret_cast<const guchar*>(block), static_cast<gssize>(file.gcount()));
    }
    const bool readAll = file.eof();
    std::string hex = readAll ? g_checksum_get_string(checksum) : "";
    g_checksum_free(checksum);
    return hex;
}

ExportResult ExportRecordToMp4(const std::string& record, const std::string& output, const ExportProgress& progress)
{
    ExportResult result;
    common::AviFileInfo info;
    if (common::ReadAviFile(record, info) != 0 || info.VideoStream() == nullptr) {
        result.error = record + " is not a readable record file";
        return result;
    }
    if (info.state != common::AviState::Finished) {
        // Its headers do not yet tell its length: exported now it would end anywhere.
        result.error = record + " is still being written; export it once it is finished";
        return result;
    }
    result.videoFrames = info.FrameCount();
    const bool withAudio = info.AudioStream() != nullptr;

    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    plugins::registerBundledPlugins();

    const std::string partial = output + ".part";
    ElementPtr pipeline(gst_pipeline_new("export"));
    GstElement* bin = pipeline.get();
    std::string missing;
    GstElement* source = Make(bin, "filesrc", missing);
    GstElement* demux = Make(bin, "avidemux", missing);
    GstElement* parse = Make(bin, "h263parse", missing);
    GstElement* videoQueue = Make(bin, "queue", missing);
    GstElement* mux = Make(bin, "3gppmux", missing);
    GstElement* sink = Make(bin, "filesink", missing);
    GstElement* audioQueue = nullptr;
    GstElement* audioEncoder = nullptr;
    if (withAudio) {
        audioQueue = Make(bin, "queue", missing);
        GstElement* decoder = Make(bin, "gsmdec", missing);
        GstElement* convert = Make(bin, "audioconvert", missing);
        GstElement* resample = Make(bin, "audioresample", missing);
        audioEncoder = Make(bin, "voaacenc", missing);
        if (missing.empty() && !gst_element_link_many(audioQueue, decoder, convert, resample, audioEncoder, nullptr))
            missing = "audio branch";
        if (missing.empty() && !gst_element_link(audioEncoder, mux))
            missing = "AAC into the MP4 muxer";
    }
    if (!missing.empty()) {
        result.error = "the GStreamer element " + missing + " is missing (see scripts/setup-deps)";
        return result;
    }
    g_object_set(source, "location", record.c_str(), nullptr);
    g_object_set(sink, "location", partial.c_str(), nullptr);
    if (!gst_element_link(source, demux) || !gst_element_link_many(parse, videoQueue, mux, sink, nullptr)) {
        result.error = "cannot build the export pipeline";
        return result;
    }
    LinkState links;
    links.videoEntry = parse;
    const common::AviStreamHeader& videoHeader = info.VideoStream()->header;
    if (videoHeader.rate > 0 && videoHeader.scale > 0) {
        links.video.framesPerSecondNumerator = static_cast<int>(videoHeader.rate);
        links.video.framesPerSecondDenominator = static_cast<int>(videoHeader.scale);
        links.video.frameDuration = gst_util_uint64_scale(GST_SECOND, videoHeader.scale, videoHeader.rate);
    } else if (info.mainHeader.microSecPerFrame > 0) {
        links.video.frameDuration = static_cast<GstClockTime>(info.mainHeader.microSecPerFrame) * GST_USECOND;
    }
    // After the parser, which leaves durations out when it knows no rate.
    GstPad* parsed = gst_element_get_static_pad(parse, "src");
    gst_pad_add_probe(parsed, GST_PAD_PROBE_TYPE_BUFFER, RestateVideo, &links.video, nullptr);
    gst_object_unref(parsed);
    links.audioEntry = audioQueue;
    g_signal_connect(demux, "pad-added", G_CALLBACK(OnPadAdded), &links);

    if (gst_element_set_state(bin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(bin, GST_STATE_NULL);
        std::filesystem::remove(partial);
        result.error = "cannot start the export pipeline";
        return result;
    }
    GstBus* bus = gst_element_get_bus(bin);
    bool finished = false;
    bool cancelled = false;
    // A pipeline that stops moving (a stream that never links, a stuck element) must not keep
    // the user waiting for ever.
    constexpr gint64 kStallLimit = 15 * GST_SECOND;
    gint64 lastPosition = -1;
    gint64 stalledSince = g_get_monotonic_time();
    while (!finished) {
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, 100 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (message == nullptr) {
            gint64 position = 0, duration = 0;
            const bool moved = gst_element_query_position(bin, GST_FORMAT_TIME, &position) && position != lastPosition;
            if (moved) {
                lastPosition = position;
                stalledSince = g_get_monotonic_time();
            } else if ((g_get_monotonic_time() - stalledSince) * 1000 > kStallLimit) {
                result.error = links.linkFailed ? "export failed: a stream of the record cannot be linked"
                                                : "export failed: the pipeline stopped moving";
                finished = true;
                continue;
            }
            if (progress && gst_element_query_position(bin, GST_FORMAT_TIME, &position)
                && gst_element_query_duration(bin, GST_FORMAT_TIME, &duration) && duration > 0) {
                if (!progress(static_cast<int>(std::min<gint64>(99, position * 100 / duration)))) {
                    cancelled = true;
                    finished = true;
                }
            }
            continue;
        }
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            result.error = std::string("export failed: ") + (error != nullptr ? error->message : "unknown error");
            g_clear_error(&error);
        }
        gst_message_unref(message);
        finished = true;
    }
    gst_object_unref(bus);
    gst_element_set_state(bin, GST_STATE_NULL);
    std::error_code ignored;
    if (cancelled || !result.error.empty()) {
        std::filesystem::remove(partial, ignored);
        if (cancelled)
            result.error = "export cancelled";
        return result;
    }
    std::filesystem::rename(partial, output, ignored);
    if (ignored) {
        std::filesystem::remove(partial, ignored);
        result.error = "cannot write " + output;
        return result;
    }
    result.sha256Hex = Sha256OfFile(output);
    if (result.sha256Hex.empty() || !WriteSumFile(output, result.sha256Hex, result.sumPath)) {
        result.error = "cannot write the sum file of " + output;
        return result;
    }
    if (progress)
        progress(100);
    result.ok = true;
    return result;
}

} // namespace vantry::player
