// What a camera-hour of recording costs in disk and processor, and what picture it keeps:
// VX01 (motion search modes 0 and 1) against H.264 as the recorder sets it up, on three clips
// of 640x480 at 15 pictures per second: the demo camera, a mostly static scene with a small
// moving object (a yard with a person walking through), and a noisy night scene.
//
// For each clip and compressor: bytes per camera-hour, the luma PSNR of the decoded pictures
// against the captured ones, and the processor time per camera (encoding time of the whole
// process, streaming threads included, over the clip's own duration). H.264 is shown at the
// default quality (nVQuality 80) and at the highest quantizer whose PSNR reaches VX01 mode 0's
// ("matched"), with the nVQuality that gives it.
//
// A timed tool run, not a unit test: run it at nice 19 on an otherwise quiet machine.
// Usage: storage_bench [seconds per clip, default 20]
#include "plugins/plugin_loader.h"
#include "station/core/recording/record_codecs.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using vantry::station::VideoCoding;
using vantry::station::VideoCompressor;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFps = 15;
constexpr size_t kLumaBytes = static_cast<size_t>(kWidth) * kHeight;
constexpr size_t kFrameBytes = kLumaBytes * 3 / 2;
constexpr int kDefaultQuality = 80;
constexpr int kVxQuality = 80;

using Frame = std::vector<uint8_t>;

