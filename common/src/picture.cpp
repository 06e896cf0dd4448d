/*
 * Validates, wraps and scales pictures held either as packed three-byte-per-pixel rasters
 * (Picture) or as planar 4:2:0 YUV. I420View holds borrowed bytes and I420Buffer owns its planes.
 * Every path bounds sizes by kMaxSnapshotSide. checkI420 and viewContiguousI420 confirm that every
 * plane's rows fit in its bytes before any pixel is touched. scalePicture and scaleI420 run such
 * checks before handing plane pointers to scaleNearest, which relies on its callers for bounds.
 * Error text is written only when the caller passes somewhere to put it.
 */
#include "common/picture.h"

#include "common/snapshot.h"

#include <cstring>

namespace vantry::common {

namespace {

void setError(std::string* errorText, std::string text)
{
    if (errorText)
        *errorText = std::move(text);
}

// Whether `rows` rows of `rowBytes` bytes, `stride` apart, fit in `bytes` (the last row needs
// only its own bytes, not a whole stride). Written so that no product can overflow.
bool planeFits(size_t bytes, size_t stride, size_t rowBytes, size_t rows)
{
    // Example: 100 bytes, stride 30, rows of 10 and 4 rows. The last row ends at 3 × 30 + 10 =
    // 100, and (100 - 10) / 3 = 30 is not below 30, so it fits. With 99 bytes, 89 / 3 = 29 < 30
    // and it does not.
    if (stride < rowBytes || rowBytes > bytes)
        return false;
    return rows <= 1 || stride <= (bytes - rowBytes) / (rows - 1);
}

} // namespace

Picture makePicture(int width, int height, std::time_t captureTime)
{
    Picture picture;
    picture.captureTime = captureTime;
    // An out-of-range size leaves the picture with no pixels, keeping only the capture time.
    if (width <= 0 || height <= 0 || width > kMaxSnapshotSide || height > kMaxSnapshotSide)
        return picture;
    picture.width = width;
    picture.height = height;
    // Rows are packed at three bytes per pixel, and the pixels start zeroed.
    picture.stride = static_cast<size_t>(width) * 3;
    picture.pixels.assign(picture.stride * static_cast<size_t>(height), 0);
    return picture;
}

bool checkI420(const I420View& view, std::string* errorText)
{
    if (view.width <= 0 || view.height <= 0 || view.width > kMaxSnapshotSide || view.height > kMaxSnapshotSide) {
        setError(errorText, "picture size " + std::to_string(view.width) + "x" + std::to_string(view.height) + " out of range");
        return false;
    }
    const auto width = static_cast<size_t>(view.width);
    const auto height = static_cast<size_t>(view.height);
    // Chroma planes are half the luma size, rounded up, so a 5x3 picture has 3x2 chroma.
    const size_t chromaWidth = (width + 1) / 2;
    const size_t chromaHeight = (height + 1) / 2;
    struct Plane {
        const char* name;
        std::span<const uint8_t> bytes;
        size_t stride, rowBytes, rows;
    };
    const Plane planes[] = {
        { "luma", view.y, view.yStride, width, height },
        { "blue chroma", view.u, view.uStride, chromaWidth, chromaHeight },
        { "red chroma", view.v, view.vStride, chromaWidth, chromaHeight },
    };
    for (const Plane& plane : planes) {
        // A null data pointer gets its own message, apart from a plane that is merely too short.
        if (!plane.bytes.data()) {
            setError(errorText, std::string("no ") + plane.name + " plane");
            return false;
        }
        // This is checked ahead of planeFits, which also refuses the case, so the message names
        // the stride rather than the size.
        if (plane.stride < plane.rowBytes) {
            setError(errorText,
                     std::string(plane.name) + " stride " + std::to_string(plane.stride) + " is shorter than a row of "
                         + std::to_string(plane.rowBytes) + " bytes");
            return false;
        }
        if (!planeFits(plane.bytes.size(), plane.stride, plane.rowBytes, plane.rows)) {
            setError(errorText,
                     std::string(plane.name) + " plane of " + std::to_string(plane.bytes.size()) + " bytes is shorter than its "
                         + std::to_string(plane.rows) + " rows");
            return false;
        }
    }
    return true;
}

bool viewContiguousI420(std::span<const uint8_t> buffer, int width, int height, size_t yStride, size_t chromaStride, bool swapVu,
                        I420View& view, std::string* errorText)
{
    if (width <= 0 || height <= 0 || width > kMaxSnapshotSide || height > kMaxSnapshotSide) {
        setError(errorText, "picture size " + std::to_string(width) + "x" + std::to_string(height) + " out of range");
        return false;
    }
    const auto rows = static_cast<size_t>(height);
    const size_t chromaRows = (rows + 1) / 2;
    // Strides are bounded by the side limit before they are multiplied, so nothing overflows.
    constexpr size_t kMaxStride = static_cast<size_t>(kMaxSnapshotSide) * 4;
    // Each stride must cover a row and stay within four times the side limit.
    if (yStride < static_cast<size_t>(width) || chromaStride < (static_cast<size_t>(width) + 1) / 2 || yStride > kMaxStride
        || chromaStride > kMaxStride) {
        setError(errorText,
                 "strides " + std::to_string(yStride) + "/" + std::to_string(chromaStride) + " do not fit a width of "
                     + std::to_string(width));
        return false;
    }
    // The buffer holds the luma plane and then two equal chroma planes back to back. Example: 4x4
    // with strides 4 and 2 needs 16 + 2 × 4 = 24 bytes.
    const size_t lumaBytes = yStride * rows;
    const size_t chromaBytes = chromaStride * chromaRows;
    if (buffer.size() < lumaBytes + 2 * chromaBytes) {
        setError(errorText,
                 "frame of " + std::to_string(buffer.size()) + " bytes is shorter than a " + std::to_string(width) + "x"
                     + std::to_string(height) + " 4:2:0 picture");
        return false;
    }
    view.width = width;
    view.height = height;
    view.y = buffer.subspan(0, lumaBytes);
    const auto first = buffer.subspan(lumaBytes, chromaBytes);
    const auto second = buffer.subspan(lumaBytes + chromaBytes, chromaBytes);
    // With swapVu, the second chroma plane is taken as blue instead of the first, for buffers that
    // store red chroma before blue.
    view.u = swapVu ? second : first;
    view.v = swapVu ? first : second;
    view.yStride = yStride;
    view.uStride = chromaStride;
    view.vStride = chromaStride;
    return true;
}

void scaleNearest(const uint8_t* source, int sourceWidth, int sourceHeight, size_t sourceStride, int bytesPerPixel,
                  uint8_t* target, int width, int height, size_t targetStride)
{
    // Steps are source pixels per target pixel in 8.8 fixed point, rounded down. Example: 640 to
    // 320 gives 512, so target x 3 reads source x 1536 >> 8 = 6. Because the steps round down,
    // every source index stays below the source size. width and height must be positive, since
    // they are divisors.
    const uint32_t stepX = static_cast<uint32_t>(sourceWidth) * 256u / static_cast<uint32_t>(width);
    const uint32_t stepY = static_cast<uint32_t>(sourceHeight) * 256u / static_cast<uint32_t>(height);
    const auto bpp = static_cast<size_t>(bytesPerPixel);
    for (int y = 0; y < height; ++y) {
        const uint32_t sourceY = (static_cast<uint32_t>(y) * stepY) >> 8;
        const uint8_t* from = source + static_cast<size_t>(sourceY) * sourceStride;
        uint8_t* to = target + static_cast<size_t>(y) * targetStride;
        // One-byte pixels, as in each I420 plane, are copied directly without memcpy.
        if (bpp == 1) {
            for (int x = 0; x < width; ++x)
                to[x] = from[(static_cast<uint32_t>(x) * stepX) >> 8];
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const uint32_t sourceX = (static_cast<uint32_t>(x) * stepX) >> 8;
            std::memcpy(to + static_cast<size_t>(x) * bpp, from + static_cast<size_t>(sourceX) * bpp, bpp);
        }
    }
}

bool scalePicture(const Picture& picture, int width, int height, Picture& scaled)
{
    // The source must hold height - 1 full strides plus the width × 3 bytes of its last row.
    if (picture.empty() || picture.stride < static_cast<size_t>(picture.width) * 3
        || picture.pixels.size()
            < picture.stride * static_cast<size_t>(picture.height - 1) + static_cast<size_t>(picture.width) * 3)
        return false;
    if (width <= 0 || height <= 0 || width > kMaxSnapshotSide || height > kMaxSnapshotSide)
        return false;
    // scaled is written only after both checks pass, so on failure it keeps what it had.
    scaled.width = width;
    scaled.height = height;
    // The result is packed at width × 3 bytes per row whatever the source stride, and it keeps the
    // source's capture time.
    scaled.stride = static_cast<size_t>(width) * 3;
    scaled.captureTime = picture.captureTime;
    scaled.pixels.resize(scaled.stride * static_cast<size_t>(height));
    scaleNearest(picture.pixels.data(), picture.width, picture.height, picture.stride, 3, scaled.pixels.data(), width, height,
                 scaled.stride);
    return true;
}

I420View I420Buffer::view(YuvRange range) const
{
    I420View out;
    out.width = width;
    out.height = height;
    out.y = y;
    out.u = u;
    out.v = v;
    // The planes are taken as tightly packed, so the strides equal the luma width and the
    // rounded-up chroma width, while the range comes from the caller.
    out.yStride = static_cast<size_t>(width);
    out.uStride = out.vStride = static_cast<size_t>((width + 1) / 2);
    out.range = range;
    return out;
}

bool scaleI420(const I420View& frame, int width, int height, I420Buffer& scaled)
{
    // The source is checked through checkI420 and the target size against the same side limit
    // before anything is resized.
    if (!checkI420(frame) || width <= 0 || height <= 0 || width > kMaxSnapshotSide || height > kMaxSnapshotSide)
        return false;
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    scaled.width = width;
    scaled.height = height;
    scaled.y.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    scaled.u.resize(static_cast<size_t>(chromaWidth) * static_cast<size_t>(chromaHeight));
    scaled.v.resize(scaled.u.size());
    scaleNearest(frame.y.data(), frame.width, frame.height, frame.yStride, 1, scaled.y.data(), width, height,
                 static_cast<size_t>(width));
    // Each chroma plane is scaled from its own rounded-up source size to the rounded-up target
    // size, keeping the 4:2:0 relation. Example: 5x5 to 3x3 maps 3x3 chroma onto 2x2.
    const int sourceChromaWidth = (frame.width + 1) / 2;
    const int sourceChromaHeight = (frame.height + 1) / 2;
    scaleNearest(frame.u.data(), sourceChromaWidth, sourceChromaHeight, frame.uStride, 1, scaled.u.data(), chromaWidth,
                 chromaHeight, static_cast<size_t>(chromaWidth));
    scaleNearest(frame.v.data(), sourceChromaWidth, sourceChromaHeight, frame.vStride, 1, scaled.v.data(), chromaWidth,
                 chromaHeight, static_cast<size_t>(chromaWidth));
    return true;
}

} // namespace vantry::common
