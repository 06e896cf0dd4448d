/*
 * Turns one raw video frame into an 8-bit greyscale picture whose rows run bottom-up and are
 * padded to the luma stride. For YUV formats it copies the luma bytes as they are. For RGB formats
 * it weights the three channels through lumaOf. A frame the converter cannot size, or a buffer
 * that is too small, is refused before any byte is written.
 */
#include "station/core/motion/luma_converter.h"

#include <cstring>

namespace vantry::station {

namespace {

// Channel weights for the per-value tables built in the constructor.
inline constexpr int32_t kRedToY = 2105;
inline constexpr int32_t kGreenToY = 4129;
inline constexpr int32_t kBlueToY = 803;

// Rounds a row of width * bytesPerPixel bytes up to a multiple of 4. For example, width 5 with 3
// bytes per pixel gives 15 + 3 = 18, and 18 & ~3 = 16.
size_t packedStride(int width, int bytesPerPixel)
{
    return (static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel) + 3) & ~size_t(3);
}

} // namespace

// Precomputes weight × value for every byte value 0..255. The largest entry is 4129 × 255 =
// 1052895, which fits in int32_t.
LumaConverter::LumaConverter()
{
    for (int v = 0; v < 256; ++v) {
        redToY_[static_cast<size_t>(v)] = kRedToY * v;
        greenToY_[static_cast<size_t>(v)] = kGreenToY * v;
        blueToY_[static_cast<size_t>(v)] = kBlueToY * v;
    }
}

bool LumaConverter::convert(const FrameFormat& format, const uint8_t* src, size_t srcBytes, uint8_t* dst, size_t dstBytes) const
{
    // A result of 0 from lumaSourceBytes makes convert return false, so an unknown subtype or bad
    // size never reaches the row loops.
    const size_t needed = lumaSourceBytes(format);
    if (needed == 0 || src == nullptr || dst == nullptr || srcBytes < needed)
        return false;
    const int width = format.width;
    const int height = format.absHeight();
    const size_t dstStride = static_cast<size_t>(lumaStride(width));
    if (dstBytes < dstStride * static_cast<size_t>(height))
        return false;

    // Output row r (bottom-up) comes from source row sourceRow(r).
    // YUV sources are top-down; RGB sources keep their order unless the header says top-down.
    const bool sourceTopDown = !isRgb(format.subtype) || format.height < 0;
    // With height 4 and a top-down source, output row 0 takes source row 3. A bottom-up RGB source
    // maps each row to itself.
    auto sourceRow = [&](int r) { return sourceTopDown ? height - 1 - r : r; };
    // Zeroes the bytes between width and dstStride, so the padding compares as equal between two
    // pictures.
    auto clearPadding = [&](uint8_t* row) { std::memset(row + width, 0, dstStride - static_cast<size_t>(width)); };

    switch (format.subtype) {
    case PixelFormat::I420:
    case PixelFormat::Iyuv:
    case PixelFormat::Yv12:
    case PixelFormat::Yvu9:
    case PixelFormat::If09: {
        // Only the first plane is read, which is the luma plane at the same stride as the output;
        // the chroma planes after it are skipped.
        const size_t srcStride = static_cast<size_t>(lumaStride(width));
        for (int r = 0; r < height; ++r) {
            uint8_t* out = dst + static_cast<size_t>(r) * dstStride;
            std::memcpy(out, src + static_cast<size_t>(sourceRow(r)) * srcStride, static_cast<size_t>(width));
            clearPadding(out);
        }
        return true;
    }
    case PixelFormat::Yuy2:
    case PixelFormat::Yvyu:
    case PixelFormat::Uyvy: {
        const size_t srcStride = packedStride(width, 2);
        // In YUY2 and YVYU the luma sits at bytes 0, 2, 4…. UYVY puts chroma first, so its luma
        // starts at byte 1.
        const size_t first = format.subtype == PixelFormat::Uyvy ? 1 : 0;
        for (int r = 0; r < height; ++r) {
            const uint8_t* in = src + static_cast<size_t>(sourceRow(r)) * srcStride + first;
            uint8_t* out = dst + static_cast<size_t>(r) * dstStride;
            for (int x = 0; x < width; ++x)
                out[x] = in[static_cast<size_t>(x) * 2];
            clearPadding(out);
        }
        return true;
    }
    case PixelFormat::Rgb24:
    case PixelFormat::Rgb32:
    case PixelFormat::Argb32: {
        const int bytesPerPixel = format.subtype == PixelFormat::Rgb24 ? 3 : 4;
        const size_t srcStride = packedStride(width, bytesPerPixel);
        for (int r = 0; r < height; ++r) {
            const uint8_t* in = src + static_cast<size_t>(sourceRow(r)) * srcStride;
            uint8_t* out = dst + static_cast<size_t>(r) * dstStride;
            for (int x = 0; x < width; ++x, in += bytesPerPixel)
                out[x] = lumaOf(in[2], in[1], in[0]);
            clearPadding(out);
        }
        return true;
    }
    case PixelFormat::Rgb555:
    case PixelFormat::Rgb565: {
        const size_t srcStride = packedStride(width, 2);
        const bool is565 = format.subtype == PixelFormat::Rgb565;
        for (int r = 0; r < height; ++r) {
            const uint8_t* in = src + static_cast<size_t>(sourceRow(r)) * srcStride;
            uint8_t* out = dst + static_cast<size_t>(r) * dstStride;
            for (int x = 0; x < width; ++x, in += 2) {
                // Each 16-bit pixel is assembled little-endian from two bytes.
                const unsigned v = static_cast<unsigned>(in[0]) | (static_cast<unsigned>(in[1]) << 8);
                // Each field is widened by a plain shift, without replicating its top bits.
                const unsigned blue = (v & 0x1F) << 3;
                // For 565 with v = 0xFFFF, this gives blue 31 << 3 = 248, green 63 << 2 = 252 and
                // red 248. For 555 the red field starts at bit 10 instead of 11.
                const unsigned green = is565 ? ((v >> 5) & 0x3F) << 2 : ((v >> 5) & 0x1F) << 3;
                const unsigned red = is565 ? ((v >> 11) & 0x1F) << 3 : ((v >> 10) & 0x1F) << 3;
                out[x] = lumaOf(static_cast<uint8_t>(red), static_cast<uint8_t>(green), static_cast<uint8_t>(blue));
            }
            clearPadding(out);
        }
        return true;
    }
    // Unknown leaves the switch and returns false, as does any subtype not listed.
    case PixelFormat::Unknown:
        break;
    }
    return false;
}

} // namespace vantry::station