std::string rawCaps()
{
    return "video/x-raw,format=I420,width=" + std::to_string(kWidth) + ",height=" + std::to_string(kHeight)
        + ",framerate=" + std::to_string(kFps) + "/1";
}

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs "appsrc ! <middle> ! appsink" over the buffers given, returns what came out.
// prepare sees the pipeline before it plays (to set up an element named in middle).
std::vector<Frame> runPipeline(const std::string& inputCaps, const std::string& middle, const std::vector<Frame>& input,
                               const std::function<void(GstElement*)>& prepare = {}, int fps = kFps)
{
    std::vector<Frame> output;
    const std::string launch =
        "appsrc name=in format=time caps=\"" + inputCaps + "\" ! " + middle + " ! appsink name=out sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
    if (!pipeline || error) {
        std::fprintf(stderr, "storage_bench: %s: %s\n", launch.c_str(), error ? error->message : "no pipeline");
        if (error)
            g_error_free(error);
        return output;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    g_object_set(src, "block", TRUE, "max-bytes", static_cast<guint64>(kFrameBytes * 8), nullptr);
    if (prepare)
        prepare(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    struct Feed {
        GstElement* src;
        const std::vector<Frame>* frames;
        int fps;
    } feed { src, &input, fps };
    GThread* feeder = g_thread_new(
        "feed",
        [](gpointer data) -> gpointer {
            auto* args = static_cast<Feed*>(data);
            GstClockTime pts = 0;
            for (const Frame& f : *args->frames) {
                GstBuffer* buffer = gst_buffer_new_memdup(f.data(), f.size());
                GST_BUFFER_PTS(buffer) = pts;
                GST_BUFFER_DURATION(buffer) = GST_SECOND / args->fps;
                pts += GST_SECOND / args->fps;
                if (gst_app_src_push_buffer(GST_APP_SRC(args->src), buffer) != GST_FLOW_OK)
                    break;
            }
            gst_app_src_end_of_stream(GST_APP_SRC(args->src));
            return nullptr;
        },
        &feed);
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            output.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    g_thread_join(feeder);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return output;
}

// ---------------------------------------------------------------------------------------
// Clips

std::vector<Frame> demoClip(int frames)
{
    // The demo camera's own source (a ball on a dark ground with a clock), without live pacing.
    const std::string launch = "videotestsrc num-buffers=" + std::to_string(frames)
        + " pattern=ball motion=wavy foreground-color=4294967295 ! clockoverlay time-format=\"Camera 1  "
          "%Y-%m-%d %H:%M:%S\" ! videoconvert ! "
        + rawCaps() + " ! appsink name=out sync=false";
    std::vector<Frame> out;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
    if (!pipeline)
        return out;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            out.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return out;
}

bool haveElement(const char* factory)
{
    GstElementFactory* found = gst_element_factory_find(factory);
    if (found)
        gst_object_unref(found);
    return found != nullptr;
}

uint8_t clampByte(double v)
{
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// A scene from a fixed camera: a background (with the texture of walls, ground and foliage),
// sensor noise of the given strength on every picture, and a person-sized object walking
// across. Deterministic: the same seed gives the same clip.
std::vector<Frame> sceneClip(int frames, double brightness, double noiseSigma, double objectContrast, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> texture(-1.0, 1.0);
    // Background luma and chroma.
    std::vector<double> luma(kLumaBytes);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            double v = brightness * (0.6 + 0.4 * y / kHeight); // ground lit from the front
            if (y < kHeight / 3)
                v = brightness * 1.2; // sky or wall
            if (x > 420 && x < 560 && y > 120 && y < 300)
                v = brightness * 0.5; // a doorway
            if (y > kHeight / 3 && y < kHeight / 3 + 6)
                v = brightness * 1.5;                 // a kerb
            v += brightness * 0.15 * texture(random); // texture
            luma[static_cast<size_t>(y) * kWidth + x] = v;
        }
    const int chromaWidth = kWidth / 2, chromaHeight = kHeight / 2;
    std::vector<double> cb(static_cast<size_t>(chromaWidth) * chromaHeight), cr(cb.size());
    for (int y = 0; y < chromaHeight; ++y)
        for (int x = 0; x < chromaWidth; ++x) {
            cb[static_cast<size_t>(y) * chromaWidth + x] = 128 + (y < chromaHeight / 3 ? 14 : -6) + 2 * texture(random);
            cr[static_cast<size_t>(y) * chromaWidth + x] = 128 + (y < chromaHeight / 3 ? -4 : 8) + 2 * texture(random);
        }
    std::vector<Frame> out;
    out.reserve(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        Frame f(kFrameBytes);
        // The walker: 24 x 64 pixels, across the ground at 3 pixels per picture, and back.
        const int span = kWidth + 24;
        const int step = (i * 3) % (2 * span);
        const int ox = (step < span ? step : 2 * span - step) - 24;
        const int oy = 280 + static_cast<int>(4 * std::sin(i * 0.5));
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                double v = luma[static_cast<size_t>(y) * kWidth + x];
                if (x >= ox && x < ox + 24 && y >= oy && y < oy + 64)
                    v += objectContrast * (y < oy + 14 ? 1.2 : 1.0);
                f[static_cast<size_t>(y) * kWidth + x] = clampByte(v + noiseSigma * noise(random));
            }
        uint8_t* u = f.data() + kLumaBytes;
        uint8_t* vPlane = u + kLumaBytes / 4;
        for (size_t k = 0; k < cb.size(); ++k) {
            u[k] = clampByte(cb[k] + noiseSigma * 0.4 * noise(random));
            vPlane[k] = clampByte(cr[k] + noiseSigma * 0.4 * noise(random));
        }
        out.push_back(std::move(f));
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Compressors

struct Result {
    uint64_t bytes = 0;
    double psnr = 0;
    double cpuShare = 0; // of one core, per camera in real time
    size_t pictures = 0;
};

double lumaPsnr(const std::vector<Frame>& original, const std::vector<Frame>& decoded)
{
    const size_t n = std::min(original.size(), decoded.size());
    if (n == 0)
        return 0;
    double squared = 0;
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < kLumaBytes && k < decoded[i].size(); ++k) {
            const double d = static_cast<double>(original[i][k]) - decoded[i][k];
            squared += d * d;
        }
    const double mse = squared / (static_cast<double>(n) * kLumaBytes);
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::string encoderChain(const VideoCompressor& compressor, int quality, int motionSearch)
{
    if (compressor.coding == VideoCoding::Vx01)
        return "vxenc quality=" + std::to_string(quality / 100.0) + " motion-search=" + std::to_string(motionSearch);
    return "videoconvert ! video/x-raw,format={I420,NV12} ! " + compressor.factory
        + " name=enc ! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au";
}

// quantizer >= 0 overrides the H.264 quantizer the recorder's mapping gives (to find the
// matched point when it lies beyond what nVQuality reaches).
std::optional<Result> measure(const VideoCompressor& compressor, const std::vector<Frame>& clip, int quality,
                              int motionSearch = 0, int quantizer = -1)
{
    Result result;
    std::vector<Frame> coded;
    const double clipSeconds = static_cast<double>(clip.size()) / kFps;
    const std::string inputCaps = rawCaps();
    // H.264 as the recorder sets it up: the recorder's own code configures the encoder.
    const auto configure = [&](GstElement* pipeline) {
        if (GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc")) {
            vantry::station::configureVideoEncoder(encoder, compressor, quality, kFps, kWidth, kHeight);
            if (quantizer >= 0 && compressor.factory == "x264enc")
                g_object_set(encoder, "quantizer", static_cast<guint>(quantizer), nullptr);
            else if (quantizer >= 0 && compressor.factory == "openh264enc")
                g_object_set(encoder, "qp-min", static_cast<guint>(quantizer), "qp-max", static_cast<guint>(quantizer), nullptr);
            gst_object_unref(encoder);
        }
    };
    const double before = cpuSeconds();
    coded = runPipeline(inputCaps, encoderChain(compressor, quality, motionSearch), clip, configure);
    result.cpuShare = (cpuSeconds() - before) / clipSeconds;
    if (coded.empty())
        return std::nullopt;
    for (const Frame& f : coded)
        result.bytes += f.size();
    result.pictures = coded.size();
    const std::string decoder = compressor.coding == VideoCoding::Vx01
        ? "vxdec"
        : "h264parse ! " + std::string(haveElement("avdec_h264") ? "avdec_h264" : "openh264dec");
    const std::string codedCaps = compressor.coding == VideoCoding::Vx01 ? "video/x-vx01,width=" + std::to_string(kWidth)
            + ",height=" + std::to_string(kHeight) + ",framerate=" + std::to_string(kFps) + "/1"
                                                                         : "video/x-h264,stream-format=byte-stream,alignment=au";
    const std::vector<Frame> decoded = runPipeline(codedCaps, decoder + " ! videoconvert ! " + rawCaps(), coded);
    result.psnr = lumaPsnr(clip, decoded);
    if (decoded.size() != clip.size())
        std::fprintf(stderr, "storage_bench: %s decoded %zu of %zu pictures\n", compressor.longName.c_str(), decoded.size(),
                     clip.size());
    return result;
}

void printRow(const char* clip, const std::string& coder, const Result& r, uint64_t referenceBytes)
{
    const double seconds = static_cast<double>(r.pictures) / kFps;
    const double perHour = seconds > 0 ? r.bytes / seconds * 3600.0 : 0;
    std::printf("| %-22s | %-34s | %9.1f | %7.2f | %5.1f %% | %7.0f %% |\n", clip, coder.c_str(), perHour / 1e6, r.psnr,
                r.cpuShare * 100.0, referenceBytes ? 100.0 * r.bytes / referenceBytes : 0.0);
    std::fflush(stdout);
}

// --encode WIDTHxHEIGHT FPS QP IN OUT: raw I420 pictures in, H.264 out as the recorder sets
// x264 up (its preset and threads, VANTRY_TEST_X264_* included), at that quantizer. Prints
// the pictures and the processor seconds the encoding took. For comparisons on pictures that
// another program recorded (bench/station_recording/h264_vs_peer.sh).
int encodeFile(int argc, char** argv)
{
    int width = 0, height = 0;
    if (argc != 7 || std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
        std::fprintf(stderr, "usage: storage_bench --encode WIDTHxHEIGHT FPS QP IN.i420 OUT.h264\n");
        return 2;
    }
    const int fps = std::max(1, std::atoi(argv[3]));
    const int qp = std::atoi(argv[4]);
    const auto h264 = vantry::station::findVideoCompressor("x264enc");
    if (!h264) {
        std::fprintf(stderr, "storage_bench: x264enc is not installed\n");
        return 1;
    }
    const size_t frameBytes = static_cast<size_t>(width) * height * 3 / 2;
    std::vector<Frame> input;
    if (FILE* in = std::fopen(argv[5], "rb")) {
        Frame frame(frameBytes);
        while (std::fread(frame.data(), 1, frameBytes, in) == frameBytes)
            input.push_back(frame);
        std::fclose(in);
    }
    if (input.empty()) {
        std::fprintf(stderr, "storage_bench: no pictures in %s\n", argv[5]);
        return 1;
    }
    const std::string caps = "video/x-raw,format=I420,width=" + std::to_string(width) + ",height=" + std::to_string(height)
        + ",framerate=" + std::to_string(fps) + "/1";
    const auto configure = [&](GstElement* pipeline) {
        if (GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc")) {
            vantry::station::configureVideoEncoder(encoder, *h264, kDefaultQuality, fps, width, height);
            g_object_set(encoder, "quantizer", static_cast<guint>(qp), nullptr);
            gst_object_unref(encoder);
        }
    };
    const double before = cpuSeconds();
    const std::vector<Frame> coded = runPipeline(caps, encoderChain(*h264, kDefaultQuality, 0), input, configure, fps);
    const double cpu = cpuSeconds() - before;
    FILE* out = std::fopen(argv[6], "wb");
    if (!out) {
        std::fprintf(stderr, "storage_bench: cannot write %s\n", argv[6]);
        return 1;
    }
    for (const Frame& f : coded)
        std::fwrite(f.data(), 1, f.size(), out);
    std::fclose(out);
    std::printf("pictures %zu cpu %.3f\n", coded.size(), cpu);
    return coded.size() == input.size() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    vantry::plugins::registerPluginDir(VANTRY_PLUGIN_DIR);
    if (argc > 1 && std::string(argv[1]) == "--encode")
        return encodeFile(argc, argv);
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const int frames = seconds * kFps;

    const auto vx = vantry::station::findVideoCompressor("vxenc");
    if (!vx) {
        std::fprintf(stderr, "storage_bench: vxenc is not found (plug-in folder %s)\n", VANTRY_PLUGIN_DIR);
        return 1;
    }
    std::optional<VideoCompressor> h264 = vantry::station::findVideoCompressor("x264enc");
    if (!h264)
        for (const VideoCompressor& c : vantry::station::recordableVideoCompressors())
            if (c.coding == VideoCoding::H264 && !h264)
                h264 = c;

    struct Clip {
        const char* name;
        std::function<std::vector<Frame>()> make;
    } clips[] = {
        { "demo camera", [&] { return demoClip(frames); } },
        { "static yard, walker", [&] { return sceneClip(frames, 110, 1.5, 45, 1); } },
        { "night, sensor noise", [&] { return sceneClip(frames, 28, 6.0, 18, 2); } },
    };
    std::printf("%d x %d at %d pictures per second, %d s per clip; VX01 at nVQuality %d.\n", kWidth, kHeight, kFps, seconds,
                kVxQuality);
    std::printf("| %-22s | %-34s | %9s | %7s | %7s | %9s |\n", "clip", "compressor", "MB/cam-h", "PSNR dB", "CPU", "vs VX01-0");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(24, '-').c_str(), std::string(36, '-').c_str(), std::string(11, '-').c_str(),
                std::string(9, '-').c_str(), std::string(9, '-').c_str(), std::string(11, '-').c_str());
    for (const Clip& clip : clips) {
        const std::vector<Frame> pictures = clip.make();
        if (pictures.empty()) {
            std::fprintf(stderr, "storage_bench: no pictures for %s\n", clip.name);
            continue;
        }
        const auto mode0 = measure(*vx, pictures, kVxQuality, 0);
        const auto mode1 = measure(*vx, pictures, kVxQuality, 1);
        if (!mode0 || !mode1)
            return 1;
        printRow(clip.name, "VX01 mode 0", *mode0, mode0->bytes);
        printRow(clip.name, "VX01 mode 1", *mode1, mode0->bytes);
        if (!h264)
            continue;
        if (const auto at80 = measure(*h264, pictures, kDefaultQuality))
            printRow(clip.name,
                     h264->factory + " nVQuality 80 (QP "
                         + std::to_string(vantry::station::h264QuantizerForQuality(kDefaultQuality)) + ")",
                     *at80, mode0->bytes);
        // The highest quantizer (fewest bytes) that keeps VX01 mode 0's picture; it may lie
        // beyond what nVQuality reaches.
        for (int qp = 40; qp >= 10; qp -= 2) {
            const auto r = measure(*h264, pictures, kDefaultQuality, 0, qp);
            if (r && (r->psnr >= mode0->psnr || qp <= 10)) {
                int quality = 0;
                for (int q = 1; q <= 100 && !quality; ++q)
                    if (vantry::station::h264QuantizerForQuality(q) <= qp)
                        quality = q;
                const std::string setting =
                    qp >= vantry::station::h264QuantizerForQuality(100) ? "nVQ " + std::to_string(quality) : "beyond nVQ 100";
                printRow(clip.name, h264->factory + " matched, QP " + std::to_string(qp) + " (" + setting + ")", *r,
                         mode0->bytes);
                break;
            }
        }
    }
    return 0;
}
