#include "station/notify/frame_image.h"

#include "codec/colour_converter.h"

namespace vantry::station::notify {

namespace {

codec::BitmapInfoHeader headerOf(const FrameFormat& format)
{
    codec::BitmapInfoHeader header;
    header.width = format.width;
    header.height = format.height;
    header.bitCount = static_cast<uint16_t>(format.bitCount);
    header.compression = format.compression;
    header.sizeImage = format.imageSize;
    return header;
}

} // namespace

bool frameToPicture(const FrameFormat& format, const uint8_t* data, size_t size, common::Picture& picture)
{
    const int width = format.width;
    const int height = format.absHeight();
    if (!data || width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
        picture = {};
        return false;
    }
    picture.width = width;
    picture.height = height;
    picture.stride = static_cast<size_t>(width) * 3;
    picture.pixels.resize(picture.stride * static_cast<size_t>(height));
    // The tables are built once per thread: pictures are made on the web, mail and FTP threads.
    thread_local codec::ColourConverter converter;
    if (!converter.toTopDownRgb24(headerOf(format), data, size, picture.pixels.data(), picture.stride,
                                  picture.pixels.size())) {
        picture = {};
        return false;
    }
    return true;
}

std::optional<common::Picture> frameToPicture(const FrameFormat& format, const uint8_t* data, size_t size,
                                              std::time_t captureTime)
{
    common::Picture picture;
    if (!frameToPicture(format, data, size, picture))
        return std::nullopt;
    picture.captureTime = captureTime;
    return picture;
}

} // namespace vantry::station::notify
