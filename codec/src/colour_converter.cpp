/*
 * Converts bitmap-described pictures (packed and 16-bit RGB, packed 4:2:2, planar 4:2:0 and 4:1:0)
 * to 24-bit RGB, 8-bit luma or I420 planes, and converts I420 frames to 24-, 32- and 16-bit RGB.
 * The header-driven conversions run describe to check the size and work out the pitches and byte
 * count they need, store the outcome in lastError_, and return 1 or 0. The studio matrix uses
 * per-value tables built in the constructor. The full-range matrix uses fixed arithmetic that it
 * shares with the row kernels reached through colourKernels(). Bitmap RGB may be bottom-up or
 * top-down, while the YUV layouts are read as top-down.
 */
#include "codec/colour_converter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/colour_kernels.h"
#include "codec/cpu_features.h"

namespace vantry::codec {
namespace {

// Upper limit on the width and on the absolute height; larger headers are rejected as
// kColourBadSize.
constexpr int32_t kMaxDimension = 16384;

inline uint8_t clampByte(int value)
{
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

bool isRgb(PixelFormat f)
{
    return f == PixelFormat::Rgb24 || f == PixelFormat::Rgb32 || f == PixelFormat::Argb32 || f == PixelFormat::Rgb565
        || f == PixelFormat::Rgb555;
}
bool isPacked422(PixelFormat f)
{
    return f == PixelFormat::Yuy2 || f == PixelFormat::Yvyu || f == PixelFormat::Uyvy;
}
bool isPlanar410(PixelFormat f)
{
    return f == PixelFormat::Yvu9 || f == PixelFormat::If09;
}

// Called here only for RGB formats; every format other than 24- and 32-bit takes two bytes.
int bytesPerPixel(PixelFormat f)
{
    switch (f) {
    case PixelFormat::Rgb24:
        return 3;
    case PixelFormat::Rgb32:
    case PixelFormat::Argb32:
        return 4;
    default:
        return 2; // 16-bit RGB and packed 4:2:2
    }
}

// Geometry of a source picture in memory.
struct Layout {
    PixelFormat format = PixelFormat::Unknown;
    int width = 0;
    int height = 0;          // rows, always positive
    bool rgbTopDown = false; // RGB with a negative header height
    size_t pitch = 0;        // packed rows or the luma plane
    size_t chromaPitch = 0;
    size_t chromaRows = 0;
    size_t totalBytes = 0;
};

// Fills layout; returns a ColourError.
int describe(const BitmapInfoHeader& header, Layout& layout)
{
    layout.format = pixelFormatOf(header);
    if (layout.format == PixelFormat::Unknown)
        return kColourUnsupportedFormat;
    // The height is negated in 64 bits so that the most negative int does not overflow; its
    // magnitude then fails the kMaxDimension check.
    const int64_t height = header.height < 0 ? -int64_t { header.height } : int64_t { header.height };
    if (header.width <= 0 || header.width > kMaxDimension || height == 0 || height > kMaxDimension)
        return kColourBadSize;
    layout.width = header.width;
    layout.height = static_cast<int>(height);
    const auto w = static_cast<size_t>(layout.width);
    const auto h = static_cast<size_t>(layout.height);
    if (isRgb(layout.format)) {
        // Only RGB keeps the sign: a negative height means its rows are stored top-down.
        layout.rgbTopDown = header.height < 0;
        layout.pitch = paddedPitch(w * static_cast<size_t>(bytesPerPixel(layout.format)));
        layout.totalBytes = layout.pitch * h;
    } else if (isPacked422(layout.format)) {
        // Each 4-byte group covers two pixels, so odd widths are refused.
        if (w % 2)
            return kColourBadSize;
        layout.pitch = paddedPitch(w * 2);
        layout.totalBytes = layout.pitch * h;
    } else {
        // Chroma is subsampled by 2 both ways for 4:2:0 and by 4 for YVU9 and IF09. Example: 64x48
        // YVU9 has 12 chroma rows of 16 samples, and width 66 is refused because 66 % 4 = 2.
        const size_t factor = isPlanar410(layout.format) ? 4 : 2;
        if (w % factor || h % factor)
            return kColourBadSize;
        layout.pitch = paddedPitch(w);
        layout.chromaPitch = paddedPitch(w / factor);
        layout.chromaRows = h / factor;
        // A luma plane followed by two chroma planes of equal size, each row padded by
        // paddedPitch.
        layout.totalBytes = layout.pitch * h + 2 * layout.chromaPitch * layout.chromaRows;
    }
    return kColourOk;
}

// The three bytes offsets of Y0, U, Y1, V in a packed 4:2:2 pixel pair.
struct PackedOrder {
    int y0, u, y1, v;
};
// YUY2 is Y0 U Y1 V, YVYU swaps U and V, and UYVY puts chroma first as U Y0 V Y1.
PackedOrder packedOrder(PixelFormat f)
{
    switch (f) {
    case PixelFormat::Yvyu:
        return { 0, 3, 2, 1 };
    case PixelFormat::Uyvy:
        return { 1, 0, 3, 2 };
    default:
        return { 0, 1, 2, 3 };
    }
}

// Widens 16-bit RGB by shifting, without replicating bits (white 565 is 248, 252, 248).
inline void widen16(PixelFormat f, const uint8_t* p, int& r, int& g, int& b)
{
    // The word is little-endian. In 5-5-5 the top bit is masked off; example: 0x7FFF gives 248,
    // 248, 248.
    const int word = p[0] | (p[1] << 8);
    if (f == PixelFormat::Rgb565) {
        r = (word >> 11) << 3;
        g = ((word >> 5) & 63) << 2;
    } else {
        r = ((word >> 10) & 31) << 3;
        g = ((word >> 5) & 31) << 3;
    }
    b = (word & 31) << 3;
}

inline void readRgb(PixelFormat f, const uint8_t* row, int x, int& r, int& g, int& b)
{
    if (f == PixelFormat::Rgb565 || f == PixelFormat::Rgb555) {
        widen16(f, row + 2 * x, r, g, b);
        return;
    }
    // 24- and 32-bit pixels hold B, G, R in that order; the fourth byte of the 32-bit forms is
    // never read.
    const uint8_t* p = row + x * bytesPerPixel(f);
    b = p[0];
    g = p[1];
    r = p[2];
}

// Chroma planes of a planar source: which one is U.
struct PlanarSource {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
};
// Both chroma planes start after the whole luma plane and use chromaPitch and chromaRows, so the
// layout must come from describe on the same header.
PlanarSource planarSource(const Layout& l, const uint8_t* data)
{
    const uint8_t* first = data + l.pitch * static_cast<size_t>(l.height);
    const uint8_t* second = first + l.chromaPitch * l.chromaRows;
    if (l.format == PixelFormat::I420 || l.format == PixelFormat::Iyuv)
        return { data, first, second };
    return { data, second, first }; // YV12, YVU9, IF09: V first
}

inline void storeRgb(uint8_t* p, uint8_t r, uint8_t g, uint8_t b)
{
    p[0] = b;
    p[1] = g;
    p[2] = r;
}

// Maps a top-down row number to its memory row; for BottomUp, row 0 lands in the last row of dst.
template <RowOrder Order> inline uint8_t* outputRow(uint8_t* dst, ptrdiff_t pitch, int height, int y)
{
    return dst + (Order == RowOrder::TopDown ? y : height - 1 - y) * pitch;
}

} // namespace

// Compression 0 with 16 bits is read as 5-5-5, and compression 3 (bit fields) as 5-6-5 or as
// 32-bit with alpha; no colour masks are read. Any other bit count or code gives Unknown, which
// describe reports as unsupported.
PixelFormat pixelFormatOf(const BitmapInfoHeader& header)
{
    switch (header.compression) {
    case 0: // uncompressed RGB
        if (header.bitCount == 24)
            return PixelFormat::Rgb24;
        if (header.bitCount == 32)
            return PixelFormat::Rgb32;
        if (header.bitCount == 16)
            return PixelFormat::Rgb555;
        return PixelFormat::Unknown;
    case 3: // bit fields: the 16-bit form is 5-6-5, the 32-bit form carries alpha
        if (header.bitCount == 16)
            return PixelFormat::Rgb565;
        if (header.bitCount == 32)
            return PixelFormat::Argb32;
        return PixelFormat::Unknown;
    case fourcc('Y', 'U', 'Y', '2'):
        return PixelFormat::Yuy2;
    case fourcc('Y', 'V', 'Y', 'U'):
        return PixelFormat::Yvyu;
    case fourcc('U', 'Y', 'V', 'Y'):
        return PixelFormat::Uyvy;
    case fourcc('I', '4', '2', '0'):
        return PixelFormat::I420;
    case fourcc('I', 'Y', 'U', 'V'):
        return PixelFormat::Iyuv;
    case fourcc('Y', 'V', '1', '2'):
        return PixelFormat::Yv12;
    case fourcc('Y', 'V', 'U', '9'):
        return PixelFormat::Yvu9;
    case fourcc('I', 'F', '0', '9'):
        return PixelFormat::If09;
    default:
        return PixelFormat::Unknown;
    }
}

// Picks the full-range matrix whenever the processor reports MMX and the studio tables otherwise,
// so two machines can produce different RGB from the same frame.
ColourMatrix displayMatrix()
{
    return cpuHasMmx() ? ColourMatrix::FullRange : ColourMatrix::Studio;
}

// Each table holds one fixed-point coefficient times a sample value; the converters add three
// entries and shift right by 13, so coefficients are in units of 1/8192. The YUV-to-RGB tables
// centre luma on 16 and chroma on 128, while the RGB-to-YUV tables take raw 0..255 values.
ColourConverter::ColourConverter()
{
    for (int v = 0; v < 256; ++v) {
        const auto i = static_cast<size_t>(v);
        tables_.yToRgb[i] = 9535 * (v - 16);
        tables_.uToB[i] = 16531 * (v - 128);
        tables_.uToG[i] = 3203 * (v - 128);
        tables_.vToG[i] = 6660 * (v - 128);
        tables_.vToR[i] = 13074 * (v - 128);
        tables_.rToY[i] = 2105 * v;
        tables_.gToY[i] = 4129 * v;
        tables_.bToY[i] = 803 * v;
        tables_.rToU[i] = 1212 * v;
        tables_.gToU[i] = 2384 * v;
        tables_.bToU[i] = 3596 * v;
        tables_.rToV[i] = 3596 * v;
        tables_.gToV[i] = 3015 * v;
        tables_.bToV[i] = 582 * v;
    }
}

void ColourConverter::studioToRgb(int y, int u, int v, uint8_t& r, uint8_t& g, uint8_t& b) const
{
    // Inputs are cast to uint8_t so that any int indexes inside the 256-entry tables. Example: y
    // 235 with u = v = 128 gives luma 9535 * 219 = 2088165, and 2088165 >> 13 = 254 for all three
    // channels; y 16 gives 0.
    const int32_t luma = tables_.yToRgb[static_cast<uint8_t>(y)];
    b = clampByte((luma + tables_.uToB[static_cast<uint8_t>(u)]) >> 13);
    g = clampByte((luma - tables_.uToG[static_cast<uint8_t>(u)] - tables_.vToG[static_cast<uint8_t>(v)]) >> 13);
    r = clampByte((luma + tables_.vToR[static_cast<uint8_t>(v)]) >> 13);
}

uint8_t ColourConverter::studioLuma(int r, int g, int b) const
{
    // Example: white (255, 255, 255) sums 7037 * 255 = 1794435; >> 13 that is 219, plus 16 gives
    // 235. Black gives 16.
    return clampByte(
        ((tables_.rToY[static_cast<uint8_t>(r)] + tables_.gToY[static_cast<uint8_t>(g)] + tables_.bToY[static_cast<uint8_t>(b)])
         >> 13)
        + 16);
}

void ColourConverter::studioFromRgb(int r, int g, int b, uint8_t& y, uint8_t& u, uint8_t& v) const
{
    const auto R = static_cast<uint8_t>(r), G = static_cast<uint8_t>(g), B = static_cast<uint8_t>(b);
    y = studioLuma(R, G, B);
    // For grey input the U terms cancel (3596 - 1212 - 2384 = 0), so U is 128.
    u = clampByte(((tables_.bToU[B] - tables_.rToU[R] - tables_.gToU[G]) >> 13) + 128);
    v = clampByte(((tables_.rToV[R] - tables_.gToV[G] - tables_.bToV[B]) >> 13) + 128);
}

void fullRangeToRgb(int y, int u, int v, uint8_t& r, uint8_t& g, uint8_t& b)
{
    // Chroma scaled by 4 and multiplied keeping the high 16 bits, as 16-bit vector
    // arithmetic does: coefficients over 16384.
    const int du = (u - 128) * 4;
    const int dv = (v - 128) * 4;
    // Example: y 0, u 255, v 128 gives du 508 and b = (508 * 29032) >> 16 = 225. With u = v = 128
    // all three channels equal y.
    r = clampByte(y + ((dv * 22970) >> 16));
    g = clampByte(y - ((du * 5638) >> 16) - ((dv * 11701) >> 16));
    b = clampByte(y + ((du * 29032) >> 16));
}

void fullRangeFromRgb(int r, int g, int b, uint8_t& y, uint8_t& u, uint8_t& v, int redWeight)
{
    // The luma weights sum to 32769 with redWeight 9798, or to 32768 with 9797, over 32768; either
    // way white stays 255. Grey input cancels in both chroma rows and gives 128.
    y = clampByte((redWeight * r + 19235 * g + 3736 * b) >> 15);
    u = clampByte(((16384 * b - 10846 * g - 5538 * r) >> 15) + 128);
    v = clampByte(((16384 * r - 13730 * g - 2654 * b) >> 15) + 128);
}

void plainFromRgb(int r, int g, int b, uint8_t& y, uint8_t& u, uint8_t& v)
{
    // Weights are over 1024, plus offsets of 16 and 128; white gives (879 * 255) >> 10 = 218, plus
    // 16 = 234, and grey gives chroma 128.
    y = clampByte(((263 * r + 516 * g + 100 * b) >> 10) + 16);
    u = clampByte(((450 * b - 152 * r - 298 * g) >> 10) + 128);
    // The full BT.601 row (0.439 R - 0.368 G - 0.071 B): blue must count too.
    v = clampByte(((450 * r - 377 * g - 73 * b) >> 10) + 128);
}

// The byte count a source of this header must supply, as checked by the conversions; 0 when
// describe rejects the header.
size_t ColourConverter::requiredBytes(const BitmapInfoHeader& header)
{
    Layout layout;
    return describe(header, layout) == kColourOk ? layout.totalBytes : 0;
}

// Bitmap form: the output pitch is the padded default, RGB rows keep their source order, and YUV
// sources are written bottom-up.
int ColourConverter::toRgb24(const BitmapInfoHeader& source, const uint8_t* data, size_t dataBytes, uint8_t* out, size_t outBytes)
{
    return convertRgb24(source, data, dataBytes, out, 0, outBytes, false);
}

// Top-down form with a pitch chosen by the caller; 0 selects the padded default.
int ColourConverter::toTopDownRgb24(const BitmapInfoHeader& source, const uint8_t* data, size_t dataBytes, uint8_t* out,
                                    size_t outPitch, size_t outBytes)
{
    return convertRgb24(source, data, dataBytes, out, outPitch, outBytes, true);
}

int ColourConverter::convertRgb24(const BitmapInfoHeader& source, const uint8_t* data, size_t dataBytes, uint8_t* out,
                                  size_t outPitch, size_t outBytes, bool topDown)
{
    Layout l;
    lastError_ = describe(source, l);
    if (lastError_ != kColourOk)
        return 0;
    const size_t rowBytes = 3 * static_cast<size_t>(l.width);
    if (outPitch == 0)
        outPitch = paddedPitch(rowBytes);
    // outBytes need not cover padding after the last row, since the check is pitch * (height - 1)
    // + 3 * width. Example: width 10, height 4 and pitch 32 need 96 + 30 = 126 bytes.
    if (!data || !out || outPitch < rowBytes || dataBytes < l.totalBytes
        || outBytes < outPitch * static_cast<size_t>(l.height - 1) + rowBytes) {
        lastError_ = kColourBadSize;
        return 0;
    }
    const int w = l.width;
    const int h = l.height;
    // The one place rows change order: a bottom-up source read into top-down rows, or (for the
    // bitmap form) the top-down YUV layouts written bottom-up.
    const auto outRow = [&](int sourceRow) {
        // Top-down output flips only bottom-up RGB. Bitmap output flips only YUV sources and
        // leaves every RGB row where it was, including top-down RGB.
        const bool flip = topDown ? (isRgb(l.format) && !l.rgbTopDown) : !isRgb(l.format);
        return out + static_cast<size_t>(flip ? h - 1 - sourceRow : sourceRow) * outPitch;
    };
    if (isRgb(l.format)) {
        for (int row = 0; row < h; ++row) {
            const uint8_t* src = data + static_cast<size_t>(row) * l.pitch;
            uint8_t* dst = outRow(row);
            if (l.format == PixelFormat::Rgb24) {
                // Both sides use the same B, G, R byte order, so 24-bit rows are copied whole.
                std::memcpy(dst, src, rowBytes);
                continue;
            }
            for (int x = 0; x < w; ++x) {
                int r = 0, g = 0, b = 0;
                readRgb(l.format, src, x, r, g, b);
                storeRgb(dst + 3 * x, static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b));
            }
        }
        return 1;
    }
    for (int y = 0; y < h; ++y) {
        uint8_t* dst = outRow(y);
        if (isPacked422(l.format)) {
            const PackedOrder o = packedOrder(l.format);
            const uint8_t* src = data + static_cast<size_t>(y) * l.pitch;
            // Each 4-byte group yields two pixels that share one U and one V.
            for (int x = 0; x < w; x += 2, src += 4) {
                uint8_t r, g, b;
                studioToRgb(src[o.y0], src[o.u], src[o.v], r, g, b);
                storeRgb(dst + 3 * x, r, g, b);
                studioToRgb(src[o.y1], src[o.u], src[o.v], r, g, b);
                storeRgb(dst + 3 * x + 3, r, g, b);
            }
            continue;
        }
        const PlanarSource p = planarSource(l, data);
        // Chroma is addressed by shifting both coordinates, by 1 for 4:2:0 and by 2 for 4:1:0.
        // Example: 4:1:0 pixel (5, 9) reads chroma sample 1 of chroma row 2.
        const int shift = isPlanar410(l.format) ? 2 : 1;
        const uint8_t* luma = p.y + static_cast<size_t>(y) * l.pitch;
        const uint8_t* u = p.u + static_cast<size_t>(y >> shift) * l.chromaPitch;
        const uint8_t* v = p.v + static_cast<size_t>(y >> shift) * l.chromaPitch;
        for (int x = 0; x < w; ++x) {
            uint8_t r, g, b;
            studioToRgb(luma[x], u[x >> shift], v[x >> shift], r, g, b);
            storeRgb(dst + 3 * x, r, g, b);
        }
    }
    return 1;
}

int ColourConverter::toLuma8(const BitmapInfoHeader& source, const uint8_t* data, size_t dataBytes, uint8_t* out, size_t outBytes)
{
    Layout l;
    lastError_ = describe(source, l);
    if (lastError_ != kColourOk)
        return 0;
    // Output rows are padded with paddedPitch, and the buffer must hold height full rows, padding
    // included.
    const size_t outPitch = paddedPitch(static_cast<size_t>(l.width));
    if (!data || !out || dataBytes < l.totalBytes || outBytes < outPitch * static_cast<size_t>(l.height)) {
        lastError_ = kColourBadSize;
        return 0;
    }
    const int w = l.width;
    const int h = l.height;
    for (int row = 0; row < h; ++row) {
        const uint8_t* src = data + static_cast<size_t>(row) * l.pitch;
        // RGB rows are written in their stored order, so a bottom-up RGB source gives bottom-up
        // luma.
        if (isRgb(l.format)) {
            uint8_t* dst = out + static_cast<size_t>(row) * outPitch;
            for (int x = 0; x < w; ++x) {
                int r = 0, g = 0, b = 0;
                readRgb(l.format, src, x, r, g, b);
                dst[x] = studioLuma(r, g, b);
            }
            continue;
        }
        // YUV sources are top-down and are written bottom-up here, as in the bitmap form of
        // convertRgb24.
        uint8_t* dst = out + static_cast<size_t>(h - 1 - row) * outPitch;
        if (isPacked422(l.format)) {
            const PackedOrder o = packedOrder(l.format);
            for (int x = 0; x < w; x += 2) {
                // For even x, the 4-byte group holding pixels x and x + 1 starts at byte 2 * x.
                dst[x] = src[2 * x + o.y0];
                dst[x + 1] = src[2 * x + o.y1];
            }
        } else {
            // Planar luma is already 8-bit; src points into the luma plane because that plane's
            // pitch is l.pitch.
            std::memcpy(dst, src, static_cast<size_t>(w));
        }
    }
    return 1;
}

// Allocates a header followed by a zeroed 24-bit picture of the source's size. The height keeps
// its sign, so the row order is kept. The caller owns the buffer, and totalBytes stays 0 on any
// failure.
std::unique_ptr<uint8_t[]> ColourConverter::createDib24(const BitmapInfoHeader& source, size_t* totalBytes)
{
    if (totalBytes)
        *totalBytes = 0;
    const int64_t height = source.height < 0 ? -int64_t { source.height } : int64_t { source.height };
    if (source.width <= 0 || source.width > kMaxDimension || height == 0 || height > kMaxDimension) {
        lastError_ = kColourBadSize;
        return nullptr;
    }
    BitmapInfoHeader header;
    header.width = source.width;
    header.height = source.height;
    header.planes = 1;
    header.bitCount = 24;
    header.compression = 0;
    // sizeImage counts padded 24-bit rows times the absolute height.
    header.sizeImage = static_cast<uint32_t>(paddedPitch(3 * static_cast<size_t>(source.width)) * static_cast<size_t>(height));
    header.xPelsPerMeter = source.xPelsPerMeter;
    header.yPelsPerMeter = source.yPelsPerMeter;
    header.clrUsed = source.clrUsed;
    header.clrImportant = source.clrImportant;
    const size_t bytes = sizeof(BitmapInfoHeader) + header.sizeImage;
    std::unique_ptr<uint8_t[]> dib(new (std::nothrow) uint8_t[bytes]);
    if (!dib) {
        lastError_ = kColourNoMemory;
        return nullptr;
    }
    std::memcpy(dib.get(), &header, sizeof header);
    std::memset(dib.get() + sizeof header, 0, header.sizeImage);
    lastError_ = kColourOk;
    if (totalBytes)
        *totalBytes = bytes;
    return dib;
}

// Converts an RGB picture with the studio matrix into caller planes, top-down. Width and height
// must be even and out.stride at least the width; chroma rows use half that stride.
int ColourConverter::rgbToI420(const BitmapInfoHeader& source, const uint8_t* data, size_t dataBytes, const VxFramePlanes& out)
{
    Layout l;
    lastError_ = describe(source, l);
    if (lastError_ != kColourOk)
        return 0;
    if (!isRgb(l.format)) {
        lastError_ = kColourUnsupportedFormat;
        return 0;
    }
    if (!data || !out.y || !out.u || !out.v || dataBytes < l.totalBytes || l.width % 2 || l.height % 2 || out.stride < l.width) {
        lastError_ = kColourBadSize;
        return 0;
    }
    const ptrdiff_t chromaStride = out.stride / 2;
    for (int y = 0; y < l.height; ++y) {
        // Bottom-up sources are read from their last memory row, so plane row 0 is the top of the
        // picture.
        const int memoryRow = l.rgbTopDown ? y : l.height - 1 - y;
        const uint8_t* src = data + static_cast<size_t>(memoryRow) * l.pitch;
        uint8_t* luma = out.y + y * static_cast<ptrdiff_t>(out.stride);
        uint8_t* u = out.u + (y / 2) * chromaStride;
        uint8_t* v = out.v + (y / 2) * chromaStride;
        for (int x = 0; x < l.width; ++x) {
            int r = 0, g = 0, b = 0;
            readRgb(l.format, src, x, r, g, b);
            // Chroma comes only from the top-left pixel of each 2x2 block, with no averaging; the
            // other three pixels write luma alone.
            if ((y & 1) == 0 && (x & 1) == 0)
                studioFromRgb(r, g, b, luma[x], u[x / 2], v[x / 2]);
            else
                luma[x] = studioLuma(r, g, b);
        }
    }
    return 1;
}

namespace {

// Studio path with the row order fixed at compile time; out[2], out[1] and out[0] receive R, G and
// B, giving B, G, R bytes.
template <RowOrder Order>
void studioRows(const ColourConverter& converter, const VxFramePlanes& in, int width, int height, uint8_t* dst,
                ptrdiff_t dstPitch)
{
    const ptrdiff_t chromaStride = in.stride / 2;
    for (int y = 0; y < height; ++y) {
        const uint8_t* luma = in.y + y * static_cast<ptrdiff_t>(in.stride);
        const uint8_t* u = in.u + (y / 2) * chromaStride;
        const uint8_t* v = in.v + (y / 2) * chromaStride;
        uint8_t* out = outputRow<Order>(dst, dstPitch, height, y);
        for (int x = 0; x < width; ++x, out += 3)
            converter.studioToRgb(luma[x], u[x / 2], v[x / 2], out[2], out[1], out[0]);
    }
}

// Hands each row to a kernel from colourKernels(), which may be the SSSE3 one; every row reads
// chroma row y / 2.
void fullRangeRows(YuvRowToRgbFn row, const VxFramePlanes& in, int width, int height, uint8_t* dst, ptrdiff_t dstPitch,
                   RowOrder order)
{
    const ptrdiff_t chromaStride = in.stride / 2;
    for (int y = 0; y < height; ++y) {
        uint8_t* out = dst + (order == RowOrder::TopDown ? y : height - 1 - y) * dstPitch;
        row(in.y + y * static_cast<ptrdiff_t>(in.stride), in.u + (y / 2) * chromaStride, in.v + (y / 2) * chromaStride, out,
            width);
    }
}

} // namespace

// Nothing is checked here: the planes and dst must cover width by height at the given pitches.
void ColourConverter::i420ToRgb24(const VxFramePlanes& in, int width, int height, uint8_t* dst, ptrdiff_t dstPitch,
                                  RowOrder order, ColourMatrix matrix) const
{
    if (matrix == ColourMatrix::FullRange)
        fullRangeRows(colourKernels().rowToRgb24FullRange, in, width, height, dst, dstPitch, order);
    else if (order == RowOrder::TopDown)
        studioRows<RowOrder::TopDown>(*this, in, width, height, dst, dstPitch);
    else
        studioRows<RowOrder::BottomUp>(*this, in, width, height, dst, dstPitch);
}

// Always uses the full-range matrix; there is no studio path for 32-bit output.
void ColourConverter::i420ToRgb32(const VxFramePlanes& in, int width, int height, uint8_t* dst, ptrdiff_t dstPitch,
                                  RowOrder order)
{
    fullRangeRows(colourKernels().rowToRgb32FullRange, in, width, height, dst, dstPitch, order);
}

void ColourConverter::i420ToRgb565(const VxFramePlanes& in, int width, int height, uint8_t* dst, ptrdiff_t dstPitch,
                                   RowOrder order)
{
    const ptrdiff_t chromaStride = in.stride / 2;
    for (int y = 0; y < height; ++y) {
        const uint8_t* luma = in.y + y * static_cast<ptrdiff_t>(in.stride);
        const uint8_t* u = in.u + (y / 2) * chromaStride;
        const uint8_t* v = in.v + (y / 2) * chromaStride;
        uint8_t* out = dst + (order == RowOrder::TopDown ? y : height - 1 - y) * dstPitch;
        for (int x = 0; x < width; ++x, out += 2) {
            uint8_t r, g, b;
            fullRangeToRgb(luma[x], u[x / 2], v[x / 2], r, g, b);
            // 5-6-5 by truncation, stored little-endian; white packs to 0xFFFF.
            const int word = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
            out[0] = static_cast<uint8_t>(word);
            out[1] = static_cast<uint8_t>(word >> 8);
        }
    }
}

// Source bytes are B, G, R; the planes are written top-down whatever srcOrder is.
void ColourConverter::rgb24ToI420(const uint8_t* src, ptrdiff_t srcPitch, int width, int height, RowOrder srcOrder,
                                  const VxFramePlanes& out, ColourMatrix matrix)
{
    const ptrdiff_t chromaStride = out.stride / 2;
    // Bottom-up sources use red weight 9798 and top-down ones 9797; only the full-range matrix
    // reads it.
    const int redWeight = srcOrder == RowOrder::BottomUp ? 9798 : 9797;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = src + (srcOrder == RowOrder::TopDown ? y : height - 1 - y) * srcPitch;
        uint8_t* luma = out.y + y * static_cast<ptrdiff_t>(out.stride);
        uint8_t* u = out.u + (y / 2) * chromaStride;
        uint8_t* v = out.v + (y / 2) * chromaStride;
        const bool chromaRow = (y & 1) == 0;
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = row + 3 * x;
            uint8_t cy, cu, cv;
            if (matrix == ColourMatrix::FullRange)
                fullRangeFromRgb(p[2], p[1], p[0], cy, cu, cv, redWeight);
            else
                plainFromRgb(p[2], p[1], p[0], cy, cu, cv);
            luma[x] = cy;
            // Chroma is taken from the top-left pixel of each 2x2 block; the values computed for
            // the other pixels are dropped.
            if (chromaRow && (x & 1) == 0) {
                u[x / 2] = cu;
                v[x / 2] = cv;
            }
        }
    }
}

