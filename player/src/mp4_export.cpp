#include "player/mp4_export.h"

#include "common/avi_format.h"
#include "common/avi_reader.h"
#include "common/h264_quality.h"
#include "player/record_quantiser.h"
#include "plugins/plugin_loader.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace vantry::player {

namespace {

struct GstUnref {
    void operator()(GstElement* element) const { gst_object_unref(element); }
};
using ElementPtr = std::unique_ptr<GstElement, GstUnref>;

enum class VideoFormat { H263, H264, Other };
enum class SoundFormat { Gsm, Pcm, ALaw, MuLaw, Mp3, Other };

// How an export encodes video anew: x264 at constant quality, no B-frames (every picture's
// time is its decoding time, so that the MP4 needs no reordering table that old players
// trip over), a key frame every two seconds so that a browser seeks quickly.
constexpr const char* kEncoderPreset = "faster";
constexpr int kKeyFrameSeconds = 2;
// Without a readable picture header: the station's default quality (80) on VX01's scale.
constexpr double kDefaultVxQuantiser = 4.2;

struct VideoProbeState {
    // From the record's own headers: the demultiplexer gives no rate for a code it does not know.
    GstClockTime frameDuration = GST_CLOCK_TIME_NONE;
    int framesPerSecondNumerator = 0;
    int framesPerSecondDenominator = 1;
    const char* restatedAs = nullptr; // the caps name the video is restated under, or null
};

// The demultiplexer names the record's video by its four-character code, which neither a
// muxer nor a parser knows; its pictures are plain H.263, which our decoder reads as VX01. The
// caps are restated so, with the rate of the record's own headers when the demultiplexer
// gives none.
GstPadProbeReturn RestateVideo(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* state = static_cast<VideoProbeState*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* in = gst_caps_get_structure(caps, 0);
    GstCaps* restated = gst_caps_new_empty_simple(state->restatedAs);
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

// One record's demultiplexer: where its video and sound go (its decoder, concat inputs, or the
// output branches themselves for a single record) and what its headers say about the rate.
struct RecordLinks {
    GstPad* videoTarget = nullptr; // owned
    GstPad* audioTarget = nullptr; // owned, null when sound is left out
    VideoProbeState video;
    // What of the record is written, as media times; the rest is dropped and what is kept
    // moves to start at 0, so that the next record follows on at once. Video that is decoded
    // must begin on a key frame, so it is read from there and trimmed to the asked start once
    // decoded (trimFrom, after the move).
    GstClockTime videoKeepFrom = 0;
    GstClockTime audioKeepFrom = 0;
    GstClockTime keepTo = GST_CLOCK_TIME_NONE;
    GstClockTime trimFrom = 0;
    bool countDecoded = false; // the pictures written are counted after the decoder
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
    if (buffer == nullptr)
        return GST_PAD_PROBE_OK;
    // The encoder fed pictures of a variable rate times its output in nanosecond ticks, one
    // tick a picture: a duration under a millisecond is no picture's.
    const bool missing = !GST_BUFFER_DURATION_IS_VALID(buffer) || GST_BUFFER_DURATION(buffer) < GST_MSECOND;
    if (missing && state->frameDuration != GST_CLOCK_TIME_NONE) {
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_DURATION(buffer) = state->frameDuration;
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    return GST_PAD_PROBE_OK;
}

// Moves a buffer's times back by offset.
GstBuffer* MovedBack(GstBuffer* buffer, GstClockTime offset)
{
    buffer = gst_buffer_make_writable(buffer);
    if (GST_BUFFER_PTS_IS_VALID(buffer))
        GST_BUFFER_PTS(buffer) -= std::min(GST_BUFFER_PTS(buffer), offset);
    if (GST_BUFFER_DTS_IS_VALID(buffer))
        GST_BUFFER_DTS(buffer) -= std::min(GST_BUFFER_DTS(buffer), offset);
    return buffer;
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
    const GstClockTime keepFrom = Video ? links->videoKeepFrom : links->audioKeepFrom;
    const GstClockTime time = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(time)) {
        if (time < keepFrom || (GST_CLOCK_TIME_IS_VALID(links->keepTo) && time >= links->keepTo))
            return GST_PAD_PROBE_DROP;
        if (keepFrom > 0)
            GST_PAD_PROBE_INFO_DATA(info) = MovedBack(buffer, keepFrom);
    }
    if (Video && !links->countDecoded)
        ++links->videoFrames;
    return GST_PAD_PROBE_OK;
}

// After a record's decoder: the pictures decoded only to reach the asked start are dropped, and
// the first one kept starts the record at 0.
GstPadProbeReturn TrimDecoded(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* links = static_cast<RecordLinks*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr)
        return GST_PAD_PROBE_OK;
    if (links->trimFrom > 0 && GST_BUFFER_PTS_IS_VALID(buffer)) {
        // A picture that begins before the asked start but is still showing at it is kept, so
        // that the export has a picture from its first moment on.
        const GstClockTime start = GST_BUFFER_PTS(buffer);
        const GstClockTime duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
        if (start + std::max<GstClockTime>(duration, 1) <= links->trimFrom)
            return GST_PAD_PROBE_DROP;
        GST_PAD_PROBE_INFO_DATA(info) = MovedBack(buffer, links->trimFrom);
    }
    ++links->videoFrames;
    return GST_PAD_PROBE_OK;
}

// The pictures of a span go into one H.264 stream of one size and rate, since a change of caps
// would make the encoder start a new stream that the MP4 muxer refuses. A later record of
// another size is scaled to the first one's (the capsfilter takes the first size). Records of
// different rates (a station's records nearly always differ a little) are announced as of a
// variable rate from the start; the pictures keep their own times either way.
struct OutputFormat {
    GstElement* capsfilter = nullptr;
    bool variableRate = false;
    bool fixed = false;
    gint framesPerSecondNumerator = 0;
    gint framesPerSecondDenominator = 1;
};

GstPadProbeReturn KeepOutputFormat(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* format = static_cast<OutputFormat*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* in = gst_caps_get_structure(caps, 0);
    if (!format->fixed) {
        gint width = 0, height = 0;
        if (!gst_structure_get_int(in, "width", &width) || !gst_structure_get_int(in, "height", &height))
            return GST_PAD_PROBE_OK;
        if (format->variableRate) {
            format->framesPerSecondNumerator = 0;
            format->framesPerSecondDenominator = 1;
        } else if (!gst_structure_get_fraction(in, "framerate", &format->framesPerSecondNumerator,
                                               &format->framesPerSecondDenominator)) {
            format->framesPerSecondNumerator = -1; // none to keep
        }
        GstCaps* wanted = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width,
                                              "height", G_TYPE_INT, height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                                              nullptr);
        g_object_set(format->capsfilter, "caps", wanted, nullptr);
        gst_caps_unref(wanted);
        format->fixed = true;
    }
    if (format->framesPerSecondNumerator < 0)
        return GST_PAD_PROBE_OK;
    GstCaps* restated = gst_caps_copy(caps);
    gst_caps_set_simple(restated, "framerate", GST_TYPE_FRACTION, format->framesPerSecondNumerator,
                        format->framesPerSecondDenominator, nullptr);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(restated);
    gst_caps_unref(restated);
    gst_event_unref(event);
    return GST_PAD_PROBE_OK;
}

void OnPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    auto* links = static_cast<RecordLinks*>(data);
    gchar* name = gst_pad_get_name(pad);
    GstPad* target = nullptr;
    if (g_str_has_prefix(name, "video_") && !links->videoLinked) {
        if (links->video.restatedAs != nullptr)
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
    // The video pad's caps only take their new name in the probe, so the caps check at link
    // time would refuse it.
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

// The records to export, read and checked: each one finished and of the first one's formats.
struct SourceSet {
    std::vector<common::AviFileInfo> infos;
    VideoFormat video = VideoFormat::Other;
    SoundFormat sound = SoundFormat::Other;
    bool withAudio = true;
};

bool ReadSources(const std::vector<std::string>& records, SourceSet& set, std::string& error)
{
    if (records.empty()) {
        error = "no record to export";
        return false;
    }
    set.infos.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        common::AviFileInfo& info = set.infos[i];
        if (common::ReadAviFile(records[i], info) != 0 || info.VideoStream() == nullptr) {
            error = records[i] + " is not a readable record file";
            return false;
        }
        if (info.state != common::AviState::Finished) {
            // Its headers do not yet tell its length: exported now it would end anywhere.
            error = records[i] + " is still being written; export it once it is finished";
            return false;
        }
        // Sound only when every record has it: a stretch without would stall the others.
        set.withAudio = set.withAudio && info.AudioStream() != nullptr;
    }
    // One decoder or parser and one muxer take every record: their formats must agree.
    set.video = VideoFormatOf(*set.infos.front().VideoStream());
    if (set.video == VideoFormat::Other) {
        error = records.front() + ": its video (" + common::FourccText(set.infos.front().VideoStream()->header.handler)
            + ") cannot be carried into MP4";
        return false;
    }
    set.sound = set.withAudio ? SoundFormatOf(*set.infos.front().AudioStream()) : SoundFormat::Other;
    if (set.withAudio && set.sound == SoundFormat::Other) {
        error = records.front() + ": its sound format cannot be exported";
        return false;
    }
    for (size_t i = 1; i < records.size(); ++i)
        if (VideoFormatOf(*set.infos[i].VideoStream()) != set.video
            || (set.withAudio && SoundFormatOf(*set.infos[i].AudioStream()) != set.sound)) {
            error = records[i] + " was recorded in another format than " + records.front() + "; export them one by one";
            return false;
        }
    return true;
}

