/*
 * Turns camera pictures into uncompressed bitmap frames and stores them as BMP or JPEG snapshot
 * files. makeFrame24 packs top-down blue-green-red rows into a bottom-up 24-bit frame.
 * isValidFrame checks that header, color table and pixel count agree, and bmpBytes turns a valid
 * frame into a complete bitmap file in memory. The writers check the frame and the file name,
 * prepare the folder, then hand the bytes to an atomic whole-file write with owner-only mode. The
 * JPEG path either encodes top-down 24-bit pixels directly or decodes the in-memory bitmap first.
 * scaleFrame makes a resized copy of a frame whose pixels are whole bytes.
 */
#include "common/snapshot.h"

#include "common/jpeg_encoder.h"
#include "common/picture.h"

#include "common/jpeg_writer.h"

#include "common/folder_prep.h"
#include "platform/atomic_file.h"
#include "platform/byte_order.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantry::common {

namespace {

// Callers may pass a null errorText when they do not want the message.
void setError(std::string* errorText, std::string text)
{
    if (errorText)
        *errorText = std::move(text);
}

// An empty folder yields the bare name, so the file lands relative to the working directory. A
// trailing slash is not doubled: "snaps/" and "snaps" both give "snaps/a.bmp".
std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// Snapshots may show private places: readable by the owner only, like the recordings.
constexpr mode_t kSnapshotMode = 0600;

// Builds file header, info header, color table and pixels in one buffer. The pixel offset is both
// headers plus the table; a 24-bit frame has no table, so its pixels start right after the
// headers. Callers pass only frames that isValidFrame accepted, so compression is written as zero
// and planes as one.
std::vector<uint8_t> bmpBytes(const SnapshotFrame& frame)
{
    const codec::BitmapInfoHeader& h = frame.header;
    const uint32_t tableBytes = static_cast<uint32_t>(frame.colorTable.size());
    const uint32_t imageBytes = static_cast<uint32_t>(frame.pixels.size());
    const uint32_t offset = kBitmapFileHeaderSize + codec::BitmapInfoHeader::kSize + tableBytes;
    std::vector<uint8_t> out;
    out.reserve(offset + imageBytes);
    out.push_back('B');
    out.push_back('M');
    // Total file size: both headers, the table and the pixels.
    platform::appendLe32(out, offset + imageBytes);
    platform::appendLe16(out, 0);
    platform::appendLe16(out, 0);
    platform::appendLe32(out, offset);
    // The stored header always says what the file holds, whatever the frame's header claimed
    // about its own size fields.
    platform::appendLe32(out, codec::BitmapInfoHeader::kSize);
    platform::appendLe32(out, static_cast<uint32_t>(h.width));
    platform::appendLe32(out, static_cast<uint32_t>(h.height));
    platform::appendLe16(out, 1);
    platform::appendLe16(out, h.bitCount);
    platform::appendLe32(out, 0);
    // The image size field is the real pixel byte count, not the frame's own sizeImage.
    platform::appendLe32(out, imageBytes);
    platform::appendLe32(out, static_cast<uint32_t>(h.xPelsPerMeter));
    platform::appendLe32(out, static_cast<uint32_t>(h.yPelsPerMeter));
    platform::appendLe32(out, h.clrUsed);
    platform::appendLe32(out, h.clrImportant);
    out.insert(out.end(), frame.colorTable.begin(), frame.colorTable.end());
    out.insert(out.end(), frame.pixels.begin(), frame.pixels.end());
    return out;
}

// A name given by a caller is a plain file name inside the folder.
bool isPlainName(const std::string& name)
{
    // Rejects empty names, "." and "..", and anything with a slash, so a caller's name cannot
    // point outside the folder.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

} // namespace

// Bytes in one bitmap row, padded to a multiple of four. Width 3 at 24 bits is 72 bits, rounded up
// to 96 bits, so 12 bytes. Widths outside 1..kMaxSnapshotSide or depths outside 1..32 give 0, and
// the product is taken in 64 bits before rounding.
uint32_t bitmapRowBytes(int32_t width, int bitCount)
{
    if (width <= 0 || width > kMaxSnapshotSide || bitCount <= 0 || bitCount > 32)
        return 0;
    const uint64_t bits = static_cast<uint64_t>(width) * static_cast<uint64_t>(bitCount);
    return static_cast<uint32_t>(((bits + 31) / 32) * 4);
}

// Expected color table size in bytes, four per entry. 1-bit frames use clrUsed entries or 2, and
// 8-bit frames use clrUsed entries or 256 (1024 bytes). 4-bit frames are fixed at 16 entries
// whatever clrUsed says, and deeper pixels have no table.
uint32_t colorTableBytes(const codec::BitmapInfoHeader& header)
{
    switch (header.bitCount) {
    case 1:
        return (header.clrUsed ? header.clrUsed : 2) * 4;
    case 4:
        return 16 * 4;
    case 8:
        return header.clrUsed ? header.clrUsed * 4 : 1024;
    default:
        return 0;
    }
}

// A frame is storable only if it is uncompressed, has one of the listed depths, and its table and
// pixel buffers match the header exactly. A negative height (top-down rows) is accepted; only its
// magnitude is limited.
bool isValidFrame(const SnapshotFrame& frame)
{
    const codec::BitmapInfoHeader& h = frame.header;
    if (h.width <= 0 || h.width > kMaxSnapshotSide || h.height == 0 || frame.absHeight() > kMaxSnapshotSide)
        return false;
    if (h.compression != 0)
        return false;
    switch (h.bitCount) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        break;
    default:
        return false;
    }
    if (h.clrUsed > 256 || frame.colorTable.size() != colorTableBytes(h))
        return false;
    // Computed in 64 bits; the row size cannot be 0 here because width and depth were checked
    // above.
    const uint64_t image = static_cast<uint64_t>(bitmapRowBytes(h.width, h.bitCount)) * static_cast<uint64_t>(frame.absHeight());
    return frame.pixels.size() == image;
}

