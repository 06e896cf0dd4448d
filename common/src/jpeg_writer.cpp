/*
 * Reads an uncompressed bitmap file into top-down, unpadded three-byte BGR pixels after
 * bounds-checking every header field it uses, and wraps a strided top-down BGR buffer as a packed
 * view for a one-off JpegEncoder.
 */
#include "common/jpeg_writer.h"

#include "common/jpeg_encoder.h"
#include "common/snapshot.h"

#include "platform/byte_order.h"

#include <cstring>

namespace vantry::common {

namespace {

void setError(std::string* errorText, std::string text)
{
    if (errorText)
        *errorText = std::move(text);
}

} // namespace

bool decodeBmp(const std::vector<uint8_t>& file, std::vector<uint8_t>& bgr, int& width, int& height, std::string* errorText)
{
    const auto bad = [&](const char* why) {
        setError(errorText, std::string("not a usable bitmap: ") + why);
        return false;
    };
    // Fields are read at fixed offsets of the bitmap file header and information header, so the
    // file must hold both.
    if (file.size() < kBitmapFileHeaderSize + codec::BitmapInfoHeader::kSize || file[0] != 'B' || file[1] != 'M')
        return bad("no bitmap header");
    const uint32_t offset = platform::getLe32(&file[10]);
    const uint32_t headerSize = platform::getLe32(&file[14]);
    // Written as a subtraction so that a huge header size cannot overflow the sum.
    if (headerSize < codec::BitmapInfoHeader::kSize || headerSize > file.size() - kBitmapFileHeaderSize)
        return bad("information header size");
    const auto w = static_cast<int32_t>(platform::getLe32(&file[18]));
    const auto h = static_cast<int32_t>(platform::getLe32(&file[22]));
    const uint16_t bitCount = platform::getLe16(&file[28]);
    const uint32_t compression = platform::getLe32(&file[30]);
    uint32_t colorsUsed = platform::getLe32(&file[46]);
    // A negative height marks rows stored top-down; the width must be positive.
    if (w <= 0 || w > kMaxSnapshotSide || h == 0 || h < -kMaxSnapshotSide || h > kMaxSnapshotSide)
        return bad("picture size");
    if (compression != 0)
        return bad("compressed pixels");
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
        return bad("bits per pixel");
    const bool indexed = bitCount <= 8;
    // For indexed depths this is the full table, e.g. 256 entries at 8 bits; other depths never
    // read it.
    const uint32_t maxColors = 1u << (indexed ? bitCount : 0);
    if (indexed && (colorsUsed == 0 || colorsUsed > maxColors))
        colorsUsed = maxColors;
    const size_t tableAt = kBitmapFileHeaderSize + headerSize;
    // Table entries are four bytes, blue, green, red, then one unused; 4ull keeps the product
    // 64-bit.
    if (indexed && tableAt + colorsUsed * 4ull > file.size())
        return bad("colour table");
    const int absH = h < 0 ? -h : h;
    const uint32_t rowBytes = bitmapRowBytes(w, bitCount);
    // The offset is checked against the file size before the subtraction, so it cannot wrap.
    if (offset < tableAt || offset > file.size() || static_cast<uint64_t>(rowBytes) * absH > file.size() - offset)
        return bad("pixel data shorter than the picture");

    width = w;
    height = absH;
    bgr.assign(static_cast<size_t>(w) * absH * 3, 0);
    for (int y = 0; y < absH; ++y) {
        // A positive height stores rows bottom-up: with h = 3, output row 0 comes from file row 2.
        const int fileRow = h > 0 ? absH - 1 - y : y;
        const uint8_t* from = &file[offset + static_cast<size_t>(fileRow) * rowBytes];
        uint8_t* to = &bgr[static_cast<size_t>(y) * w * 3];
        for (int x = 0; x < w; ++x, to += 3) {
            switch (bitCount) {
            case 24:
                std::memcpy(to, from + x * 3, 3);
                break;
            case 32:
                std::memcpy(to, from + x * 4, 3);
                break;
            case 16: {
                // Uncompressed 16-bit bitmaps are 5-5-5.
                const uint16_t v = platform::getLe16(from + x * 2);
                // Widens five bits to eight: 31 gives 255, 16 gives 131.
                to[0] = static_cast<uint8_t>(((v & 0x1f) * 255) / 31);
                to[1] = static_cast<uint8_t>((((v >> 5) & 0x1f) * 255) / 31);
                to[2] = static_cast<uint8_t>((((v >> 10) & 0x1f) * 255) / 31);
                break;
            }
            default: {
                // Packed indexes start at the high bits: at 4 bits, x = 3 reads byte 1 with shift
                // 0, its low nibble.
                const int perByte = 8 / bitCount;
                const uint8_t byte = from[x / perByte];
                const int shift = 8 - bitCount * (x % perByte + 1);
                const uint32_t index = (byte >> shift) & ((1u << bitCount) - 1);
                // An index past the table leaves the zero-filled pixel black.
                if (index < colorsUsed)
                    std::memcpy(to, &file[tableAt + index * 4], 3);
                break;
            }
            }
        }
    }
    return true;
}

bool encodeJpegBgr(const uint8_t* bgrTopDown, int width, int height, size_t strideBytes, int quality, std::vector<uint8_t>& jpeg)
{
    // Failures here return false with no error text.
    if (!bgrTopDown || width <= 0 || height <= 0 || width > kMaxSnapshotSide || height > kMaxSnapshotSide
        || strideBytes < static_cast<size_t>(width) * 3)
        return false;
    // The last row needs only its pixels, not a full stride: width 10, stride 32, height 2 gives
    // 62 bytes.
    const size_t bytes = strideBytes * static_cast<size_t>(height - 1) + static_cast<size_t>(width) * 3;
    JpegEncoder encoder;
    return encoder.encode(PackedView { width, height, { bgrTopDown, bytes }, strideBytes, PackedLayout::Bgr24 }, quality, jpeg);
}

} // namespace vantry::common