// The H.264 encoder for VX01 pictures: the quality the record was made with, a bit-rate
// ceiling that keeps the declared level to what the size needs, and at most half the
// processors, so that a station recording on the same machine keeps its share.
void ConfigureEncoder(GstElement* encoder, const std::string& firstRecord, const common::AviFileInfo& info)
{
    const int quantiser = RecordPictureQuantiser(firstRecord, info);
    const int qp = common::H264QuantizerForVxQuantiser(quantiser > 0 ? quantiser : kDefaultVxQuantiser);
    const common::AviStreamHeader& header = info.VideoStream()->header;
    const int framesPerSecond = header.rate > 0 && header.scale > 0
        ? static_cast<int>(std::lround(static_cast<double>(header.rate) / header.scale))
        : (info.mainHeader.microSecPerFrame > 0 ? static_cast<int>(1'000'000 / info.mainHeader.microSecPerFrame) : 25);
    const auto width = static_cast<int>(info.mainHeader.width);
    const auto height = static_cast<int>(info.mainHeader.height);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    gst_util_set_object_arg(G_OBJECT(encoder), "pass", "qual");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", kEncoderPreset);
    g_object_set(encoder, "quantizer", static_cast<guint>(qp), "bframes", 0u, "key-int-max",
                 static_cast<guint>(std::max(1, framesPerSecond) * kKeyFrameSeconds), "threads", threads, "bitrate",
                 static_cast<guint>(common::H264CeilingKbps(width, height, framesPerSecond)), nullptr);
}

// The parts of the export pipeline every record feeds.
struct Output {
    GstElement* videoEntry = nullptr; // where the (decoded or parsed) video of the records goes
    GstElement* parse = nullptr;      // the H.264 parser in front of the muxer
    GstElement* mux = nullptr;
    GstElement* audioEntry = nullptr; // null without sound
    GstElement* videoConcat = nullptr;
    GstElement* audioConcat = nullptr;
    OutputFormat format;
};