// strideBytes is the distance between source rows and must be at least width * 3. On bad arguments
// the returned frame carries only the capture time and no pixels.
SnapshotFrame makeFrame24(int width, int height, const uint8_t* bgrTopDown, size_t strideBytes, std::time_t captureTime)
{
    SnapshotFrame frame;
    frame.captureTime = captureTime;
    if (width <= 0 || height <= 0 || width > kMaxSnapshotSide || height > kMaxSnapshotSide || !bgrTopDown)
        return frame;
    const uint32_t rowBytes = bitmapRowBytes(width, 24);
    frame.header.width = width;
    frame.header.height = height;
    frame.header.bitCount = 24;
    frame.header.sizeImage = rowBytes * static_cast<uint32_t>(height);
    // Zero-filled first so the padding at each row end stays zero: width 3 gives 12-byte rows with
    // 9 copied bytes and 3 zero bytes.
    frame.pixels.assign(frame.header.sizeImage, 0);
    for (int y = 0; y < height; ++y) {
        // Bottom-up: the picture's top row is the file's last.
        std::memcpy(frame.pixels.data() + static_cast<size_t>(height - 1 - y) * rowBytes,
                    bgrTopDown + static_cast<size_t>(y) * strideBytes, static_cast<size_t>(width) * 3);
    }
    return frame;
}

