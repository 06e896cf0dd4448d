// CPU time of one motion-detection frame (conversion to luminance, masking, comparison) at
// 640x480, the largest picture a camera usually gives the detector, per input layout.
#include "station/core/motion/motion_detector.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using namespace vantry::station;

// Each byte is the low eight bits of one draw from a Mersenne Twister seeded with the given value,
// so a seed always gives the same bytes and runs can be compared.
std::vector<uint8_t> noise(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

void detectionFrame(benchmark::State& state, PixelFormat subtype, bool withMask)
{
    const FrameFormat format = makeFrameFormat(subtype, 640, 480);
    MotionDetector detector;
    detector.setFrameFormat(format);
    if (withMask) {
        // The mask starts at 255 everywhere and its top-left 320x240 quarter is set to 0, so the
        // masked run has both values to handle.
        GreyBitmap mask(640, 480, 255);
        for (int row = 0; row < 240; ++row)
            for (int x = 0; x < 320; ++x)
                mask.at(x, row) = 0;
        detector.setMask(mask);
    }
    detector.startSlot(DetectionSlot::Live);
    // Two pictures of independent noise, taken in turn by i & 1, so each frame differs from the
    // one before almost everywhere and the comparison always has work.
    const std::vector<uint8_t> frames[2] = { noise(format.imageSize, 1), noise(format.imageSize, 2) };
    size_t i = 0;
    for (auto _ : state) {
        const auto& frame = frames[i++ & 1];
        benchmark::DoNotOptimize(detector.processFrame(DetectionSlot::Live, frame.data(), frame.size()));
    }
    // One item per processed frame, so the reported rate is frames per second.
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(detectionFrame, YUY2, PixelFormat::Yuy2, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(detectionFrame, I420, PixelFormat::I420, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(detectionFrame, RGB24, PixelFormat::Rgb24, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(detectionFrame, I420_masked, PixelFormat::I420, true)->Unit(benchmark::kMicrosecond);

} // namespace
