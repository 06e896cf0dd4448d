// What one live 640x480 JPEG for the web costs, from the camera's newest frame (4:2:0, rows
// padded to four bytes as capture delivers them) to the finished JPEG bytes.
//
// BM_WebJpegToday follows the station's former path step by step (kept here as the
// yardstick): the frame copied out of the store, converted to RGB by a scalar loop per pixel,
// converted again by Qt, copied into a bottom-up bitmap, flipped back top-down and handed to a
// fresh libjpeg compressor, which converts it back to 4:2:0. BM_WebJpegFromPlanes takes the
// station's present path: the frame copied out the same way and its planes handed to the
// shared encoder (it also reports how far the decoded pictures of the two paths lie apart);
// BM_WebJpegFromPlanesServedSize the same at the web's default 320 x 240; BM_EncodeOnly is the
// encoder alone. Compare the times of one run.
#include "common/jpeg_encoder.h"
#include "common/jpeg_writer.h"
#include "common/snapshot.h"
#include "station/core/capture/frame_store.h"
#include "station/notify/frame_image.h"

#include <benchmark/benchmark.h>

#include <QImage>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <jpeglib.h>

namespace {

using namespace vantry;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr size_t kLumaStride = 640;
constexpr size_t kChromaStride = 320;

station::FrameFormat i420Format()
{
    station::FrameFormat format;
    format.subtype = station::PixelFormat::I420;
    format.width = kWidth;
    format.height = kHeight;
    format.bitCount = 12;
    format.imageSize = static_cast<uint32_t>(kLumaStride * kHeight + 2 * kChromaStride * kHeight / 2);
    return format;
}

// A scene with smooth areas and some fine texture, so that the encoder has real work to do.
std::vector<uint8_t> sceneFrame()
{
    const station::FrameFormat format = i420Format();
    std::vector<uint8_t> frame(format.imageSize);
    uint32_t noise = 12345;
    const auto next = [&noise] {
        noise = noise * 1103515245u + 12345u;
        return static_cast<int>((noise >> 16) & 15);
    };
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            frame[y * kLumaStride + x] = static_cast<uint8_t>(16 + (x * 150 / kWidth) + (y * 50 / kHeight) + next());
    uint8_t* u = frame.data() + kLumaStride * kHeight;
    uint8_t* v = u + kChromaStride * kHeight / 2;
    for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth / 2; ++x) {
            u[y * kChromaStride + x] = static_cast<uint8_t>(100 + x * 60 / (kWidth / 2) + next());
            v[y * kChromaStride + x] = static_cast<uint8_t>(160 - y * 60 / (kHeight / 2) + next());
        }
    return frame;
}

struct Camera {
    station::FrameStore store;
    Camera()
    {
        const station::FrameFormat format = i420Format();
        const std::vector<uint8_t> frame = sceneFrame();
        store.setFormat(format);
        store.deliver(frame.data(), frame.size(), &format);
    }
};

// The former picture code of the window, which also made the service's pictures: one pixel
// at a time into 32-bit RGB (4:2:0 only, as the scene is).
QImage scalarFrameToImage(const station::FrameFormat& format, const uint8_t* data, size_t size)
{
    const int w = format.width;
    const int h = format.absHeight();
    if (size < kLumaStride * h + kChromaStride * h)
        return {};
    const auto clamp8 = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
    QImage image(w, h, QImage::Format_RGB32);
    const uint8_t* yPlane = data;
    const uint8_t* uPlane = data + kLumaStride * h;
    const uint8_t* vPlane = uPlane + kChromaStride * (h / 2);
    for (int row = 0; row < h; ++row) {
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(row));
        const uint8_t* yRow = yPlane + kLumaStride * row;
        const uint8_t* uRow = uPlane + kChromaStride * (row / 2);
        const uint8_t* vRow = vPlane + kChromaStride * (row / 2);
        for (int x = 0; x < w; ++x) {
            const int c = 298 * (yRow[x] - 16);
            const int d = uRow[x / 2] - 128;
            const int e = vRow[x / 2] - 128;
            out[x] = qRgb(clamp8((c + 409 * e + 128) >> 8), clamp8((c - 100 * d - 208 * e + 128) >> 8),
                          clamp8((c + 516 * d + 128) >> 8));
        }
    }
    return image;
}

struct FormerEncodeError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// The former one-call encoder: a fresh libjpeg compressor and output buffer for every picture,
// fed blue-green-red rows that it converts back to YCbCr.
bool formerEncodeBgr(const uint8_t* bgr, int width, int height, size_t stride, std::vector<uint8_t>& jpeg)
{
    jpeg_compress_struct compress {};
    FormerEncodeError error {};
    unsigned char* buffer = nullptr;
    unsigned long bufferSize = 0;
    compress.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<FormerEncodeError*>(c->err)->jump, 1); };
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&compress);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&compress);
    jpeg_mem_dest(&compress, &buffer, &bufferSize);
    compress.image_width = static_cast<JDIMENSION>(width);
    compress.image_height = static_cast<JDIMENSION>(height);
    compress.input_components = 3;
    compress.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&compress);
    jpeg_set_quality(&compress, common::kJpegQuality, TRUE);
    jpeg_start_compress(&compress, TRUE);
    while (compress.next_scanline < compress.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bgr + static_cast<size_t>(compress.next_scanline) * stride);
        jpeg_write_scanlines(&compress, &row, 1);
    }
    jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);
    jpeg.assign(buffer, buffer + bufferSize);
    std::free(buffer);
    return true;
}

