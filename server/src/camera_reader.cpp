/*
 * Checks a camera's format block and reads its pictures. cameraFormatOf turns a parsed format
 * block into a CameraFormat only when requiredFrameBytes finds the layout, size and bit count
 * consistent, and the declared image size is at least that large and within the frame payload cap.
 * CameraReader puts one mutex around a per-camera reader. readFormat reads the mailbox, parses and
 * checks the block, and only then stores the format. peekPicture and readPicture read a frame of
 * exactly the expected size, the first with no destination buffer, and both refuse while the
 * reader is not active.
 */
#include "server/camera_reader.h"

#include "codec/frame_planes.h"

namespace vantry::server {

size_t requiredFrameBytes(PixelFormat layout, int width, int height, int bitCount)
{
    // Sizes outside one to twice the codec's maximum give 0, the value every caller takes as "not
    // accepted".
    if (width <= 0 || height <= 0 || width > codec::kMaxPictureWidth * 2 || height > codec::kMaxPictureHeight * 2)
        return 0;
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    switch (layout) {
    case PixelFormat::I420:
    case PixelFormat::Yv12:
        if (width % 2 || height % 2)
            return 0;
        // 4:2:0 layouts hold a full luma plane and two quarter-size chroma planes: 640x480 gives
        // 307200 + 2 * 76800 = 460800 bytes.
        return w * h + 2 * (w / 2) * (h / 2);
    case PixelFormat::Yvu9:
        if (width % 4 || height % 4)
            return 0;
        // Chroma here is subsampled 4x4 both ways: 160x120 gives 19200 + 2 * 1200 = 21600 bytes.
        return w * h + 2 * (w / 4) * (h / 4);
    case PixelFormat::Yuy2:
        // Pixels are packed in pairs of two bytes each, so the width must be even.
        return width % 2 ? 0 : w * 2 * h;
    case PixelFormat::Rgb24:
    case PixelFormat::Rgb32:
    case PixelFormat::Rgb555: {
        const int bytesPerPixel = layout == PixelFormat::Rgb24 ? 3 : layout == PixelFormat::Rgb32 ? 4 : 2;
        if (bitCount != bytesPerPixel * 8 && !(layout == PixelFormat::Rgb555 && bitCount == 16))
            return 0;
        // Rows are padded to a multiple of four bytes: a 3-pixel RGB24 row of 9 bytes takes 12.
        return ((w * static_cast<size_t>(bytesPerPixel) + 3) & ~size_t { 3 }) * h;
    }
    default: // a layout the server does not take
        break;
    }
    return 0;
}

std::optional<CameraFormat> cameraFormatOf(const common::FormatBlock& block)
{
    CameraFormat format;
    format.header = block.header;
    format.layout = common::pixelFormatOfSubtype(block.subtype);
    if (format.layout == PixelFormat::Unknown)
        return std::nullopt;
    const bool rgb =
        format.layout == PixelFormat::Rgb24 || format.layout == PixelFormat::Rgb32 || format.layout == PixelFormat::Rgb555;
    // INT32_MIN has no positive counterpart, so the negation below would overflow.
    if (block.header.height == INT32_MIN)
        return std::nullopt;
    format.width = block.header.width;
    format.height = block.header.height < 0 ? -block.header.height : block.header.height;
    // RGB rows come in either order: a negative height means the first stored row is the top.
    format.bottomUp = rgb && block.header.height > 0;
    const size_t needed = requiredFrameBytes(format.layout, format.width, format.height, block.header.bitCount);
    // The declared image size may be larger than the computed one, but never smaller, and never
    // above the largest frame payload.
    if (needed == 0 || block.header.sizeImage < needed || block.header.sizeImage > common::kMaxFramePayloadBytes)
        return std::nullopt;
    format.frameBytes = block.header.sizeImage;
    return format;
}

CameraReader::CameraReader(int cameraIndex)
    : cameraIndex_(cameraIndex)
    , reader_(cameraIndex)
{
}

std::optional<std::vector<uint8_t>> CameraReader::readMailbox()
{
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> data;
    if (!reader_.read(&data, nullptr))
        return std::nullopt;
    return data;
}

bool CameraReader::readFormat()
{
    const auto data = readMailbox();
    if (!data)
        return false;
    const auto block = common::parseFormatBlock(*data);
    if (!block)
        return false;
    const auto format = cameraFormatOf(*block);
    if (!format)
        return false;
    // The format is replaced only after every check has passed, so a failed read keeps the
    // previous one.
    std::lock_guard lock(mutex_);
    format_ = format;
    return true;
}

std::optional<CameraFormat> CameraReader::format() const
{
    std::lock_guard lock(mutex_);
    return format_;
}

bool CameraReader::peekPicture(uint32_t frameBytes, common::FrameStamps* stamps)
{
    if (!active_)
        return false;
    std::lock_guard lock(mutex_);
    const auto length = reader_.readInto(nullptr, frameBytes, stamps);
    // A read of any other length counts as a failure, so a picture of the wrong size is never
    // used.
    return length && *length == frameBytes;
}

bool CameraReader::readPicture(uint8_t* buffer, uint32_t frameBytes, common::FrameStamps* stamps)
{
    if (!active_)
        return false;
    std::lock_guard lock(mutex_);
    const auto length = reader_.readInto(buffer, frameBytes, stamps);
    return length && *length == frameBytes;
}

std::string CameraReader::lastError() const
{
    std::lock_guard lock(mutex_);
    return reader_.lastError();
}

} // namespace vantry::server
