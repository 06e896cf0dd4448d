#include "station/core/recording/record_codecs.h"

#include "common/h264_quality.h"

#include "capture/gst_ref.h"

#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <strings.h>

namespace vantry::station {

namespace {

constexpr const char* kVxFactory = "vxenc";
constexpr int kDefaultQuality = 80;

struct AudioEntry {
    const char* factory; // nullptr: built in
    const char* builtInName;
    common::RecordAudioCodec codec;
};

constexpr std::array<AudioEntry, 5> kAudioEntries { {
    { nullptr, common::kDefaultAudioCodec, common::RecordAudioCodec::Gsm610 },
    { nullptr, kPcmCompressor, common::RecordAudioCodec::Pcm },
    { "alawenc", nullptr, common::RecordAudioCodec::ALaw },
    { "mulawenc", nullptr, common::RecordAudioCodec::MuLaw },
    { "lamemp3enc", nullptr, common::RecordAudioCodec::Mp3 },
} };

bool sameName(const std::string& a, const char* b)
{
    return b && ::strcasecmp(a.c_str(), b) == 0;
}

std::string longNameOf(GstElementFactory* factory)
{
    const char* name = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME);
    return name ? name : gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
}

// An encoder whose source pads can give H.264 in byte-stream form (h264parse turns the
// packetised form into it, so any H.264 output will do).
bool producesH264(GstElementFactory* factory)
{
    const GstCapsRef h264(gst_caps_from_string("video/x-h264"));
    for (const GList* item = gst_element_factory_get_static_pad_templates(factory); item; item = item->next) {
        auto* templ = static_cast<GstStaticPadTemplate*>(item->data);
        if (templ->direction != GST_PAD_SRC)
            continue;
        const GstCapsRef caps(gst_static_caps_get(&templ->static_caps));
        if (caps && gst_caps_can_intersect(caps.get(), h264.get()))
            return true;
    }
    return false;
}

// Sets an enumeration by its nick when the element has that property and that value.
void setIfPresent(GstElement* element, const char* property, const char* nick)
{
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
    if (!spec || !G_IS_PARAM_SPEC_ENUM(spec))
        return;
    GEnumClass* values = G_PARAM_SPEC_ENUM(spec)->enum_class;
    if (g_enum_get_value_by_nick(values, nick))
        gst_util_set_object_arg(G_OBJECT(element), property, nick);
}

// Sets an integer-like property to value, clamped to the property's own range.
bool setNumberIfPresent(GstElement* element, const char* property, int64_t value)
{
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
    if (!spec || !(spec->flags & G_PARAM_WRITABLE))
        return false;
    const GType type = G_PARAM_SPEC_VALUE_TYPE(spec);
    if (type == G_TYPE_INT) {
        auto* s = G_PARAM_SPEC_INT(spec);
        g_object_set(element, property, static_cast<gint>(std::clamp<int64_t>(value, s->minimum, s->maximum)), nullptr);
    } else if (type == G_TYPE_UINT) {
        auto* s = G_PARAM_SPEC_UINT(spec);
        g_object_set(element, property, static_cast<guint>(std::clamp<int64_t>(value, s->minimum, s->maximum)), nullptr);
    } else if (type == G_TYPE_INT64) {
        auto* s = G_PARAM_SPEC_INT64(spec);
        g_object_set(element, property, static_cast<gint64>(std::clamp<int64_t>(value, s->minimum, s->maximum)), nullptr);
    } else if (type == G_TYPE_UINT64) {
        auto* s = G_PARAM_SPEC_UINT64(spec);
        g_object_set(element, property,
                     static_cast<guint64>(std::clamp<int64_t>(value, static_cast<int64_t>(s->minimum),
                                                              static_cast<int64_t>(std::min<guint64>(s->maximum, INT64_MAX)))),
                     nullptr);
    } else {
        return false;
    }
    return true;
}

// Chosen by measurement beside another recorder, four 640x480 cameras of 30 pictures a second
// on two cores (bench/station_recording/h264_vs_peer.sh): "ultrafast" with one thread per
// encoder cost the least processor time per recorded picture (veryfast 1.6x, superfast 1.5x,
// ultrafast 1.2-1.3x the other recorder's, ultrafast on one thread 1.15x), still at fewer
// bytes than the other's at the same PSNR. Cameras encode side by side, so one thread each
// keeps the cores busy without the slices' overhead; larger pictures keep x264's own thread
// count, so that one camera's encoding never depends on a single core. Benchmarks may weigh
// others without a rebuild (VANTRY_TEST_X264_PRESET, VANTRY_TEST_X264_THREADS).
constexpr const char* kX264Preset = "ultrafast";
constexpr int kX264SingleThreadPixels = 640 * 480;

const char* x264Preset()
{
    const char* preset = std::getenv("VANTRY_TEST_X264_PRESET");
    return preset && *preset ? preset : kX264Preset;
}

guint x264Threads(int width, int height)
{
    const char* threads = std::getenv("VANTRY_TEST_X264_THREADS");
    if (threads && *threads)
        return static_cast<guint>(std::strtoul(threads, nullptr, 10));
    return static_cast<int64_t>(width) * height <= kX264SingleThreadPixels ? 1u : 0u; // 0: x264's own choice
}

void configureH264(GstElement* encoder, const std::string& factory, int quality, int framesPerSecond, int width, int height)
{
    const int qp = h264QuantizerForQuality(quality);
    const int keyInterval = std::max(1, framesPerSecond) * kH264KeyFrameSeconds;
    if (factory == "x264enc") {
        // Constant quality; the zero-latency tuning gives one coded picture per picture in,
        // so that a file change never carries pictures of the old file into the new one.
        gst_util_set_object_arg(G_OBJECT(encoder), "pass", "qual");
        g_object_set(encoder, "quantizer", static_cast<guint>(qp), "bframes", 0u, "key-int-max", static_cast<guint>(keyInterval),
                     "byte-stream", TRUE, nullptr);
        gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", x264Preset());
        gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
        g_object_set(encoder, "threads", x264Threads(width, height), nullptr);
        // In constant-quality mode the element takes its bit rate as a ceiling. Its default
        // (2 Mbit/s) holds a noisy night picture well below the quality asked for; no ceiling
        // at all makes it declare a level that common decoders refuse. 1.5 bits per pixel
        // leaves the quality alone and keeps the level what the picture size needs.
        setNumberIfPresent(encoder, "bitrate", h264CeilingKbps(width, height, framesPerSecond));
        return;
    }
    if (factory == "openh264enc") {
        gst_util_set_object_arg(G_OBJECT(encoder), "rate-control", "off");
        g_object_set(encoder, "qp-min", static_cast<guint>(qp), "qp-max", static_cast<guint>(qp), "gop-size",
                     static_cast<guint>(keyInterval), nullptr);
        return;
    }
    // Any other H.264 encoder (hardware ones among them): the usual names of the controls.
    for (const char* p : { "bframes", "b-frames", "max-bframes", "num-bframes" })
        setNumberIfPresent(encoder, p, 0);
    for (const char* p : { "key-int-max", "gop-size", "keyframe-period", "iframeinterval", "idr-interval" })
        setNumberIfPresent(encoder, p, keyInterval);
    // An encoder without a quantizer control keeps its own rate control.
    setIfPresent(encoder, "rate-control", "cqp");
    for (const char* p : { "qp", "quantizer", "init-qp", "qpi", "qpp", "qp-i", "qp-p", "const-quantizer" })
        setNumberIfPresent(encoder, p, qp);
}

int snapMp3Rate(int rate)
{
    static constexpr std::array<int, 9> kRates { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 };
    int best = 22050;
    for (int r : kRates)
        if (std::abs(r - rate) < std::abs(best - rate))
            best = r;
    return best;
}

} // namespace

