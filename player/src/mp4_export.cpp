#include "player/mp4_export.h"

#include "common/avi_format.h"
#include "common/avi_reader.h"
#include "plugins/plugin_loader.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
    bool restateVideo = false; // the video comes under the record's own code
    // What of the record is written, as media times; the rest is dropped and what is kept
    // moves to start at 0, so that the next record follows on at once.
    GstClockTime keepFrom = 0;
    GstClockTime keepTo = GST_CLOCK_TIME_NONE;
    std::atomic<uint32_t> videoFrames { 0 };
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

template <bool Video>
GstPadProbeReturn KeepSpan(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* links = static_cast<RecordLinks*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr)
        return GST_PAD_PROBE_OK;
    if (Video && !GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DTS_IS_VALID(buffer)) {
        // The demultiplexer stamps only key frames with a presentation time. concat takes the
        // end of a record from presentation times, so without them the next record would start
        // at the last key frame and run into this one. Our recorders write no reordered
        // pictures: the one time an AVI chunk has is its presentation time.
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    const GstClockTime time = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(time)) {
        if (time < links->keepFrom || (GST_CLOCK_TIME_IS_VALID(links->keepTo) && time >= links->keepTo))
            return GST_PAD_PROBE_DROP;
        if (links->keepFrom > 0) {
            buffer = gst_buffer_make_writable(buffer);
            if (GST_BUFFER_PTS_IS_VALID(buffer))
                GST_BUFFER_PTS(buffer) -= std::min(GST_BUFFER_PTS(buffer), links->keepFrom);
            if (GST_BUFFER_DTS_IS_VALID(buffer))
                GST_BUFFER_DTS(buffer) -= std::min(GST_BUFFER_DTS(buffer), links->keepFrom);
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        }
    }
    if (Video)
        ++links->videoFrames;
    return GST_PAD_PROBE_OK;
}

void OnPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    auto* links = static_cast<RecordLinks*>(data);
    gchar* name = gst_pad_get_name(pad);
    GstPad* target = nullptr;
    if (g_str_has_prefix(name, "video_") && !links->videoLinked) {
        if (links->restateVideo)
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, RestateVideo, &links->video, nullptr);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, KeepSpan<true>, links, nullptr);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, StampDuration, &links->video, nullptr);
        target = links->videoTarget;
        links->videoLinked = true; // the first video stream only
    } else if (g_str_has_prefix(name, "audio_") && !links->audioLinked && links->audioTarget != nullptr) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, KeepSpan<false>, links, nullptr);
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

enum class VideoFormat { H263, H264, Other };
enum class SoundFormat { Gsm, Pcm, ALaw, MuLaw, Mp3, Other };

VideoFormat VideoFormatOf(const common::AviStreamInfo& stream)
{
    // The code of the pictures is in the bitmap header; the stream header's handler often
    // repeats it and is the fallback.
    uint32_t code = stream.header.handler;
    if (stream.format.size() >= 20)
        code = static_cast<uint32_t>(stream.format[16]) | (static_cast<uint32_t>(stream.format[17]) << 8)
            | (static_cast<uint32_t>(stream.format[18]) << 16) | (static_cast<uint32_t>(stream.format[19]) << 24);
    std::string text = common::FourccText(code);
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (code == common::fourcc::kVx01 || text == "H263" || text == "U263" || text == "M263")
        return VideoFormat::H263;
    if (text == "H264" || text == "X264" || text == "AVC1" || text == "DAVC")
        return VideoFormat::H264;
    return VideoFormat::Other;
}

SoundFormat SoundFormatOf(const common::AviStreamInfo& stream)
{
    if (stream.format.size() < 2)
        return SoundFormat::Other;
    switch (static_cast<uint16_t>(stream.format[0] | (stream.format[1] << 8))) {
    case 0x0031: return SoundFormat::Gsm;
    case 0x0001: return SoundFormat::Pcm;
    case 0x0006: return SoundFormat::ALaw;
    case 0x0007: return SoundFormat::MuLaw;
    case 0x0055: return SoundFormat::Mp3;
    default: return SoundFormat::Other;
    }
}

// Media time of the key frame at or before time in the record, from its index: a cut there
// keeps every picture after it decodable. 0 when the index says nothing.
GstClockTime KeyFrameAtOrBefore(const std::string& path, const common::AviFileInfo& info, GstClockTime time,
                                GstClockTime frameDuration)
{
    if (!info.hasIndex || info.moviEnd == 0 || frameDuration == GST_CLOCK_TIME_NONE || frameDuration == 0)
        return 0;
    size_t videoNumber = 0;
    for (size_t i = 0; i < info.streams.size(); ++i)
        if (&info.streams[i] == info.VideoStream())
            videoNumber = i;
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(info.moviEnd + (info.moviEnd & 1)));
    uint8_t header[8] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)
        || common::MakeFourcc(static_cast<char>(header[0]), static_cast<char>(header[1]), static_cast<char>(header[2]),
                              static_cast<char>(header[3]))
            != common::fourcc::kIdx1)
        return 0;
    const uint32_t size = header[4] | (header[5] << 8) | (header[6] << 16) | (static_cast<uint32_t>(header[7]) << 24);
    const char tens = static_cast<char>('0' + videoNumber / 10 % 10);
    const char ones = static_cast<char>('0' + videoNumber % 10);
    GstClockTime found = 0;
    uint64_t frame = 0;
    uint8_t entry[16];
    for (uint32_t read = 0; read + 16 <= size && file.read(reinterpret_cast<char*>(entry), sizeof entry); read += 16) {
        if (entry[0] != tens || entry[1] != ones || entry[2] != 'd')
            continue;
        const GstClockTime at = frame * frameDuration;
        if (at > time)
            break;
        if ((entry[4] & 0x10) != 0) // the index's key-frame flag
            found = at;
        ++frame;
    }
    return found;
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

