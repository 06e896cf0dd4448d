// What MJPEG would cost at the camera's own picture size, which the station cannot serve (its
// pictures are at most 720 wide): the clip's pictures decoded and coded again by the station's
// own JPEG encoder at its quality, for a like-for-like byte comparison with H.264.
#pragma once

#include "fake_camera.h"

#include <vector>

namespace vantry::bench {

// The mean size in bytes of the first `pictures` of the clip as the station's JPEGs, or 0 when
// they could not be decoded.
double meanJpegBytes(const std::vector<test::CodedUnit>& clip, int pictures);

} // namespace vantry::bench