uint32_t VideoCompressor::compression() const
{
    switch (coding) {
    case VideoCoding::H264:
        return common::fourcc::kH264;
    case VideoCoding::Hevc:
        return common::fourcc::kHevc;
    case VideoCoding::Vx01:
        break;
    }
    return common::fourcc::kVx01;
}

std::vector<VideoCompressor> recordableVideoCompressors()
{
    std::vector<VideoCompressor> list;
    if (!gst_is_initialized())
        return list;
    const GstFeatureList factories(gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_VIDEO_ENCODER, GST_RANK_NONE));
    for (GList* item = factories.get(); item; item = item->next) {
        auto* factory = GST_ELEMENT_FACTORY(item->data);
        const std::string name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
        VideoCompressor entry { name, longNameOf(factory), VideoCoding::Vx01 };
        if (name == kVxFactory)
            entry.longName = common::kDefaultVideoCodec;
        else if (producesH264(factory))
            entry.coding = VideoCoding::H264;
        else
            continue;
        if (std::none_of(list.begin(), list.end(), [&](const VideoCompressor& v) { return v.longName == entry.longName; }))
            list.push_back(std::move(entry));
    }
    std::sort(list.begin(), list.end(), [](const VideoCompressor& a, const VideoCompressor& b) {
        const bool aDefault = a.factory == kVxFactory, bDefault = b.factory == kVxFactory;
        if (aDefault != bDefault)
            return aDefault;
        return ::strcasecmp(a.longName.c_str(), b.longName.c_str()) < 0;
    });
    return list;
}

