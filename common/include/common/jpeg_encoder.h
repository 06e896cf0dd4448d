// One baseline JPEG encoder for every picture the system sends or stores: fed the planes of a
// 4:2:0 frame as they are (no detour through RGB), or packed pixels.
#pragma once

#include "common/picture.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vantry::common {

// Byte order of packed pixels, top row first.
enum class PackedLayout {
    Bgr24, // the Picture's own order
    Rgb24,
    Bgrx32, // 32-bit pixels as Qt's RGB32 images keep them in memory on little-endian machines
};

// Packed pixels: rows `stride` bytes apart inside `pixels`.
struct PackedView {
    int width = 0;
    int height = 0;
    std::span<const uint8_t> pixels;
    size_t stride = 0;
    PackedLayout layout = PackedLayout::Bgr24;
};

// Encodes pictures one after another. It keeps the encoder's tables and its working rows from
// one picture to the next, so a live stream costs no allocation per picture once the sizes have
// settled; the caller keeps its output vector for the same reason (the JPEG is written into it,
// reusing its capacity). One encoder per thread.
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Quality is clamped to 1..100. On failure (a size out of range, a stride shorter than a
    // row, a plane or buffer shorter than its rows) returns false with the reason and leaves
    // `jpeg` empty.
    bool encode(const I420View& frame, int quality, std::vector<uint8_t>& jpeg, std::string* errorText = nullptr);
    bool encode(const PackedView& pixels, int quality, std::vector<uint8_t>& jpeg, std::string* errorText = nullptr);
    bool encode(const Picture& picture, int quality, std::vector<uint8_t>& jpeg, std::string* errorText = nullptr);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vantry::common