// Builds the output side: [concat ->] (decoded pictures -> one clock -> size -> H.264 encoder |
// H.264 as it is) -> parser -> muxer -> file, and the sound branch. missing names the first
// element that is not installed.
bool BuildOutput(GstElement* bin, const SourceSet& set, size_t recordCount, const std::string& partial,
                 const std::string& firstRecord, Output& out, std::string& missing)
{
    const bool encode = set.video == VideoFormat::H263;
    for (const common::AviFileInfo& info : set.infos) {
        const common::AviStreamHeader& first = set.infos.front().VideoStream()->header;
        const common::AviStreamHeader& header = info.VideoStream()->header;
        if (static_cast<uint64_t>(header.rate) * first.scale != static_cast<uint64_t>(first.rate) * header.scale)
            out.format.variableRate = true;
    }
    GstElement* convert = nullptr;
    GstElement* scale = nullptr;
    GstElement* encoder = nullptr;
    GstElement* oneSegment = nullptr;
    if (encode) {
        oneSegment = Make(bin, "identity", missing);
        convert = Make(bin, "videoconvert", missing);
        scale = Make(bin, "videoscale", missing);
        out.format.capsfilter = Make(bin, "capsfilter", missing);
        encoder = Make(bin, "x264enc", missing);
    }
    out.parse = Make(bin, "h264parse", missing);
    GstElement* videoQueue = Make(bin, "queue", missing);
    out.mux = Make(bin, "mp4mux", missing);
    GstElement* sink = Make(bin, "filesink", missing);
    GstElement* audioQueue = nullptr;
    if (set.withAudio) {
        // MP4 players take MP3 as it is; every other sound of a record becomes AAC.
        const bool keepMp3 = set.sound == SoundFormat::Mp3;
        std::vector<GstElement*> chain;
        if (keepMp3) {
            chain.push_back(Make(bin, "mpegaudioparse", missing));
        } else {
            const char* decoder = set.sound == SoundFormat::Gsm ? "gsmdec"
                : set.sound == SoundFormat::ALaw                ? "alawdec"
                : set.sound == SoundFormat::MuLaw               ? "mulawdec"
                                                                : nullptr;
            if (decoder != nullptr)
                chain.push_back(Make(bin, decoder, missing));
            chain.push_back(Make(bin, "audioconvert", missing));
            chain.push_back(Make(bin, "audioresample", missing));
            chain.push_back(Make(bin, "voaacenc", missing));
        }
        audioQueue = Make(bin, "queue", missing);
        chain.push_back(audioQueue);
        chain.push_back(out.mux);
        out.audioEntry = chain.front();
        for (size_t i = 0; missing.empty() && i + 1 < chain.size(); ++i)
            if (!gst_element_link(chain[i], chain[i + 1]))
                missing = keepMp3 ? "MP3 into the MP4 muxer" : "AAC into the MP4 muxer";
    }
    // Several records are joined one after the other by concat, which keeps the time running on.
    if (recordCount > 1) {
        out.videoConcat = Make(bin, "concat", missing);
        if (set.withAudio)
            out.audioConcat = Make(bin, "concat", missing);
    }
    if (!missing.empty())
        return false;
    if (encode) {
        ConfigureEncoder(encoder, firstRecord, set.infos.front());
        // Each record's pictures are timed from its own start (concat only moves the segments
        // on). The encoder takes the pictures' times as they come, so they are made one
        // running clock before it.
        g_object_set(oneSegment, "single-segment", TRUE, nullptr);
        if (!gst_element_link_many(oneSegment, convert, scale, out.format.capsfilter, encoder, out.parse, nullptr))
            return false;
        GstPad* entry = gst_element_get_static_pad(convert, "sink");
        gst_pad_add_probe(entry, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, KeepOutputFormat, &out.format, nullptr);
        gst_object_unref(entry);
        out.videoEntry = oneSegment;
    } else {
        out.videoEntry = out.parse;
    }
    if (!gst_element_link_many(out.parse, videoQueue, out.mux, sink, nullptr)
        || (out.videoConcat != nullptr && !gst_element_link(out.videoConcat, out.videoEntry))
        || (out.audioConcat != nullptr && !gst_element_link(out.audioConcat, out.audioEntry)))
        return false;
    if (encode) {
        // The track's clock from the first record's rate would round the pictures of a later
        // record of a higher rate onto each other: the usual video clock of 90 kHz holds any.
        GstPad* queued = gst_element_get_static_pad(videoQueue, "src");
        if (GstPad* track = gst_pad_get_peer(queued)) {
            g_object_set(track, "trak-timescale", 90000u, nullptr);
            gst_object_unref(track);
        }
        gst_object_unref(queued);
    }
    g_object_set(sink, "location", partial.c_str(), nullptr);
    // A recorder may interleave its sound loosely (long sound chunks): the muxer then waits for
    // one stream while the other fills its queue, which with the default second of room stops
    // the demultiplexer for good. Room by bytes only.
    for (GstElement* queue : { videoQueue, audioQueue })
        if (queue != nullptr)
            g_object_set(queue, "max-size-buffers", 0u, "max-size-time", guint64 { 0 }, "max-size-bytes", 256u << 20, nullptr);
    return true;
}

