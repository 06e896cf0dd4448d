#include "common/h264_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vantry::common {

int H264QuantizerForVxQuantiser(double vxQuantiser)
{
    // VX01 quantises with step 2 x quantiser; H.264's step doubles every 6 QP (step 1 at QP 4),
    // and its better prediction shows the same picture about 3 QP higher.
    const double quantiser = std::clamp(vxQuantiser, 1.0, 31.0);
    return static_cast<int>(std::lround(7.0 + 6.0 * std::log2(2.0 * quantiser)));
}

int H264CeilingKbps(int width, int height, int framesPerSecond)
{
    constexpr int64_t kFloorKbps = 2048, kTopKbps = 50000; // level 4.1 of the High profile
    const int64_t pixelsPerSecond =
        static_cast<int64_t>(std::clamp(width, 16, 8192)) * std::clamp(height, 16, 8192) * std::clamp(framesPerSecond, 1, 60);
    return static_cast<int>(std::clamp<int64_t>(pixelsPerSecond * 3 / 2 / 1000, kFloorKbps, kTopKbps));
}

} // namespace vantry::common
