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
// knows; its pictures are plain H.263, so the caps are restated as such, with the rate of the
// record's own headers when the demultiplexer gives none.
GstPadProbeReturn RestateVideo(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* state = static_cast<VideoProbeState*>(data);
    {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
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
    }
    return GST_PAD_PROBE_OK;
}

// One record's demultiplexer: where its video and sound go (concat inputs, or the branches
// themselves for a single record) and what its headers say about the frame rate.
struct RecordLinks {
    GstPad* videoTarget = nullptr; // owned
    GstPad* audioTarget = nullptr; // owned, null when sound is left out
    VideoProbeState video;
    bool videoLinked = false;
    bool audioLinked = false;
    bool linkFailed = false;
    ~RecordLinks()
    {
        if (videoTarget != nullptr)
            gst_object_unref(videoTarget);
        if (audioTarget != nullptr)
            gst_object_unref(audioTarget);
    }
};

GstPadProbeReturn StampDuration(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* state = static_cast<VideoProbeState*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer != nullptr && !GST_BUFFER_DURATION_IS_VALID(buffer) && state->frameDuration != GST_CLOCK_TIME_NONE) {
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_DURATION(buffer) = state->frameDuration;
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    return GST_PAD_PROBE_OK;
}

void OnPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    auto* links = static_cast<RecordLinks*>(data);
    gchar* name = gst_pad_get_name(pad);
    GstPad* target = nullptr;
    if (g_str_has_prefix(name, "video_") && !links->videoLinked) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, RestateVideo, &links->video, nullptr);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, StampDuration, &links->video, nullptr);
        target = links->videoTarget;
        links->videoLinked = true; // the first video stream only
    } else if (g_str_has_prefix(name, "audio_") && !links->audioLinked && links->audioTarget != nullptr) {
        target = links->audioTarget;
        links->audioLinked = true;
    }
    g_free(name);
    // The video pad's caps only turn into H.263 in the probe, so the caps check at link time
    // would refuse it.
    if (target != nullptr && gst_pad_link_full(pad, target, GST_PAD_LINK_CHECK_HIERARCHY) != GST_PAD_LINK_OK)
        links->linkFailed = true;
}

void SetRate(VideoProbeState& state, const common::AviFileInfo& info)
{
    const common::AviStreamHeader& header = info.VideoStream()->header;
    if (header.rate > 0 && header.scale > 0) {
        state.framesPerSecondNumerator = static_cast<int>(header.rate);
        state.framesPerSecondDenominator = static_cast<int>(header.scale);
        state.frameDuration = gst_util_uint64_scale(GST_SECOND, header.scale, header.rate);
    } else if (info.mainHeader.microSecPerFrame > 0) {
        state.frameDuration = static_cast<GstClockTime>(info.mainHeader.microSecPerFrame) * GST_USECOND;
    }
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
    return ExportRecordsToMp4({ record }, output, progress);
}