// Names the file after the local capture time. When cameraIndex is not negative the name is
// prefixed with "C" and the one-based camera number, so index 2 gives "C3-<stamp>.bmp".
std::string snapshotBmpName(int cameraIndex, std::time_t captureTime)
{
    std::tm local {};
    ::localtime_r(&captureTime, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    if (cameraIndex >= 0)
        return "C" + std::to_string(cameraIndex + 1) + "-" + stamp + ".bmp";
    return std::string(stamp) + ".bmp";
}

// Drops the last four characters whatever they are, so "C3-x.bmp" becomes "C3-x.jpg". A name
// shorter than four characters gets ".jpg" appended.
std::string jpegNameFor(const std::string& bmpName)
{
    if (bmpName.size() < 4)
        return bmpName + ".jpg";
    return bmpName.substr(0, bmpName.size() - 4) + ".jpg";
}

// Returns the file name written, not the full path. The frame is checked before the name, a
// generated name is used when name is empty, and the folder is prepared only when one is given.
std::optional<std::string> writeBmpSnapshot(const SnapshotFrame& frame, const std::string& folder, int cameraIndex,
                                            const std::string& name, std::string* errorText)
{
    if (!isValidFrame(frame)) {
        setError(errorText, "the frame is not a bitmap that can be stored");
        return std::nullopt;
    }
    const std::string fileName = name.empty() ? snapshotBmpName(cameraIndex, frame.captureTime) : name;
    if (!isPlainName(fileName)) {
        setError(errorText, "not a file name: " + fileName);
        return std::nullopt;
    }
    if (!folder.empty() && !prepareFolder(folder, errorText))
        return std::nullopt;

    // A picture saved over an older one replaces it whole or not at all: a full disk never
    // costs the user the file that was there.
    platform::AtomicWriteOptions options;
    options.mode = kSnapshotMode;
    options.durability = platform::WriteDurability::CacheOnly;
    if (!platform::writeWholeFile(joinPath(folder, fileName), bmpBytes(frame), options, errorText))
        return std::nullopt;
    return fileName;
}

// Stores already encoded JPEG bytes; the name must be given and plain, and the data must not be
// empty.
std::optional<std::string> writeJpegFile(std::span<const uint8_t> jpeg, const std::string& folder, const std::string& name,
                                         std::string* errorText)
{
    if (!isPlainName(name)) {
        setError(errorText, "not a file name: " + name);
        return std::nullopt;
    }
    if (jpeg.empty()) {
        setError(errorText, "no picture to store as " + name);
        return std::nullopt;
    }
    if (!folder.empty() && !prepareFolder(folder, errorText))
        return std::nullopt;
    // Under a temporary name and renamed, so that a reader (the web folder's page, an
    // uploader, a mail being composed) never sees half a picture.
    platform::AtomicWriteOptions options;
    options.mode = kSnapshotMode;
    options.durability = platform::WriteDurability::CacheOnly;
    if (!platform::writeWholeFile(joinPath(folder, name), jpeg, options, errorText))
        return std::nullopt;
    return name;
}

// A given jpegName is checked before the frame and used as it is; otherwise the name is derived
// from the generated bitmap name.
std::optional<std::string> writeJpegSnapshot(const SnapshotFrame& frame, const std::string& folder, int cameraIndex,
                                             const std::string& jpegName, std::string* errorText)
{
    if (!jpegName.empty() && !isPlainName(jpegName)) {
        setError(errorText, "not a file name: " + jpegName);
        return std::nullopt;
    }
    if (!isValidFrame(frame)) {
        setError(errorText, "the frame is not a bitmap that can be stored");
        return std::nullopt;
    }
    const std::string name = jpegName.empty() ? jpegNameFor(snapshotBmpName(cameraIndex, frame.captureTime)) : jpegName;
    std::vector<uint8_t> jpeg;
    JpegEncoder encoder;
    const int width = frame.width();
    const int height = frame.absHeight();
    // The padded row size is the stride of the frame's own pixel buffer.
    const size_t stride = bitmapRowBytes(width, frame.header.bitCount);
    if (frame.header.bitCount == 24 && frame.header.compression == 0 && frame.header.height < 0) {
        // Top-down blue-green-red rows are what the encoder reads.
        if (!encoder.encode(PackedView { width, height, frame.pixels, stride, PackedLayout::Bgr24 }, kJpegQuality, jpeg,
                            errorText))
            return std::nullopt;
    } else {
        // Any other layout is read the way a bitmap file of it would be, in memory.
        std::vector<uint8_t> bgr;
        int decodedWidth = 0;
        int decodedHeight = 0;
        // Decoding the serialized file reuses the bitmap reader for every depth, table and row
        // order. It yields tightly packed blue-green-red rows of decodedWidth * 3 bytes.
        if (!decodeBmp(bmpBytes(frame), bgr, decodedWidth, decodedHeight, errorText))
            return std::nullopt;
        if (!encoder.encode(
                PackedView { decodedWidth, decodedHeight, bgr, static_cast<size_t>(decodedWidth) * 3, PackedLayout::Bgr24 },
                kJpegQuality, jpeg, errorText))
            return std::nullopt;
    }
    return writeJpegFile(jpeg, folder, name, errorText);
}

// Returns nothing for frames isValidFrame rejects, for depths below 8 bits, and for target sizes
// outside 1..kMaxSnapshotSide. The copy keeps depth, color table and capture time; only the size
// fields change.
std::optional<SnapshotFrame> scaleFrame(const SnapshotFrame& frame, int width, int height)
{
    // Whole-byte pixels only: below 8 bits a pixel is not a run of bytes that can be copied.
    if (!isValidFrame(frame) || frame.header.bitCount < 8)
        return std::nullopt;
    if (width <= 0 || height <= 0 || width > kMaxSnapshotSide || height > kMaxSnapshotSide)
        return std::nullopt;
    const int sourceWidth = frame.header.width;
    const int sourceHeight = frame.absHeight();
    const int bytesPerPixel = frame.header.bitCount / 8;
    const uint32_t sourceRow = bitmapRowBytes(sourceWidth, frame.header.bitCount);
    const uint32_t targetRow = bitmapRowBytes(width, frame.header.bitCount);

    SnapshotFrame scaled;
    scaled.header = frame.header;
    scaled.header.width = width;
    // Keeps the row order: a top-down frame stays top-down.
    scaled.header.height = frame.header.height < 0 ? -height : height;
    // Recomputed for the padded target rows so the result passes isValidFrame.
    scaled.header.sizeImage = targetRow * static_cast<uint32_t>(height);
    scaled.colorTable = frame.colorTable;
    scaled.captureTime = frame.captureTime;
    scaled.pixels.assign(scaled.header.sizeImage, 0);

    scaleNearest(frame.pixels.data(), sourceWidth, sourceHeight, sourceRow, bytesPerPixel, scaled.pixels.data(), width, height,
                 targetRow);
    return scaled;
}

} // namespace vantry::common
