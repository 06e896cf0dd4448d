/*
 * Holds an 8-bit grey picture as rows spaced stride() bytes apart. It converts to and from a byte
 * image made of a bitmap info header, a 256-entry grey palette and the raw rows. The constructor
 * fixes the size and rejects out-of-range sides, and rescaled checks isNull for that case.
 * fromFileBytes validates the header before building through that constructor and copying pixels_
 * directly.
 */
#include "station/core/motion/grey_bitmap.h"

#include "platform/byte_order.h"
#include "station/core/capture/video_format.h"

#include <algorithm>
#include <cstring>

namespace vantry::station {

namespace {

bool fail(std::string* error, const char* reason)
{
    // The reason is stored only when the caller passed somewhere to put it.
    if (error)
        *error = reason;
    return false;
}

} // namespace

GreyBitmap::GreyBitmap(int width, int height, uint8_t fillValue)
{
    // Bad sides return before any size or pixels are set, so the result is empty.
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide)
        return;
    width_ = width;
    height_ = height;
    pixels_.assign(stride() * static_cast<size_t>(height), fillValue);
}

void GreyBitmap::setResolution(int32_t xPelsPerMeter, int32_t yPelsPerMeter)
{
    xPelsPerMeter_ = xPelsPerMeter;
    yPelsPerMeter_ = yPelsPerMeter;
}

void GreyBitmap::fill(uint8_t value)
{
    std::fill(pixels_.begin(), pixels_.end(), value);
}

bool GreyBitmap::allPixelsEqual(uint8_t value) const
{
    const size_t rowStride = stride();
    for (int row = 0; row < height_; ++row) {
        const uint8_t* p = pixels_.data() + static_cast<size_t>(row) * rowStride;
        // Only the first width_ bytes of each row are compared; any bytes up to the stride are
        // ignored.
        for (int x = 0; x < width_; ++x)
            if (p[x] != value)
                return false;
    }
    return true;
}

GreyBitmap GreyBitmap::rescaled(int newWidth, int newHeight) const
{
    GreyBitmap out(newWidth, newHeight, 0);
    if (out.isNull() || isNull())
        return out;
    out.setResolution(xPelsPerMeter_, yPelsPerMeter_);
    // Steps are 8.8 fixed point for nearest-neighbour sampling. Going from 640 to 320 gives 512,
    // so output x 10 reads source 20. Going from 100 to 300 gives 85, so x 299 reads 299*85>>8 =
    // 99.
    const uint32_t stepX = static_cast<uint32_t>(width_) * 256u / static_cast<uint32_t>(newWidth);
    const uint32_t stepY = static_cast<uint32_t>(height_) * 256u / static_cast<uint32_t>(newHeight);
    for (int y = 0; y < newHeight; ++y) {
        // Clamping keeps truncated steps from reaching past the last row or column.
        const size_t sy = std::min<size_t>((static_cast<uint32_t>(y) * stepY) >> 8, static_cast<size_t>(height_ - 1));
        const uint8_t* in = pixels_.data() + sy * stride();
        uint8_t* o = out.pixels_.data() + static_cast<size_t>(y) * out.stride();
        for (int x = 0; x < newWidth; ++x) {
            const size_t sx = std::min<size_t>((static_cast<uint32_t>(x) * stepX) >> 8, static_cast<size_t>(width_ - 1));
            o[x] = in[sx];
        }
    }
    return out;
}

std::vector<uint8_t> GreyBitmap::fileBytes() const
{
    std::vector<uint8_t> bytes(fileSize(), 0);
    uint8_t* h = bytes.data();
    // The header fields are, in order: its own size, width, height, one plane, 8 bits per pixel,
    // no compression, pixel byte count, resolution, 256 colours used, and none marked important.
    platform::putLe32(h + 0, static_cast<uint32_t>(kHeaderBytes));
    platform::putLe32(h + 4, static_cast<uint32_t>(width_));
    platform::putLe32(h + 8, static_cast<uint32_t>(height_));
    platform::putLe16(h + 12, 1);
    platform::putLe16(h + 14, 8);
    platform::putLe32(h + 16, 0);
    platform::putLe32(h + 20, static_cast<uint32_t>(pixels_.size()));
    platform::putLe32(h + 24, static_cast<uint32_t>(xPelsPerMeter_));
    platform::putLe32(h + 28, static_cast<uint32_t>(yPelsPerMeter_));
    platform::putLe32(h + 32, 256);
    platform::putLe32(h + 36, 0);
    uint8_t* palette = h + kHeaderBytes;
    // The palette gives each value i equal blue, green and red of i, so pixel bytes read as grey
    // levels.
    for (int i = 0; i < 256; ++i) {
        palette[i * 4 + 0] = static_cast<uint8_t>(i);
        palette[i * 4 + 1] = static_cast<uint8_t>(i);
        palette[i * 4 + 2] = static_cast<uint8_t>(i);
        palette[i * 4 + 3] = 0;
    }
    // The copy is skipped when there are no pixels.
    if (!pixels_.empty())
        std::memcpy(palette + kPaletteBytes, pixels_.data(), pixels_.size());
    return bytes;
}

std::optional<GreyBitmap> GreyBitmap::fromFileBytes(std::span<const uint8_t> bytes, std::string* error)
{
    if (bytes.size() < kHeaderBytes) {
        fail(error, "shorter than a bitmap header");
        return std::nullopt;
    }
    const uint8_t* h = bytes.data();
    const uint32_t headerSize = platform::getLe32(h);
    const int32_t width = static_cast<int32_t>(platform::getLe32(h + 4));
    const int32_t height = static_cast<int32_t>(platform::getLe32(h + 8));
    const uint16_t bitCount = platform::getLe16(h + 14);
    const uint32_t compression = platform::getLe32(h + 16);
    const uint32_t coloursUsed = platform::getLe32(h + 32);
    // Larger headers are accepted and skipped over, since the pixel offset is found from
    // headerSize.
    if (headerSize < kHeaderBytes || headerSize > 124) {
        fail(error, "unknown bitmap header size");
        return std::nullopt;
    }
    if (bitCount != 8 || compression != 0) {
        fail(error, "not an uncompressed 8-bit bitmap");
        return std::nullopt;
    }
    // A non-positive height also rejects top-down files, so rows are always taken in stored order.
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
        fail(error, "bitmap size out of range");
        return std::nullopt;
    }
    if (coloursUsed > 256) {
        fail(error, "palette larger than 256 entries");
        return std::nullopt;
    }
    // Zero colours used means a full 256-entry palette. The palette is only skipped, never
    // applied, so pixel bytes are kept as stored.
    const size_t paletteBytes = coloursUsed == 0 ? kPaletteBytes : 4u * coloursUsed;
    GreyBitmap bitmap(width, height, 0);
    const size_t pixelOffset = headerSize + paletteBytes;
    // Comparing against the remainder avoids overflow in the sum. The file must carry whole
    // stride-length rows, not just width bytes per row.
    if (bytes.size() < pixelOffset || bytes.size() - pixelOffset < bitmap.pixels_.size()) {
        fail(error, "shorter than its pixels");
        return std::nullopt;
    }
    bitmap.setResolution(static_cast<int32_t>(platform::getLe32(h + 24)), static_cast<int32_t>(platform::getLe32(h + 28)));
    std::memcpy(bitmap.pixels_.data(), bytes.data() + pixelOffset, bitmap.pixels_.size());
    return bitmap;
}

} // namespace vantry::station
