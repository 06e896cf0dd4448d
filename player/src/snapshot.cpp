/*
 * Turns a playback picture into a snapshot frame, gives a snapshot its moment in the record, and
 * writes it as JPEG or BMP. SnapshotFrameOf packs four-byte BGRX pixels into 24-bit rows kept
 * top-down, marked by a negative header height. WriteSnapshot passes such frames to the JPEG
 * writer unchanged. Only for a BMP does it reverse the rows and flip the height's sign.
 */
#include "player/snapshot.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace vantry::player {

std::optional<common::SnapshotFrame> SnapshotFrameOf(const VideoFrame& frame, std::time_t captureTime)
{
    // The stride must cover four bytes per pixel, and the buffer must hold stride times height
    // bytes. For example, a width of 320 needs a stride of at least 1280.
    if (frame.width <= 0 || frame.height <= 0 || frame.width > common::kMaxSnapshotSide || frame.height > common::kMaxSnapshotSide
        || frame.stride < frame.width * 4
        || frame.bgrx.size() < static_cast<size_t>(frame.stride) * static_cast<size_t>(frame.height))
        return std::nullopt;
    // Top-down like the playback's picture: the caption is drawn on it and a JPEG made of it
    // without turning the rows over; only a BMP file turns them, once, as it is written.
    const uint32_t rowBytes = common::bitmapRowBytes(frame.width, 24);
    common::SnapshotFrame snapshot;
    snapshot.captureTime = captureTime;
    snapshot.header.width = frame.width;
    snapshot.header.height = -frame.height;
    snapshot.header.bitCount = 24;
    snapshot.header.sizeImage = rowBytes * static_cast<uint32_t>(frame.height);
    snapshot.pixels.assign(snapshot.header.sizeImage, 0);
    for (int y = 0; y < frame.height; ++y) {
        const uint8_t* in = frame.bgrx.data() + static_cast<size_t>(y) * static_cast<size_t>(frame.stride);
        uint8_t* out = snapshot.pixels.data() + static_cast<size_t>(y) * rowBytes;
        // Keeps the first three bytes of each pixel (blue, green, red) and drops the fourth.
        for (int x = 0; x < frame.width; ++x, in += 4, out += 3)
            std::copy(in, in + 3, out);
    }
    if (frame.width == 256 && frame.height == 240)
        return common::scaleFrame(snapshot, 320, 240);
    return snapshot;
}

std::time_t SnapshotMoment(const RecordTimes& times, int64_t position100ns, std::time_t now)
{
    // Without the record's times, the wall clock stands in for the moment.
    if (!times.hasInfo)
        return now;
    // Positions count 100 ns units, 10,000,000 to a second, and a negative position counts as 0.
    // For example, 25,000,000 adds 2 s, because the division truncates.
    return times.start + static_cast<std::time_t>(std::max<int64_t>(0, position100ns) / 10'000'000);
}

bool WriteSnapshot(const common::SnapshotFrame& frame, const std::string& path, std::string* errorText)
{
    const std::filesystem::path target(path);
    const std::string name = target.filename().string();
    // A path ending in a separator has an empty file name.
    if (name.empty()) {
        if (errorText != nullptr)
            *errorText = "not a file name: " + path;
        return false;
    }
    std::string extension = target.extension().string();
    // Lowercased, so ".JPG" takes the JPEG path. Any other extension, ".jpeg" among them, is
    // written as a BMP.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    constexpr int kNoCamera = -1;
    if (extension == ".jpg")
        return common::writeJpegSnapshot(frame, folder, kNoCamera, name, errorText).has_value();
    // A frame already bottom-up (positive height), or one isValidFrame rejects, goes to the writer
    // as it is.
    if (frame.header.height > 0 || !common::isValidFrame(frame))
        return common::writeBmpSnapshot(frame, folder, kNoCamera, name, errorText).has_value();
    // Bitmap files keep their rows bottom-up, as every snapshot file the station writes.
    common::SnapshotFrame bottomUp = frame;
    bottomUp.header.height = -frame.header.height;
    const size_t rowBytes = common::bitmapRowBytes(frame.width(), frame.header.bitCount);
    const int height = frame.absHeight();
    // Row y goes to row height-1-y. With a height of 240, row 0 becomes row 239.
    for (int y = 0; y < height; ++y)
        std::copy_n(frame.pixels.data() + static_cast<size_t>(y) * rowBytes, rowBytes,
                    bottomUp.pixels.data() + static_cast<size_t>(height - 1 - y) * rowBytes);
    return common::writeBmpSnapshot(bottomUp, folder, kNoCamera, name, errorText).has_value();
}

} // namespace vantry::player
