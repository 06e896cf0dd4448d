#include "station/ui/camera_pictures.h"

#include "station/core/hub/station_hub.h"
#include "station/ui/frame_image.h"

#include <chrono>
#include <ctime>

namespace vantry::station::ui {

namespace {
// A camera that delivers nothing for this long has no picture to give.
constexpr std::chrono::milliseconds kFrameWait { 500 };
} // namespace

CameraPictureSource cameraPicturesOf(StationHub& hub)
{
    return [&hub](int camera) -> std::optional<services::SnapshotFrame> {
        CameraChannel* channel = hub.channel(camera);
        if (!channel)
            return std::nullopt;
        std::vector<uint8_t> bytes;
        FrameStamp stamp; // a fresh stamp: the newest frame, whoever saw it before
        FrameFormat format;
        const size_t size = channel->frameStore().GetNewest(&bytes, stamp, kFrameWait, &format);
        if (size == 0)
            return std::nullopt;
        const QImage image = frameToImage(format, bytes.data(), size).convertToFormat(QImage::Format_BGR888);
        if (image.isNull())
            return std::nullopt;
        const std::time_t when = stamp.second > 0 ? static_cast<std::time_t>(stamp.second) : std::time(nullptr);
        // Top-down rows, as the picture has them (a negative height says so).
        services::SnapshotFrame frame = services::makeFrame24(image.width(), image.height(), image.constBits(),
                                                              static_cast<size_t>(image.bytesPerLine()), when);
        return frame;
    };
}

} // namespace vantry::station::ui
