// The picture that parts hand each other (mail, FTP, the web server, the snapshot dialog, the
// player and the viewer), and a read-only view of a 4:2:0 frame as it leaves a camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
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
bool viewContiguousI420(std::span<const uint8_t> buffer, int width, int height, size_t yStride, size_t chromaStride, bool swapVu,
                        I420View& view, std::string* errorText = nullptr);

// Nearest-neighbour scaling of rows of whole-byte pixels: target pixel x takes source pixel
// (x * step) >> 8 with step = sourceWidth * 256 / width, the same down the rows. The one rule
// every picture of the system is scaled by. The caller checks sizes and buffers.
void scaleNearest(const uint8_t* source, int sourceWidth, int sourceHeight, size_t sourceStride, int bytesPerPixel,
                  uint8_t* target, int width, int height, size_t targetStride);

// A picture scaled to width x height into `scaled` (its buffer reused from call to call).
// False for an empty picture or a size out of range.
bool scalePicture(const Picture& picture, int width, int height, Picture& scaled);

// A 4:2:0 frame in planes of its own, packed rows (a scaled copy of a camera's frame).
struct I420Buffer {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;
    I420View view(YuvRange range = YuvRange::Studio) const;
};

// The frame scaled to width x height, each plane on its own (the chroma planes to the halved
// size, rounded up); buffers reused. False for a frame that fails checkI420 or a size out of
// range.
bool scaleI420(const I420View& frame, int width, int height, I420Buffer& scaled);

class JpegEncoder;

// Where the parts that send or serve pictures (mail, FTP, the web server) get a camera's
// newest frame: as JPEG bytes of width x height (0 x 0: as captured), made with the caller's
// encoder (one per thread) and written into `jpeg`; `captureTime` is when the frame was taken.
// False when the camera has no frame to give. Called on the callers' own threads.
using CameraJpegSource = std::function<bool(int camera, int width, int height, JpegEncoder& encoder, std::vector<uint8_t>& jpeg,
                                            std::time_t& captureTime)>;

} // namespace vantry::common
