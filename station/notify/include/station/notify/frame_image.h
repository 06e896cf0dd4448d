#pragma once

#include "common/jpeg_encoder.h"
#include "common/picture.h"
#include "station/core/capture/video_format.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantry::station::notify {

// A frame of the frame store as a picture: top row first, blue-green-red, made by the codec's
// colour converter (BT.601 studio range for the YUV layouts). Empty for an unknown layout, a
// size the layout cannot have, or a frame shorter than its format.
std::optional<common::Picture> frameToPicture(const FrameFormat& format, const uint8_t* data, size_t size,
                                              std::time_t captureTime = 0);

// The same into a picture the caller keeps (its buffer reused when the size stays); false and
// the picture left empty when the frame is no picture.
bool frameToPicture(const FrameFormat& format, const uint8_t* data, size_t size, common::Picture& picture);

// What a thread keeps from one JPEG to the next so that a live stream allocates nothing once
// its sizes have settled.
struct FrameJpegScratch {
    common::Picture picture;
    common::Picture scaled;
    common::I420Buffer planes;
};

// A frame as a JPEG of width x height (0 x 0, or the frame's own size: unscaled). 4:2:0 frames
// go to the encoder as their planes, without a detour through RGB; other layouts become a
// picture first. False with the reason when the frame is no picture.
bool frameToJpeg(const FrameFormat& format, std::span<const uint8_t> frame, int width, int height, int quality,
                 common::JpegEncoder& encoder, std::vector<uint8_t>& jpeg, FrameJpegScratch& scratch,
                 std::string* errorText = nullptr);

} // namespace vantry::station::notify
