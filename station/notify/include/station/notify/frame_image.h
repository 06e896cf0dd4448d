#pragma once

#include "common/picture.h"
#include "station/core/video_format.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantry::station::notify {

// A frame of the frame store as a picture: top row first, blue-green-red, made by the codec's
// colour converter (BT.601 studio range for the YUV layouts). Empty for an unknown layout, a
// size the layout cannot have, or a frame shorter than its format.
std::optional<common::Picture> frameToPicture(const FrameFormat& format, const uint8_t* data, size_t size,
                                              std::time_t captureTime = 0);

// The same into a picture the caller keeps (its buffer reused when the size stays); false and
// the picture left empty when the frame is no picture.
bool frameToPicture(const FrameFormat& format, const uint8_t* data, size_t size, common::Picture& picture);

} // namespace vantry::station::notify
