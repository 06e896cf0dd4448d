// A camera frame as an image to paint: the picture the notification library makes from it,
// handed to Qt without another copy or conversion.
#pragma once

#include "common/picture.h"
#include "station/core/capture/video_format.h"
#include "station/notify/frame_image.h"

#include <QImage>

#include <memory>

namespace vantry::station::ui {

// The image keeps the picture alive for as long as it (or a copy of it) lives.
inline QImage imageOf(common::Picture picture)
{
    if (picture.empty())
        return {};
    auto owned = std::make_unique<common::Picture>(std::move(picture));
    uchar* bits = owned->pixels.data();
    const int width = owned->width;
    const int height = owned->height;
    const auto stride = static_cast<qsizetype>(owned->stride);
    return QImage(
        bits, width, height, stride, QImage::Format_BGR888, [](void* kept) { delete static_cast<common::Picture*>(kept); },
        owned.release());
}

// A null image for a frame that is no picture (an unknown layout, a short frame).
inline QImage frameImage(const FrameFormat& format, const uint8_t* data, size_t size)
{
    auto picture = notify::frameToPicture(format, data, size);
    return picture ? imageOf(std::move(*picture)) : QImage();
}

} // namespace vantry::station::ui
