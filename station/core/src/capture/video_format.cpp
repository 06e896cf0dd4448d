/*
 * Describes the pixel formats the station handles through one table of name, compression code and
 * bits per pixel, and derives sizes from it. Lookups scan the table by subtype and fall back to
 * "unknown", 0 or PixelFormat::Unknown. makeFrameFormat and lumaSourceBytes give byte counts in
 * which each row of each plane is padded to a multiple of 4 bytes.
 */
#include "station/core/capture/video_format.h"

namespace vantry::station {

namespace {

// One table row holds the enum value, its printable name, the compression code stored in a frame
// format, and bits per pixel averaged over the whole picture (12 for I420, 9 for YVU9).
struct SubtypeRow {
    PixelFormat subtype;
    const char* name;
    uint32_t compression;
    int bitCount;
};

constexpr SubtypeRow kSubtypes[] = {
    { PixelFormat::I420, "I420", makeFourcc('I', '4', '2', '0'), 12 },
    { PixelFormat::Iyuv, "IYUV", makeFourcc('I', 'Y', 'U', 'V'), 12 },
    { PixelFormat::Yv12, "YV12", makeFourcc('Y', 'V', '1', '2'), 12 },
    { PixelFormat::Yvu9, "YVU9", makeFourcc('Y', 'V', 'U', '9'), 9 },
    { PixelFormat::If09, "IF09", makeFourcc('I', 'F', '0', '9'), 9 },
    { PixelFormat::Yuy2, "YUY2", makeFourcc('Y', 'U', 'Y', '2'), 16 },
    { PixelFormat::Yvyu, "YVYU", makeFourcc('Y', 'V', 'Y', 'U'), 16 },
    { PixelFormat::Uyvy, "UYVY", makeFourcc('U', 'Y', 'V', 'Y'), 16 },
    { PixelFormat::Rgb24, "RGB24", kCompressionRgb, 24 },
    { PixelFormat::Rgb32, "RGB32", kCompressionRgb, 32 },
    { PixelFormat::Argb32, "ARGB32", kCompressionRgb, 32 },
    { PixelFormat::Rgb555, "RGB555", kCompressionRgb, 16 },
    // 16-bit RGB with three masks; we only ever meet it through our own format choice.
    { PixelFormat::Rgb565, "RGB565", 3, 16 },
};

// A linear scan that returns nullptr for a subtype with no row, such as Unknown.
const SubtypeRow* rowOf(PixelFormat subtype)
{
    for (const auto& row : kSubtypes)
        if (row.subtype == subtype)
            return &row;
    return nullptr;
}

// Rounds up to a multiple of 4 (641 becomes 644), then truncates to 32 bits.
uint32_t roundUp4(uint64_t v)
{
    return static_cast<uint32_t>((v + 3) & ~uint64_t(3));
}

} // namespace

const char* subtypeName(PixelFormat subtype)
{
    const auto* row = rowOf(subtype);
    return row ? row->name : "unknown";
}

uint32_t compressionOf(PixelFormat subtype)
{
    const auto* row = rowOf(subtype);
    return row ? row->compression : 0;
}

int bitCountOf(PixelFormat subtype)
{
    const auto* row = rowOf(subtype);
    return row ? row->bitCount : 0;
}

bool isRgb(PixelFormat subtype)
{
    switch (subtype) {
    case PixelFormat::Rgb24:
    case PixelFormat::Rgb32:
    case PixelFormat::Argb32:
    case PixelFormat::Rgb555:
    case PixelFormat::Rgb565:
        return true;
    default:
        return false;
    }
}

PixelFormat subtypeFromCompression(uint32_t compression, int bitCount)
{
    // All RGB rows share one compression code, so the bit count decides: 16 gives Rgb555, 32 gives
    // Rgb32 and anything else gives Rgb24. Argb32 is never chosen here.
    if (compression == kCompressionRgb) {
        switch (bitCount) {
        case 16:
            return PixelFormat::Rgb555;
        case 32:
            return PixelFormat::Rgb32;
        default:
            return PixelFormat::Rgb24;
        }
    }
    // Any other code matches the first non-RGB row with the same code, or gives Unknown.
    for (const auto& row : kSubtypes)
        if (row.compression == compression && row.compression != kCompressionRgb)
            return row.subtype;
    return PixelFormat::Unknown;
}

PixelFormat reportedSubtype(PixelFormat subtype)
{
    // I420 is reported as Iyuv, and every other subtype as itself.
    return subtype == PixelFormat::I420 ? PixelFormat::Iyuv : subtype;
}

FrameFormat makeFrameFormat(PixelFormat subtype, int width, int height)
{
    FrameFormat format;
    const auto* row = rowOf(subtype);
    // A negative height is accepted and kept in format.height; the sizes use its magnitude.
    const int absHeight = height < 0 ? -height : height;
    // Unknown subtypes, empty pictures and oversized pictures give a default-constructed format.
    if (!row || width <= 0 || absHeight == 0 || width > kMaxPictureSide || absHeight > kMaxPictureSide)
        return format;
    format.subtype = subtype;
    format.width = width;
    format.height = height;
    format.bitCount = row->bitCount;
    format.compression = row->compression;
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t h = static_cast<uint64_t>(absHeight);
    switch (subtype) {
    case PixelFormat::I420:
    case PixelFormat::Iyuv:
    case PixelFormat::Yv12:
        // A full-size luma plane plus two chroma planes at half width and half height, rounded up.
        // 640x480 gives 307200 + 2*320*240 = 460800, and 641x481 gives 644*481 + 2*324*241 =
        // 465932.
        format.imageSize = static_cast<uint32_t>(roundUp4(w) * h + 2ull * roundUp4((w + 1) / 2) * ((h + 1) / 2));
        break;
    case PixelFormat::Yvu9:
    case PixelFormat::If09:
        // Here the chroma planes are a quarter of the width and a quarter of the height, rounded
        // up.
        format.imageSize = static_cast<uint32_t>(roundUp4(w) * h + 2ull * roundUp4((w + 3) / 4) * ((h + 3) / 4));
        break;
    default:
        // Packed formats have one plane whose rows of width*bits/8 bytes are padded to 4. For
        // example, RGB24 at width 641 has 1923-byte rows padded to 1924.
        format.imageSize = static_cast<uint32_t>(roundUp4(w * static_cast<uint64_t>(row->bitCount) / 8) * h);
        break;
    }
    return format;
}

size_t lumaSourceBytes(const FrameFormat& format)
{
    // Invalid or oversized formats give 0.
    if (!format.isValid() || format.width > kMaxPictureSide || format.absHeight() > kMaxPictureSide)
        return 0;
    const uint64_t w = static_cast<uint64_t>(format.width);
    const uint64_t h = static_cast<uint64_t>(format.absHeight());
    switch (format.subtype) {
    case PixelFormat::I420:
    case PixelFormat::Iyuv:
    case PixelFormat::Yv12:
    case PixelFormat::Yvu9:
    case PixelFormat::If09:
        // Planar formats count only their first plane, while the packed cases below count the
        // whole picture.
        return roundUp4(w) * h;
    case PixelFormat::Yuy2:
    case PixelFormat::Yvyu:
    case PixelFormat::Uyvy:
    case PixelFormat::Rgb555:
    case PixelFormat::Rgb565:
        return roundUp4(w * 2) * h;
    case PixelFormat::Rgb24:
        return roundUp4(w * 3) * h;
    case PixelFormat::Rgb32:
    case PixelFormat::Argb32:
        // Four bytes per pixel already keep each row a multiple of 4.
        return w * 4 * h;
    case PixelFormat::Unknown:
        break;
    }
    return 0;
}

bool isSelectableSubtype(PixelFormat subtype)
{
    // Yvyu, Uyvy, Rgb32, Argb32, Rgb565 and Unknown all return false.
    switch (subtype) {
    case PixelFormat::I420:
    case PixelFormat::Iyuv:
    case PixelFormat::Yv12:
    case PixelFormat::Yvu9:
    case PixelFormat::If09:
    case PixelFormat::Yuy2:
    case PixelFormat::Rgb24:
    case PixelFormat::Rgb555:
        return true;
    default:
        return false;
    }
}

} // namespace vantry::station
