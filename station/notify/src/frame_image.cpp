/*
 * Turns a raw frame-store frame into a top-down blue-green-red picture or into a JPEG. Planar
 * 4:2:0 frames are read as contiguous planes with rows padded to four bytes, then either converted
 * pixel by pixel or handed straight to the encoder. Every other layout goes through the codec's
 * colour converter, described by a bitmap header built from the frame format. The JPEG path keeps
 * its intermediate pictures and planes in the caller's scratch so their buffers are reused.
 */
#include "station/notify/frame_image.h"

#include "codec/colour_converter.h"

namespace vantry::station::notify {

namespace {

// format.height is copied as it is, not absHeight(), so its sign reaches the converter.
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

bool isPlanar420(PixelFormat subtype)
{
    return subtype == PixelFormat::I420 || subtype == PixelFormat::Iyuv || subtype == PixelFormat::Yv12;
}

size_t padded4(size_t bytes)
{
    // Rounds up to a multiple of four: width 641 gives a luma stride of 644, and its chroma width
    // 321 gives a stride of 324.
    return (bytes + 3) & ~size_t(3);
}

} // namespace

bool frameToPicture(const FrameFormat& format, const uint8_t* data, size_t size, common::Picture& picture)
{
    const int width = format.width;
    const int height = format.absHeight();
    // Sizes outside 1..kMaxPictureSide are rejected before anything is allocated; resetting the
    // picture leaves a reused one with no stale pixels.
    if (!data || width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
        picture = {};
        return false;
    }
    picture.width = width;
    picture.height = height;
    picture.stride = static_cast<size_t>(width) * 3;
    // Rows are packed at three bytes per pixel; resize keeps the vector's capacity when the size
    // repeats.
    picture.pixels.resize(picture.stride * static_cast<size_t>(height));
    // The tables are built once per thread: pictures are made on the web, mail and FTP threads.
    thread_local codec::ColourConverter converter;
    if (isPlanar420(format.subtype)) {
        // 4:2:0 of any size, odd ones included, as the frame store keeps it; each pixel by the
        // converter's studio-range rule.
        common::I420View view;
        if (!common::viewContiguousI420({ data, size }, width, height, padded4(static_cast<size_t>(width)),
                                        padded4(static_cast<size_t>((width + 1) / 2)), format.subtype == PixelFormat::Yv12,
                                        view)) {
            picture = {};
            return false;
        }
        // Each chroma sample covers 2x2 pixels: row y reads chroma row y/2 and pixel x reads
        // sample x/2, so width 5 uses chroma columns 0, 0, 1, 1, 2. The outputs are passed as
        // out[2], out[1], out[0] so the bytes land as blue, green, red.
        for (int y = 0; y < height; ++y) {
            const uint8_t* luma = view.y.data() + static_cast<size_t>(y) * view.yStride;
            const uint8_t* u = view.u.data() + static_cast<size_t>(y / 2) * view.uStride;
            const uint8_t* v = view.v.data() + static_cast<size_t>(y / 2) * view.vStride;
            uint8_t* out = picture.row(y);
            for (int x = 0; x < width; ++x, out += 3)
                converter.studioToRgb(luma[x], u[x / 2], v[x / 2], out[2], out[1], out[0]);
        }
        return true;
    }
    // The converter writes top-down rows into the picture's buffer, given its stride and capacity.
    if (!converter.toTopDownRgb24(headerOf(format), data, size, picture.pixels.data(), picture.stride, picture.pixels.size())) {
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

bool frameToJpeg(const FrameFormat& format, std::span<const uint8_t> frame, int width, int height, int quality,
                 common::JpegEncoder& encoder, std::vector<uint8_t>& jpeg, FrameJpegScratch& scratch, std::string* errorText)
{
    // Cleared first so an early failure returns an empty JPEG rather than an earlier frame's.
    jpeg.clear();
    const int frameWidth = format.width;
    const int frameHeight = format.absHeight();
    // Scaling happens only when both sides are positive and differ from the frame's, so 0 x 0, or
    // 640 x 480 for a 640 x 480 frame, encodes at the frame's own size.
    const bool scale = width > 0 && height > 0 && (width != frameWidth || height != frameHeight);
    if (isPlanar420(format.subtype)) {
        // The frame store keeps 4:2:0 planes one after another, rows padded to four bytes.
        common::I420View view;
        if (!common::viewContiguousI420(frame, frameWidth, frameHeight, padded4(static_cast<size_t>(frameWidth)),
                                        padded4(static_cast<size_t>((frameWidth + 1) / 2)), format.subtype == PixelFormat::Yv12,
                                        view, errorText))
            return false;
        if (scale) {
            if (!common::scaleI420(view, width, height, scratch.planes)) {
                if (errorText)
                    *errorText = "cannot scale the picture to " + std::to_string(width) + "x" + std::to_string(height);
                return false;
            }
            // The view now points into scratch.planes, which must stay untouched until the encode
            // below.
            view = scratch.planes.view();
        }
        return encoder.encode(view, quality, jpeg, errorText);
    }
    if (!frameToPicture(format, frame.data(), frame.size(), scratch.picture)) {
        if (errorText)
            *errorText = std::string("not a picture of layout ") + subtypeName(format.subtype);
        return false;
    }
    if (scale) {
        if (!common::scalePicture(scratch.picture, width, height, scratch.scaled)) {
            if (errorText)
                *errorText = "cannot scale the picture to " + std::to_string(width) + "x" + std::to_string(height);
            return false;
        }
        return encoder.encode(scratch.scaled, quality, jpeg, errorText);
    }
    return encoder.encode(scratch.picture, quality, jpeg, errorText);
}

} // namespace vantry::station::notify
