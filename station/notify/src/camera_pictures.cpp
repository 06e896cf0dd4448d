#include "station/notify/camera_pictures.h"

#include "station/core/station_hub.h"
#include "station/notify/frame_image.h"

#include <chrono>
#include <ctime>

namespace vantry::station::notify {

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
        const auto picture = frameToPicture(format, bytes.data(), size);
        if (!picture)
            return std::nullopt;
        const std::time_t when = stamp.second > 0 ? static_cast<std::time_t>(stamp.second) : std::time(nullptr);
        return services::makeFrame24(picture->width, picture->height, picture->pixels.data(), picture->stride, when);
    };
}

} // namespace vantry::station::notify