// Packs planes into one contiguous I420 buffer: width * height luma bytes, then U and V planes of
// (width / 2) * (height / 2) bytes each. Example: 4x2 needs 8 + 2 + 2 = 12 bytes. Input chroma
// rows are read at in.stride / 2.
int ColourConverter::copyToI420(const VxFramePlanes& in, int width, int height, uint8_t* dst, size_t dstBytes)
{
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || !dst || !in.y || !in.u || !in.v)
        return 0;
    const auto w = static_cast<size_t>(width);
    const auto h = static_cast<size_t>(height);
    if (dstBytes < w * h * 3 / 2)
        return 0;
    const auto stride = static_cast<size_t>(in.stride);
    for (size_t y = 0; y < h; ++y)
        std::memcpy(dst + y * w, in.y + y * stride, w);
    uint8_t* out = dst + w * h;
    for (const uint8_t* plane : { in.u, in.v })
        for (size_t y = 0; y < h / 2; ++y, out += w / 2)
            std::memcpy(out, plane + y * (stride / 2), w / 2);
    return 1;
}

// Fixed YUY2 byte order (Y0 U Y1 V). Only even source rows supply chroma, so odd rows add luma
// alone, and no sizes are checked.
void ColourConverter::yuy2ToI420(const uint8_t* src, ptrdiff_t srcPitch, int width, int height, const VxFramePlanes& out)
{
    const ptrdiff_t chromaStride = out.stride / 2;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = src + y * srcPitch;
        uint8_t* luma = out.y + y * static_cast<ptrdiff_t>(out.stride);
        for (int x = 0; x < width; ++x)
            luma[x] = row[2 * x];
        if (y & 1)
            continue;
        uint8_t* u = out.u + (y / 2) * chromaStride;
        uint8_t* v = out.v + (y / 2) * chromaStride;
        // Because of the x + 1 < width bound, an odd last column writes no chroma.
        for (int x = 0; x + 1 < width; x += 2) {
            u[x / 2] = row[2 * x + 1];
            v[x / 2] = row[2 * x + 3];
        }
    }
}

} // namespace vantry::codec
