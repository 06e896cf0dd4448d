#include "player/snapshot.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace vantry::player {

std::optional<common::SnapshotFrame> SnapshotFrameOf(const VideoFrame& frame, std::time_t captureTime)
{
    if (frame.width <= 0 || frame.height <= 0 || frame.width > common::kMaxSnapshotSide
        || frame.height > common::kMaxSnapshotSide || frame.stride < frame.width * 4
        || frame.bgrx.size() < static_cast<size_t>(frame.stride) * static_cast<size_t>(frame.height))
        return std::nullopt;
    std::vector<uint8_t> bgr(static_cast<size_t>(frame.width) * 3 * static_cast<size_t>(frame.height));
    for (int y = 0; y < frame.height; ++y) {
        const uint8_t* in = frame.bgrx.data() + static_cast<size_t>(y) * static_cast<size_t>(frame.stride);
        uint8_t* out = bgr.data() + static_cast<size_t>(y) * static_cast<size_t>(frame.width) * 3;
        for (int x = 0; x < frame.width; ++x, in += 4, out += 3)
            std::copy(in, in + 3, out);
    }
    common::SnapshotFrame snapshot =
        common::makeFrame24(frame.width, frame.height, bgr.data(), static_cast<size_t>(frame.width) * 3, captureTime);
    if (frame.width == 256 && frame.height == 240)
        return common::scaleFrame(snapshot, 320, 240);
    return snapshot;
}

std::time_t SnapshotMoment(const RecordTimes& times, int64_t position100ns, std::time_t now)
{
    if (!times.hasInfo)
        return now;
    return times.start + static_cast<std::time_t>(std::max<int64_t>(0, position100ns) / 10'000'000);
}

bool WriteSnapshot(const common::SnapshotFrame& frame, const std::string& path, std::string* errorText)
{
    const std::filesystem::path target(path);
    const std::string name = target.filename().string();
    if (name.empty()) {
        if (errorText != nullptr)
            *errorText = "not a file name: " + path;
        return false;
    }
    std::string extension = target.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    // No camera: the temporary bitmap of a JPEG is named after the moment alone.
    constexpr int kNoCamera = -1;
    if (extension == ".jpg")
        return common::writeJpegSnapshot(frame, folder, kNoCamera, name, errorText).has_value();
    return common::writeBmpSnapshot(frame, folder, kNoCamera, name, errorText).has_value();
}

} // namespace vantry::player
