#pragma once
// The 40-byte bitmap information header: how uncompressed and compressed pictures are
// described in capture formats, record files, the stream protocol and BMP files. It carries no
// defaults of its own beyond an empty picture; each use makes the header it needs.
#include <cstddef>
#include <cstdint>

namespace vantry::codec {

struct BitmapInfoHeader {
    static constexpr size_t kSize = 40;
    uint32_t size = kSize;
    int32_t width = 0;
    int32_t height = 0; // RGB: positive = bottom-up rows, negative = top-down
    uint16_t planes = 1;
    uint16_t bitCount = 0;
    uint32_t compression = 0; // 0 = uncompressed RGB, 3 = bit fields, else a four-character code
    uint32_t sizeImage = 0;
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    uint32_t clrUsed = 0;
    uint32_t clrImportant = 0;
};
static_assert(sizeof(BitmapInfoHeader) == BitmapInfoHeader::kSize);

} // namespace vantry::codec