ExportResult ExportRecordsToMp4(const std::vector<std::string>& records, const std::string& output,
                                const ExportProgress& progress)
{
    ExportResult result;
    if (records.empty()) {
        result.error = "no record to export";
        return result;
    }
    std::vector<common::AviFileInfo> infos(records.size());
    bool withAudio = true;
    for (size_t i = 0; i < records.size(); ++i) {
        common::AviFileInfo& info = infos[i];
        if (common::ReadAviFile(records[i], info) != 0 || info.VideoStream() == nullptr) {
            result.error = records[i] + " is not a readable record file";
            return result;
        }
        if (info.state != common::AviState::Finished) {
            // Its headers do not yet tell its length: exported now it would end anywhere.
            result.error = records[i] + " is still being written; export it once it is finished";
            return result;
        }
        result.videoFrames += info.FrameCount();
        // Sound only when every record has it: a stretch without would stall the others.
        withAudio = withAudio && info.AudioStream() != nullptr;
    }

    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    plugins::registerBundledPlugins();

    const std::string partial = output + ".part";
    ElementPtr pipeline(gst_pipeline_new("export"));
    GstElement* bin = pipeline.get();
    std::string missing;
    GstElement* parse = Make(bin, "h263parse", missing);
    GstElement* videoQueue = Make(bin, "queue", missing);
    GstElement* mux = Make(bin, "3gppmux", missing);
    GstElement* sink = Make(bin, "filesink", missing);
    GstElement* audioEntry = nullptr;
    if (withAudio) {
        audioEntry = Make(bin, "gsmdec", missing);
        GstElement* convert = Make(bin, "audioconvert", missing);
        GstElement* resample = Make(bin, "audioresample", missing);
        GstElement* encoder = Make(bin, "voaacenc", missing);
        GstElement* audioQueue = Make(bin, "queue", missing);
        if (missing.empty() && !gst_element_link_many(audioEntry, convert, resample, encoder, audioQueue, mux, nullptr))
            missing = "AAC into the MP4 muxer";
    }
    // Several records are joined one after the other by concat, which keeps the time running on.
    const bool joined = records.size() > 1;
    GstElement* videoConcat = joined ? Make(bin, "concat", missing) : nullptr;
    GstElement* audioConcat = joined && withAudio ? Make(bin, "concat", missing) : nullptr;
    if (!missing.empty()) {
        result.error = "the GStreamer element " + missing + " is missing (see scripts/setup-deps)";
        return result;
    }
    if (!gst_element_link_many(parse, videoQueue, mux, sink, nullptr)
        || (videoConcat != nullptr && !gst_element_link(videoConcat, parse))
        || (audioConcat != nullptr && !gst_element_link(audioConcat, audioEntry))) {
        result.error = "cannot build the export pipeline";
        return result;
    }
    g_object_set(sink, "location", partial.c_str(), nullptr);

    std::vector<std::unique_ptr<RecordLinks>> links;
    for (size_t i = 0; i < records.size(); ++i) {
        GstElement* source = Make(bin, "filesrc", missing);
        GstElement* demux = Make(bin, "avidemux", missing);
        if (source == nullptr || demux == nullptr || !gst_element_link(source, demux)) {
            result.error = "cannot build the export pipeline";
            return result;
        }
        g_object_set(source, "location", records[i].c_str(), nullptr);
        auto record = std::make_unique<RecordLinks>();
        SetRate(record->video, infos[i]);
        // Requested in record order: concat plays its inputs in that order.
        record->videoTarget = joined ? gst_element_request_pad_simple(videoConcat, "sink_%u")
                                     : gst_element_get_static_pad(parse, "sink");
        if (withAudio)
            record->audioTarget = joined ? gst_element_request_pad_simple(audioConcat, "sink_%u")
                                         : gst_element_get_static_pad(audioEntry, "sink");
        g_signal_connect(demux, "pad-added", G_CALLBACK(OnPadAdded), record.get());
        links.push_back(std::move(record));
    }
    // After the parser too, which leaves durations out when it knows no rate; without them the
    // muxer's edit list cuts the last picture.
    GstPad* parsed = gst_element_get_static_pad(parse, "src");
    gst_pad_add_probe(parsed, GST_PAD_PROBE_TYPE_BUFFER, StampDuration, &links.front()->video, nullptr);
    gst_object_unref(parsed);

    if (gst_element_set_state(bin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(bin, GST_STATE_NULL);
        std::filesystem::remove(partial);
        result.error = "cannot start the export pipeline";
        return result;
    }
    double totalSeconds = 0;
    for (const common::AviFileInfo& info : infos)
        totalSeconds += info.DurationSeconds();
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
            gint64 position = 0;
            const bool moved = gst_element_query_position(mux, GST_FORMAT_TIME, &position) && position != lastPosition;
            if (moved) {
                lastPosition = position;
                stalledSince = g_get_monotonic_time();
            } else if ((g_get_monotonic_time() - stalledSince) * 1000 > kStallLimit) {
                bool linkFailed = false;
                for (const auto& record : links)
                    linkFailed = linkFailed || record->linkFailed;
                result.error = linkFailed ? "export failed: a stream of the record cannot be linked"
                                          : "export failed: the pipeline stopped moving";
                finished = true;
                continue;
            }
            if (progress && totalSeconds > 0 && position > 0) {
                const auto percent = static_cast<int>(std::min(99.0, position / 1e9 * 100.0 / totalSeconds));
                if (!progress(percent)) {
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
