// The processor share of motion analysis for a full station: four cameras, each analysed five
// times a second at the station's default capture size (352x288 I420) and at 640x480, with
// the plain comparison alone and with every filter and the tamper watch on. A person walks
// through a yard with sensor noise, so every stage has work. The counter one_core_percent is
// the share of one processor core the four cameras take together.
#include "station/core/motion/motion_monitor.h"

#include "scene_clips.h"

#include <benchmark/benchmark.h>

#include <array>
#include <ctime>
#include <memory>
#include <vector>

namespace {

using namespace vantry::station;

class BenchClock final : public Clock {
public:
    int64_t nowSeconds() const override { return now; }
    int64_t now = 1'700'000'000;
};

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Pictures of the walking figure at a size: the clip's pictures scaled by nearest neighbour.
std::vector<std::vector<uint8_t>> clipFrames(int width, int height, int count)
{
    const test::Clip clip = test::largeFigureClip();
    const FrameFormat format = makeFrameFormat(PixelFormat::I420, width, height);
    std::vector<std::vector<uint8_t>> frames;
    for (int n = 0; n < count; ++n) {
        const auto source = test::clipFrame(clip, n);
        std::vector<uint8_t> frame(format.imageSize, 128);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                frame[static_cast<size_t>(y * width + x)] = source[static_cast<size_t>(
                    (y * test::kClipHeight / height) * test::kClipWidth + x * test::kClipWidth / width)];
        frames.push_back(std::move(frame));
    }
    return frames;
}

void fourCameras(benchmark::State& state, int width, int height, bool everything)
{
    constexpr int kCameras = 4;
    constexpr int kAnalysedPerSecond = 5;
    const auto frames = clipFrames(width, height, 60);
    BenchClock clock;
    std::array<std::unique_ptr<FrameStore>, kCameras> stores;
    std::array<std::unique_ptr<MotionMonitor>, kCameras> monitors;
    for (int camera = 0; camera < kCameras; ++camera) {
        stores[camera] = std::make_unique<FrameStore>(clock);
        stores[camera]->setFormat(makeFrameFormat(PixelFormat::I420, width, height));
        monitors[camera] = std::make_unique<MotionMonitor>(camera, *stores[camera], nullptr);
        monitors[camera]->loadSettings(MotionSettings {});
        MotionOptions options = monitors[camera]->options();
        if (everything) {
            options.ignoreLightChange = true;
            options.minObjectPercent = 1;
            options.minEventFrames = 2;
            options.tamper = true;
        }
        monitors[camera]->setOptions(options);
        monitors[camera]->startDetection();
    }
    double cpu = 0.0;
    size_t n = 0;
    for (auto _ : state) {
        // Capture delivers the pictures; that is the capture thread's work, not the analysis'.
        state.PauseTiming();
        for (int camera = 0; camera < kCameras; ++camera) {
            const auto& frame = frames[(n + static_cast<size_t>(camera) * 7) % frames.size()];
            stores[camera]->deliver(frame.data(), frame.size());
        }
        if (++n % kAnalysedPerSecond == 0)
            ++clock.now;
        state.ResumeTiming();
        const double before = threadCpuSeconds();
        for (auto& monitor : monitors)
            benchmark::DoNotOptimize(monitor->tick());
        cpu += threadCpuSeconds() - before;
    }
    // One iteration is one analysis of every camera; five of them make a second.
    state.counters["one_core_percent"] = cpu / static_cast<double>(state.iterations()) * kAnalysedPerSecond * 100.0;
    state.counters["us_per_camera_picture"] = cpu / static_cast<double>(state.iterations()) / kCameras * 1e6;
}

BENCHMARK_CAPTURE(fourCameras, 352x288_comparison_only, 352, 288, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fourCameras, 352x288_filters_and_tamper, 352, 288, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fourCameras, 640x480_comparison_only, 640, 480, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fourCameras, 640x480_filters_and_tamper, 640, 480, true)->Unit(benchmark::kMicrosecond);

} // namespace