// The station's former path, from the frame store to the JPEG bytes.
bool webJpegToday(station::FrameStore& store, std::vector<uint8_t>& jpeg)
{
    // The camera-picture source: the newest frame into a fresh vector, then a picture.
    std::vector<uint8_t> frameBytes;
    station::FrameStamp stamp;
    station::FrameFormat format;
    const size_t size = store.getNewest(&frameBytes, stamp, std::chrono::milliseconds(0), &format);
    const QImage image = scalarFrameToImage(format, frameBytes.data(), size).convertToFormat(QImage::Format_BGR888);
    const common::SnapshotFrame frame = common::makeFrame24(image.width(), image.height(), image.constBits(),
                                                            static_cast<size_t>(image.bytesPerLine()), std::time(nullptr));
    // The web server: bitmap rows are bottom-up, so they are turned over for the encoder.
    const int height = frame.absHeight();
    const size_t stride = common::bitmapRowBytes(frame.width(), 24);
    std::vector<uint8_t> topDown(stride * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        std::memcpy(&topDown[static_cast<size_t>(y) * stride], &frame.pixels[static_cast<size_t>(height - 1 - y) * stride],
                    stride);
    return formerEncodeBgr(topDown.data(), frame.width(), height, stride, jpeg);
}

// The station's path now (the camera-picture source's steps): the newest frame into a kept
// vector, its planes into the encoder; `width` x `height` other than the frame's scales the
// planes first (the web's default 320 x 240).
bool webJpegFromPlanes(station::FrameStore& store, common::JpegEncoder& encoder, std::vector<uint8_t>& frameBytes,
                       station::notify::FrameJpegScratch& scratch, std::vector<uint8_t>& jpeg, int width = 0, int height = 0)
{
    station::FrameStamp stamp;
    station::FrameFormat format;
    const size_t size = store.getNewest(&frameBytes, stamp, std::chrono::milliseconds(0), &format);
    return station::notify::frameToJpeg(format, { frameBytes.data(), size }, width, height, common::kJpegQuality, encoder, jpeg,
                                        scratch);
}

struct DecodeError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

bool decodeRgb(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& rgb)
{
    jpeg_decompress_struct info {};
    DecodeError error {};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<DecodeError*>(c->err)->jump, 1); };
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), jpeg.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    rgb.resize(static_cast<size_t>(info.output_width) * info.output_height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &rgb[static_cast<size_t>(info.output_scanline) * info.output_width * 3];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

void BM_WebJpegToday(benchmark::State& state)
{
    Camera camera;
    std::vector<uint8_t> jpeg;
    for (auto _ : state) {
        std::vector<uint8_t> fresh; // today's path makes its buffers anew for every picture
        if (!webJpegToday(camera.store, fresh))
            state.SkipWithError("the encoder failed");
        benchmark::DoNotOptimize(fresh.data());
        jpeg.swap(fresh);
    }
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_WebJpegToday)->Unit(benchmark::kMillisecond);

void BM_WebJpegFromPlanes(benchmark::State& state)
{
    Camera camera;
    common::JpegEncoder encoder;
    station::notify::FrameJpegScratch scratch;
    std::vector<uint8_t> frameBytes;
    std::vector<uint8_t> jpeg;
    for (auto _ : state) {
        if (!webJpegFromPlanes(camera.store, encoder, frameBytes, scratch, jpeg))
            state.SkipWithError("the encoder failed");
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
    // The pictures should look the same: how far the decoded pixels of the two paths lie apart.
    std::vector<uint8_t> today;
    std::vector<uint8_t> rgbToday;
    std::vector<uint8_t> rgbPlanes;
    if (webJpegToday(camera.store, today) && decodeRgb(today, rgbToday) && decodeRgb(jpeg, rgbPlanes)
        && rgbToday.size() == rgbPlanes.size()) {
        double sum = 0;
        int largest = 0;
        for (size_t i = 0; i < rgbToday.size(); ++i) {
            const int difference = std::abs(rgbToday[i] - rgbPlanes[i]);
            sum += difference;
            largest = std::max(largest, difference);
        }
        state.counters["mean_level_difference"] = sum / static_cast<double>(rgbToday.size());
        state.counters["max_level_difference"] = largest;
    } else {
        state.SkipWithError("the two paths' pictures cannot be compared");
    }
}
BENCHMARK(BM_WebJpegFromPlanes)->Unit(benchmark::kMillisecond);

// The web server's default picture size: the planes scaled to 320 x 240, then encoded.
void BM_WebJpegFromPlanesServedSize(benchmark::State& state)
{
    Camera camera;
    common::JpegEncoder encoder;
    station::notify::FrameJpegScratch scratch;
    std::vector<uint8_t> frameBytes;
    std::vector<uint8_t> jpeg;
    for (auto _ : state) {
        if (!webJpegFromPlanes(camera.store, encoder, frameBytes, scratch, jpeg, 320, 240))
            state.SkipWithError("the encoder failed");
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_WebJpegFromPlanesServedSize)->Unit(benchmark::kMillisecond);

void BM_EncodeOnly(benchmark::State& state)
{
    const std::vector<uint8_t> frame = sceneFrame();
    common::JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    common::I420View view;
    if (!common::viewContiguousI420(frame, kWidth, kHeight, kLumaStride, kChromaStride, false, view)) {
        state.SkipWithError("bad frame");
        return;
    }
    // 0: studio levels as cameras deliver them (widened on the way); 1: full range, read in place.
    view.range = state.range(0) == 0 ? common::YuvRange::Studio : common::YuvRange::Full;
    for (auto _ : state) {
        if (!encoder.encode(view, common::kJpegQuality, jpeg))
            state.SkipWithError("the encoder failed");
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_EncodeOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
