#include "player/record_media.h"

#include "common/avi_format.h"
#include "common/h264_quality.h"
#include "platform/byte_order.h"
#include "player/record_quantiser.h"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

namespace vantry::player {

namespace {

// Without a readable picture header: the station's default quality (80) on VX01's scale.
constexpr double kDefaultVxQuantiser = 4.2;

// The demultiplexer names the record's video by its four-character code when it does not
// know it (VX01, HEVC), and then neither a muxer nor a parser takes it: VX01 pictures are plain
// H.263, which our decoder reads as VX01, and a network camera's HEVC is an H.265 byte stream.
// The caps are restated so, with the rate of the record's own headers when the demultiplexer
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
    GstCaps* restated = gst_caps_from_string(state->restatedAs);
    GstStructure* out = gst_caps_get_structure(restated, 0);
    for (const char* field : { "width", "height", "framerate", "pixel-aspect-ratio" }) {
        if (const GValue* value = gst_structure_get_value(in, field))
            gst_structure_set_value(out, field, value);
    }
    if (!gst_structure_has_field(out, "framerate") && state->framesPerSecondNumerator > 0)
        gst_structure_set(out, "framerate", GST_TYPE_FRACTION, state->framesPerSecondNumerator, state->framesPerSecondDenominator,
                          nullptr);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(restated);
    gst_caps_unref(restated);
    gst_event_unref(event);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn StampDuration(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* state = static_cast<VideoProbeState*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr)
        return GST_PAD_PROBE_OK;
    // The encoder fed pictures of a variable rate times its output in nanosecond ticks, one
    // tick a picture: a duration under a millisecond is no picture's.
    const bool missing = !GST_BUFFER_DURATION_IS_VALID(buffer) || GST_BUFFER_DURATION(buffer) < GST_MSECOND;
    if (missing && state->frameDuration != kNoTime) {
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_DURATION(buffer) = state->frameDuration;
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

const char* SoundDecoderFactory(common::AviSoundCodec sound)
{
    switch (sound) {
    case common::AviSoundCodec::Gsm:
        return "gsmdec";
    case common::AviSoundCodec::ALaw:
        return "alawdec";
    case common::AviSoundCodec::MuLaw:
        return "mulawdec";
    default:
        return nullptr;
    }
}

VideoProbeState RecordVideoRate(const common::AviFileInfo& info)
{
    VideoProbeState state;
    const common::AviStreamInfo* video = info.videoStream();
    if (video != nullptr && video->header.rate > 0 && video->header.scale > 0) {
        state.framesPerSecondNumerator = static_cast<int>(video->header.rate);
        state.framesPerSecondDenominator = static_cast<int>(video->header.scale);
        state.frameDuration = gst_util_uint64_scale(GST_SECOND, video->header.scale, video->header.rate);
    } else if (info.mainHeader.microSecPerFrame > 0) {
        state.frameDuration = static_cast<uint64_t>(info.mainHeader.microSecPerFrame) * GST_USECOND;
    }
    return state;
}

void AddVideoRestateProbe(GstPad* pad, VideoProbeState* state)
{
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, RestateVideo, state, nullptr);
}

void AddDurationStampProbe(GstPad* pad, VideoProbeState* state)
{
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, StampDuration, state, nullptr);
}

uint64_t KeyFrameAtOrBefore(const std::string& path, const common::AviFileInfo& info, uint64_t time, uint64_t frameDuration)
{
    if (!info.hasIndex || info.moviEnd == 0 || frameDuration == kNoTime || frameDuration == 0)
        return 0;
    size_t videoNumber = 0;
    for (size_t i = 0; i < info.streams.size(); ++i)
        if (&info.streams[i] == info.videoStream())
            videoNumber = i;
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(info.moviEnd + (info.moviEnd & 1)));
    uint8_t header[8] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)
        || common::MakeFourcc(static_cast<char>(header[0]), static_cast<char>(header[1]), static_cast<char>(header[2]),
                              static_cast<char>(header[3]))
            != common::fourcc::kIdx1)
        return 0;
    const uint32_t size = platform::getLe32(header + 4);
    const char tens = static_cast<char>('0' + videoNumber / 10 % 10);
    const char ones = static_cast<char>('0' + videoNumber % 10);
    uint64_t found = 0;
    uint64_t frame = 0;
    uint8_t entry[16];
    for (uint32_t read = 0; read + 16 <= size && file.read(reinterpret_cast<char*>(entry), sizeof entry); read += 16) {
        if (entry[0] != tens || entry[1] != ones || entry[2] != 'd')
            continue;
        const uint64_t at = frame * frameDuration;
        if (at > time)
            break;
        if ((entry[4] & 0x10) != 0) // the index's key-frame flag
            found = at;
        ++frame;
    }
    return found;
}

void ConfigureH264Encoder(GstElement* encoder, const std::string& record, const common::AviFileInfo& info,
                          const EncoderEffort& effort)
{
    const int quantiser = RecordPictureQuantiser(record, info);
    const int qp = common::H264QuantizerForVxQuantiser(quantiser > 0 ? quantiser : kDefaultVxQuantiser);
    const common::AviStreamHeader& header = info.videoStream()->header;
    const int framesPerSecond = header.rate > 0 && header.scale > 0
        ? static_cast<int>(std::lround(static_cast<double>(header.rate) / header.scale))
        : (info.mainHeader.microSecPerFrame > 0 ? static_cast<int>(1'000'000 / info.mainHeader.microSecPerFrame) : 25);
    const auto width = static_cast<int>(info.mainHeader.width);
    const auto height = static_cast<int>(info.mainHeader.height);
    // At most half the processors by default, so that a station recording on the same machine
    // keeps its share.
    const unsigned threads = effort.threads > 0 ? effort.threads : std::max(1u, std::thread::hardware_concurrency() / 2);
    gst_util_set_object_arg(G_OBJECT(encoder), "pass", "qual");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", effort.preset);
    g_object_set(encoder, "quantizer", static_cast<guint>(qp), "bframes", 0u, "key-int-max",
                 static_cast<guint>(std::max(1, framesPerSecond) * kKeyFrameSeconds), "threads", threads, "bitrate",
                 static_cast<guint>(common::H264CeilingKbps(width, height, framesPerSecond)), nullptr);
}

} // namespace vantry::player