ExportCut CutOfSpan(int32_t firstStart, int32_t lastStart, int32_t lastEnd, int32_t from, int32_t to)
{
    ExportCut cut;
    if (from > firstStart)
        cut.firstFrom100ns = static_cast<int64_t>(from - firstStart) * 10'000'000;
    if (to < lastEnd && to > lastStart)
        cut.lastTo100ns = static_cast<int64_t>(to - lastStart) * 10'000'000;
    return cut;
}

ExportResult ExportRecordToMp4(const std::string& record, const std::string& output, const ExportProgress& progress)
{
    return ExportRecordsToMp4({ record }, output, progress);
}

ExportResult ExportRecordsToMp4(const std::vector<std::string>& records, const std::string& output,
                                const ExportProgress& progress, const ExportCut& cut)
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
        // Sound only when every record has it: a stretch without would stall the others.
        withAudio = withAudio && info.AudioStream() != nullptr;
    }
    // One parser and one muxer take every record: their formats must agree.
    const VideoFormat video = VideoFormatOf(*infos.front().VideoStream());
    if (video == VideoFormat::Other) {
        result.error = records.front() + ": its video (" + common::FourccText(infos.front().VideoStream()->header.handler)
            + ") cannot be carried into MP4";
        return result;
    }
    const SoundFormat sound = withAudio ? SoundFormatOf(*infos.front().AudioStream()) : SoundFormat::Other;
    if (withAudio && sound == SoundFormat::Other) {
        result.error = records.front() + ": its sound format cannot be exported";
        return result;
    }
    for (size_t i = 1; i < records.size(); ++i)
        if (VideoFormatOf(*infos[i].VideoStream()) != video || (withAudio && SoundFormatOf(*infos[i].AudioStream()) != sound)) {
            result.error = records[i] + " was recorded in another format than " + records.front()
                + "; export them one by one";
            return result;
        }

    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    plugins::registerBundledPlugins();

    const std::string partial = output + ".part";
    ElementPtr pipeline(gst_pipeline_new("export"));
    GstElement* bin = pipeline.get();
    std::string missing;
    // H.263 goes only into the 3GPP brand of MP4, which carries AAC (and AMR) only; plain MP4
    // takes H.264 with MP3 as it is.
    const bool h263 = video == VideoFormat::H263;
    GstElement* parse = Make(bin, h263 ? "h263parse" : "h264parse", missing);
    GstElement* videoQueue = Make(bin, "queue", missing);
    GstElement* mux = Make(bin, h263 ? "3gppmux" : "mp4mux", missing);
    GstElement* sink = Make(bin, "filesink", missing);
    GstElement* audioEntry = nullptr;
    GstElement* audioQueue = nullptr;
    if (withAudio) {
        std::vector<GstElement*> chain;
        const bool keepMp3 = sound == SoundFormat::Mp3 && !h263;
        if (sound == SoundFormat::Mp3)
            chain.push_back(Make(bin, "mpegaudioparse", missing));
        if (!keepMp3) {
            const char* decoder = sound == SoundFormat::Gsm ? "gsmdec"
                : sound == SoundFormat::ALaw                ? "alawdec"
                : sound == SoundFormat::MuLaw               ? "mulawdec"
                : sound == SoundFormat::Mp3                 ? "mpg123audiodec"
                                                            : nullptr;
            if (decoder != nullptr)
                chain.push_back(Make(bin, decoder, missing));
            chain.push_back(Make(bin, "audioconvert", missing));
            chain.push_back(Make(bin, "audioresample", missing));
            chain.push_back(Make(bin, "voaacenc", missing));
        }
        audioQueue = Make(bin, "queue", missing);
        chain.push_back(audioQueue);
        chain.push_back(mux);
        audioEntry = chain.front();
        for (size_t i = 0; missing.empty() && i + 1 < chain.size(); ++i)
            if (!gst_element_link(chain[i], chain[i + 1]))
                missing = keepMp3 ? "MP3 into the MP4 muxer" : "AAC into the MP4 muxer";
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
    // A recorder may interleave its sound loosely (long sound chunks): the muxer then waits for
    // one stream while the other fills its queue, which with the default second of room stops
    // the demultiplexer for good. Room by bytes only.
    for (GstElement* queue : { videoQueue, audioQueue })
        if (queue != nullptr)
            g_object_set(queue, "max-size-buffers", 0u, "max-size-time", guint64 { 0 }, "max-size-bytes", 256u << 20, nullptr);

    double totalSeconds = 0;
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
        record->restateVideo = h263;
        const GstClockTime length = static_cast<GstClockTime>(infos[i].DurationSeconds() * GST_SECOND);
        GstClockTime end = length;
        if (i + 1 == records.size() && cut.lastTo100ns >= 0) {
            record->keepTo = static_cast<GstClockTime>(cut.lastTo100ns) * 100;
            end = std::min(end, record->keepTo);
        }
        if (i == 0 && cut.firstFrom100ns > 0) {
            const auto asked = static_cast<GstClockTime>(cut.firstFrom100ns) * 100;
            record->keepFrom = KeyFrameAtOrBefore(records[i], infos[i], asked, record->video.frameDuration);
            result.keyFrameLead100ns = static_cast<int64_t>((asked - record->keepFrom) / 100);
        }
        totalSeconds += static_cast<double>(end - std::min(end, record->keepFrom)) / GST_SECOND;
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
    for (const auto& record : links)
        result.videoFrames += record->videoFrames;
    if (progress)
        progress(100);
    result.ok = true;
    return result;
}

} // namespace vantry::player
