#include "station/notify/camera_pictures.h"

#include "common/jpeg_writer.h"
#include "station/core/hub/station_hub.h"
#include "station/notify/frame_image.h"

#include <chrono>
#include <ctime>

namespace vantry::station::notify {

namespace {
// A camera that delivers nothing for this long has no picture to give.
constexpr std::chrono::milliseconds kFrameWait { 500 };
} // namespace

common::CameraJpegSource cameraPicturesOf(StationHub& hub)
{
    return [&hub](int camera, int width, int height, common::JpegEncoder& encoder, std::vector<uint8_t>& jpeg,
                  std::time_t& captureTime) -> bool {
        CameraChannel* channel = hub.channel(camera);
        if (!channel)
            return false;
        // Kept per thread: the web's live video asks many times a second.
        thread_local std::vector<uint8_t> bytes;
        thread_local FrameJpegScratch scratch;
        FrameStamp stamp; // a fresh stamp: the newest frame, whoever saw it before
        FrameFormat format;
        const size_t size = channel->frameStore().getNewest(&bytes, stamp, kFrameWait, &format);
        if (size == 0)
            return false;
        if (!frameToJpeg(format, { bytes.data(), size }, width, height, common::kJpegQuality, encoder, jpeg, scratch))
            return false;
        captureTime = stamp.second > 0 ? static_cast<std::time_t>(stamp.second) : std::time(nullptr);
        return true;
    };
}

} // namespace vantry::station::notify
