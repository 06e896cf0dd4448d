// Snapshots: one camera frame stored as a BMP or JPEG file. The frame is a device-independent
// bitmap (information header, optional colour table, rows padded to 4 bytes) with the time it
// was captured. Every writer of pictures in the station (event mails, FTP uploads, the web
// folder, the Snapshot dialog) goes through these functions.
#pragma once

#include "codec/bitmap_info_header.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantry::common {

// Snapshots are 24 bits a pixel unless a frame says otherwise.
inline codec::BitmapInfoHeader snapshotBitmapHeader()
{
    codec::BitmapInfoHeader header;
    header.bitCount = 24;
    return header;
}

inline constexpr uint32_t kBitmapFileHeaderSize = 14;
// Largest side accepted from a file or a frame; keeps every size computation far from overflow.
inline constexpr int32_t kMaxSnapshotSide = 8192;

struct SnapshotFrame {
    codec::BitmapInfoHeader header = snapshotBitmapHeader();
    std::vector<uint8_t> colorTable; // 4 bytes an entry, empty for 16, 24 and 32 bits
    std::vector<uint8_t> pixels;
    std::time_t captureTime = 0;

    int width() const { return header.width; }
    int absHeight() const { return header.height < 0 ? -header.height : header.height; }
};

// Bytes of one row of a bitmap, padded to 4 bytes (0 for nonsense sizes).
uint32_t bitmapRowBytes(int32_t width, int bitCount);
// Bytes of the colour table a bitmap of this header carries.
uint32_t colorTableBytes(const codec::BitmapInfoHeader& header);
// A frame whose header, table and pixels agree with each other (sizes, limits).
bool isValidFrame(const SnapshotFrame& frame);

// A 24-bit bottom-up frame from rows of blue-green-red pixels given top row first.
SnapshotFrame makeFrame24(int width, int height, const uint8_t* bgrTopDown, size_t strideBytes, std::time_t captureTime);

// "C%d-%Y%m%d-%H%M%S.bmp" with the one-based camera number, or "%Y%m%d-%H%M%S.bmp" for
// camera -1; local time.
std::string snapshotBmpName(int cameraIndex, std::time_t captureTime);
// The JPEG name is the BMP name with ".jpg" in place of its last four characters.
std::string jpegNameFor(const std::string& bmpName);

// Writes the frame as a BMP file: 14-byte file header, information header, colour table,
// pixels. With an empty name the automatic name is used; the name written is returned.
// Missing folders are created. Empty on failure, with the reason in errorText.
std::optional<std::string> writeBmpSnapshot(const SnapshotFrame& frame, const std::string& folder, int cameraIndex,
                                            const std::string& name = {}, std::string* errorText = nullptr);

// Writes the frame as a baseline JPEG at quality 80 under the given name (or the automatic
// one with ".jpg"), encoded in memory. Returns the JPEG name, empty on failure.
std::optional<std::string> writeJpegSnapshot(const SnapshotFrame& frame, const std::string& folder, int cameraIndex,
                                             const std::string& jpegName = {}, std::string* errorText = nullptr);

// Writes finished JPEG bytes as the file `name` in folder (created when missing), replacing a
// file of that name whole, readable by the user only like every snapshot. Returns the name,
// empty on failure with the reason.
std::optional<std::string> writeJpegFile(std::span<const uint8_t> jpeg, const std::string& folder, const std::string& name,
                                         std::string* errorText = nullptr);

// Nearest-neighbour scaling in 8.8 fixed point; the header and colour table are copied with
// the new size. Empty for an invalid frame, a target size out of range or a layout whose
// pixels are not whole bytes (below 8 bits).
std::optional<SnapshotFrame> scaleFrame(const SnapshotFrame& frame, int width, int height);

} // namespace vantry::common