// Runs the pipeline to its end, reporting progress against totalSeconds of output. Fills
// error (or cancelled) when it did not end well.
void RunPipeline(GstElement* bin, GstElement* mux, double totalSeconds, const ExportProgress& progress,
                 const std::vector<std::unique_ptr<RecordLinks>>& links, std::string& error, bool& cancelled)
{
    GstBus* bus = gst_element_get_bus(bin);
    bool finished = false;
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
                error = linkFailed ? "export failed: a stream of the record cannot be linked"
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
            GError* failure = nullptr;
            gst_message_parse_error(message, &failure, nullptr);
            error = std::string("export failed: ") + (failure != nullptr ? failure->message : "unknown error");
            g_clear_error(&failure);
        }
        gst_message_unref(message);
        finished = true;
    }
    gst_object_unref(bus);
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
    SourceSet set;
    if (!ReadSources(records, set, result.error))
        return result;

    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    plugins::registerBundledPlugins();

    const bool encode = set.video == VideoFormat::H263;
    result.reencoded = encode;
    const std::string partial = output + ".part";
    ElementPtr pipeline(gst_pipeline_new("export"));
    GstElement* bin = pipeline.get();
    std::string missing;
    Output out;
    if (!BuildOutput(bin, set, records.size(), partial, records.front(), out, missing)) {
        result.error = missing.empty() ? "cannot build the export pipeline"
                                       : "the GStreamer element " + missing + " is missing (see scripts/setup-deps)";
        return result;
    }

    double totalSeconds = 0;
    std::vector<std::unique_ptr<RecordLinks>> links;
    for (size_t i = 0; i < records.size(); ++i) {
        const common::AviFileInfo& info = set.infos[i];
        GstElement* source = Make(bin, "filesrc", missing);
        GstElement* demux = Make(bin, "avidemux", missing);
        GstElement* decoder = encode ? Make(bin, "vxdec", missing) : nullptr;
        if (!missing.empty()) {
            result.error = "the GStreamer element " + missing + " is missing (see scripts/setup-deps)";
            return result;
        }
        if (!gst_element_link(source, demux)) {
            result.error = "cannot build the export pipeline";
            return result;
        }
        g_object_set(source, "location", records[i].c_str(), nullptr);
        auto record = std::make_unique<RecordLinks>();
        SetRate(record->video, info);
        record->video.restatedAs = encode ? "video/x-vx01" : nullptr;
        record->countDecoded = encode;
        const GstClockTime length = static_cast<GstClockTime>(info.DurationSeconds() * GST_SECOND);
        GstClockTime end = length;
        if (i + 1 == records.size() && cut.lastTo100ns >= 0) {
            record->keepTo = static_cast<GstClockTime>(cut.lastTo100ns) * 100;
            end = std::min(end, record->keepTo);
        }
        GstClockTime from = 0;
        if (i == 0 && cut.firstFrom100ns > 0) {
            const auto asked = static_cast<GstClockTime>(cut.firstFrom100ns) * 100;
            const GstClockTime keyFrame = KeyFrameAtOrBefore(records[i], info, asked, record->video.frameDuration);
            record->videoKeepFrom = keyFrame;
            if (encode) {
                // Decoded from the key frame, written from the asked picture on.
                record->audioKeepFrom = asked;
                record->trimFrom = asked - keyFrame;
                from = asked;
            } else {
                record->audioKeepFrom = keyFrame;
                result.keyFrameLead100ns = static_cast<int64_t>((asked - keyFrame) / 100);
                from = keyFrame;
            }
        }
        totalSeconds += static_cast<double>(end - std::min(end, from)) / GST_SECOND;
        // Requested in record order: concat plays its inputs in that order.
        GstPad* videoOut = out.videoConcat != nullptr ? gst_element_request_pad_simple(out.videoConcat, "sink_%u")
                                                      : gst_element_get_static_pad(out.videoEntry, "sink");
        if (encode) {
            record->videoTarget = gst_element_get_static_pad(decoder, "sink");
            GstPad* decoded = gst_element_get_static_pad(decoder, "src");
            gst_pad_add_probe(decoded, GST_PAD_PROBE_TYPE_BUFFER, TrimDecoded, record.get(), nullptr);
            const bool linked = gst_pad_link(decoded, videoOut) == GST_PAD_LINK_OK;
            gst_object_unref(decoded);
            gst_object_unref(videoOut);
            if (!linked) {
                result.error = "cannot build the export pipeline";
                return result;
            }
        } else {
            record->videoTarget = videoOut;
        }
        if (set.withAudio)
            record->audioTarget = out.audioConcat != nullptr ? gst_element_request_pad_simple(out.audioConcat, "sink_%u")
                                                             : gst_element_get_static_pad(out.audioEntry, "sink");
        g_signal_connect(demux, "pad-added", G_CALLBACK(OnPadAdded), record.get());
        links.push_back(std::move(record));
    }
    // After the parser too, which leaves durations out when it knows no rate; without them the
    // muxer's edit list cuts the last picture. The muxer times every other picture by the next
    // one's start: the last record's rate is the one that counts.
    GstPad* parsed = gst_element_get_static_pad(out.parse, "src");
    gst_pad_add_probe(parsed, GST_PAD_PROBE_TYPE_BUFFER, StampDuration, &links.back()->video, nullptr);
    gst_object_unref(parsed);

    if (gst_element_set_state(bin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(bin, GST_STATE_NULL);
        std::filesystem::remove(partial);
        result.error = "cannot start the export pipeline";
        return result;
    }
    bool cancelled = false;
    RunPipeline(bin, out.mux, totalSeconds, progress, links, result.error, cancelled);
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
