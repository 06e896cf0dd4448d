// The picture that parts hand each other (mail, FTP, the web server, the snapshot dialog, the
// player and the viewer), and a read-only view of a 4:2:0 frame as it leaves a camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

namespace vantry::common {

// Rows top-down, three bytes a pixel in blue-green-red order: the order bitmaps store, so a BMP
// is written without swapping bytes, and one the JPEG encoder reads directly. Rows are
// `stride` bytes apart (at least width * 3).
struct Picture {
    int width = 0;
    int height = 0;
    size_t stride = 0;
    std::vector<uint8_t> pixels;
    std::time_t captureTime = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    const uint8_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * stride; }
    uint8_t* row(int y) { return pixels.data() + static_cast<size_t>(y) * stride; }
};

// Makes a picture of the given size with rows packed to width * 3 (pixels zeroed); an empty
// picture for a size out of range.
Picture makePicture(int width, int height, std::time_t captureTime = 0);

// The luma and chroma levels a 4:2:0 frame uses: cameras and capture cards deliver the studio
// range (luma 16..235, chroma 16..240); full range uses 0..255 for all three.
enum class YuvRange { Studio, Full };

// A 4:2:0 frame in three planes, top-down. The chroma planes have (width + 1) / 2 columns and
// (height + 1) / 2 rows. Each plane is a span, so that a reader never goes past its end.
struct I420View {
    int width = 0;
    int height = 0;
    std::span<const uint8_t> y;
    std::span<const uint8_t> u; // Cb
    std::span<const uint8_t> v; // Cr
    size_t yStride = 0;
    size_t uStride = 0;
    size_t vStride = 0;
    YuvRange range = YuvRange::Studio;
};

// Checks that every row of every plane lies inside its span. False with the reason otherwise.
bool checkI420(const I420View& view, std::string* errorText = nullptr);

// A view of one contiguous buffer holding Y, then U, then V (swapVu: Y, V, U as YV12 has it),
// with the given strides. False with the reason when the buffer is shorter than that layout.
// The view's range is left as it was (studio for a new view).
bool viewContiguousI420(std::span<const uint8_t> buffer, int width, int height, size_t yStride, size_t chromaStride,
                        bool swapVu, I420View& view, std::string* errorText = nullptr);

} // namespace vantry::common