std::vector<AudioCompressor> recordableAudioCompressors()
{
    std::vector<AudioCompressor> list;
    for (const AudioEntry& entry : kAudioEntries) {
        if (!entry.factory) {
            list.push_back({ {}, entry.builtInName, entry.codec });
            continue;
        }
        if (!gst_is_initialized())
            continue;
        const GstObjectRef<GstElementFactory> factory(gst_element_factory_find(entry.factory));
        if (factory)
            list.push_back({ entry.factory, longNameOf(factory.get()), entry.codec });
    }
    // The default first, then by name.
    std::sort(list.begin() + 1, list.end(), [](const AudioCompressor& a, const AudioCompressor& b) {
        return ::strcasecmp(a.longName.c_str(), b.longName.c_str()) < 0;
    });
    return list;
}

std::optional<VideoCompressor> findVideoCompressor(const std::string& name)
{
    const std::string wanted = name.empty() ? std::string(common::kDefaultVideoCodec) : name;
    for (VideoCompressor& entry : recordableVideoCompressors())
        if (sameName(wanted, entry.longName.c_str()) || sameName(wanted, entry.factory.c_str()))
            return std::move(entry);
    return std::nullopt;
}

std::optional<AudioCompressor> findAudioCompressor(const std::string& name)
{
    const std::string wanted = name.empty() ? std::string(common::kDefaultAudioCodec) : name;
    for (AudioCompressor& entry : recordableAudioCompressors())
        if (sameName(wanted, entry.longName.c_str()) || (!entry.factory.empty() && sameName(wanted, entry.factory.c_str())))
            return std::move(entry);
    return std::nullopt;
}

int h264CeilingKbps(int width, int height, int framesPerSecond)
{
    return common::H264CeilingKbps(width, height, framesPerSecond);
}

int h264QuantizerForQuality(int quality)
{
    if (quality <= 0)
        quality = kDefaultQuality;
    quality = std::clamp(quality, 1, 100);
    // Follow VX01's own scale (quantiser 13 - 11 x quality), so that a camera switched to H.264
    // keeps about the picture it had.
    return common::H264QuantizerForVxQuantiser(13.0 - 11.0 * quality / 100.0);
}

void configureVideoEncoder(GstElement* encoder, const VideoCompressor& compressor, int quality, int framesPerSecond, int width,
                           int height)
{
    if (!encoder)
        return;
    if (compressor.coding == VideoCoding::Vx01) {
        g_object_set(encoder, "quality", std::clamp(quality, 0, 100) / 100.0, nullptr);
        return;
    }
    configureH264(encoder, compressor.factory, quality, framesPerSecond, width, height);
}

common::RecordAudioFormat recordAudioFormat(const AudioCompressor& compressor, int channels, int sampleRate)
{
    common::RecordAudioFormat format;
    format.codec = compressor.codec;
    if (compressor.codec == common::RecordAudioCodec::Gsm610)
        return format; // 8000 Hz mono, always
    format.channels = std::clamp(channels, 1, 2);
    format.sampleRate = std::clamp(sampleRate > 0 ? sampleRate : 8000, 8000, 48000);
    if (compressor.codec == common::RecordAudioCodec::Mp3) {
        format.sampleRate = snapMp3Rate(format.sampleRate);
        // Speech and room sound: 32 kbit/s per channel at low rates, 48 at 16 kHz and above.
        format.bitrateKbps = (format.sampleRate >= 16000 ? 48 : 32) * format.channels;
    }
    return format;
}

} // namespace vantry::station
