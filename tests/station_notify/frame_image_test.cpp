// Camera frames become top-down blue-green-red pictures whatever layout the device delivers,
// and frames that are not what their format says become no picture at all.
#include "station/notify/frame_image.h"

#include "test_support/jpeg_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

namespace vantry::station::notify {
namespace {

// Checks that frameToPicture and frameToJpeg turn frames in each pixel layout into upright
// blue-green-red output. twoColourFrame builds the test frames, red on top and blue below, and
// bgrAt reads one pixel, either three bytes from a Picture row or a decoded JPEG pixel reordered
// to blue-green-red. Colours may differ by up to 3 for pictures, because YUV conversion rounds,
// and by 24 for JPEGs sampled away from the blurred middle. Frames that are short, empty, null, of
// an unknown layout or beyond the side limit must give no result and must clear the picture or
// JPEG passed in. Each JPEG test reuses one encoder and one scratch for all its conversions.
std::array<int, 3> bgrAt(const common::Picture& picture, int x, int y)
{
    const uint8_t* p = picture.row(y) + static_cast<size_t>(x) * 3;
    return { p[0], p[1], p[2] };
}

void expectNear(const std::array<int, 3>& got, const std::array<int, 3>& want, const std::string& what)
{
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], 3) << what << " channel " << i;
}

// A frame of the given layout in its canonical form whose top half is one colour and bottom
// half another (studio-range YUV: red is Y 81 U 90 V 240, blue Y 41 U 240 V 110).
std::vector<uint8_t> twoColourFrame(PixelFormat subtype, int width, int height)
{
    // The buffer starts zeroed, so row padding, the unused fourth byte of Rgb32 and green in the
    // RGB layouts all stay 0.
    const FrameFormat format = makeFrameFormat(subtype, width, height);
    std::vector<uint8_t> bytes(format.imageSize, 0);
    const auto w = static_cast<size_t>(width);
    const auto h = static_cast<size_t>(height);
    // Rounds up to a multiple of 4: 6 becomes 8, 12 stays 12.
    const auto pad4 = [](size_t n) { return (n + 3) & ~size_t(3); };
    struct Yuv {
        uint8_t y, u, v;
    };
    const Yuv red { 81, 90, 240 };
    const Yuv blue { 41, 240, 110 };
    switch (subtype) {
    case PixelFormat::I420:
    case PixelFormat::Yv12: {
        // For a 6 x 4 frame the Y rows are 8 bytes and the chroma rows 4. U starts at byte 32 and
        // V at 32 + 4 * 2 = 40.
        const size_t ys = pad4(w), cs = pad4(w / 2);
        uint8_t* u = bytes.data() + ys * h;
        uint8_t* v = u + cs * (h / 2);
        // YV12 stores V before U, so swapping the pointers lets one loop fill both layouts.
        if (subtype == PixelFormat::Yv12)
            std::swap(u, v);
        for (size_t y = 0; y < h; ++y) {
            const Yuv c = y < h / 2 ? red : blue;
            for (size_t x = 0; x < w; ++x) {
                bytes[y * ys + x] = c.y;
                // Each chroma sample covers 2 x 2 pixels and is written four times with the same
                // value.
                u[(y / 2) * cs + x / 2] = c.u;
                v[(y / 2) * cs + x / 2] = c.v;
            }
        }
        break;
    }
    case PixelFormat::Yuy2:
    case PixelFormat::Uyvy:
        for (size_t y = 0; y < h; ++y) {
            const Yuv c = y < h / 2 ? red : blue;
            // Two pixels share one 4-byte group: Y U Y V for YUY2 and U Y V Y for UYVY.
            for (size_t x = 0; x < w; x += 2) {
                // Rows are 2 bytes per pixel, padded to 4: a width of 6 gives 12.
                uint8_t* p = bytes.data() + y * pad4(w * 2) + x * 2;
                if (subtype == PixelFormat::Yuy2) {
                    p[0] = c.y, p[1] = c.u, p[2] = c.y, p[3] = c.v;
                } else {
                    p[0] = c.u, p[1] = c.y, p[2] = c.v, p[3] = c.y;
                }
            }
        }
        break;
    case PixelFormat::Rgb24:
    case PixelFormat::Rgb32:
        // Bottom-up: the first stored rows are the picture's lower half.
        for (size_t row = 0; row < h; ++row) {
            // Stored row 0 is the bottom of the picture, so the first h/2 stored rows are the
            // lower, blue half.
            const bool lower = row < h / 2;
            const size_t bpp = subtype == PixelFormat::Rgb24 ? 3 : 4;
            for (size_t x = 0; x < w; ++x) {
                // A width of 6 gives rows of 20 bytes for Rgb24 (18 padded) and 24 for Rgb32.
                uint8_t* p = bytes.data() + row * pad4(w * bpp) + x * bpp;
                p[0] = lower ? 255 : 0; // blue
                p[2] = lower ? 0 : 255; // red
            }
        }
        break;
    // Any other layout is left all zero.
    default:
        break;
    }
    return bytes;
}

TEST(FrameToPicture, EveryLayoutComesOutTopDownInBlueGreenRed)
{
    for (const PixelFormat subtype :
         { PixelFormat::I420, PixelFormat::Yv12, PixelFormat::Yuy2, PixelFormat::Uyvy, PixelFormat::Rgb24, PixelFormat::Rgb32 }) {
        const std::string name = subtypeName(subtype);
        // 6 wide: rows that need padding to 4 bytes in every layout.
        const FrameFormat format = makeFrameFormat(subtype, 6, 4);
        const std::vector<uint8_t> bytes = twoColourFrame(subtype, 6, 4);
        // The capture time passed in, 1234, must come out unchanged on the picture.
        const auto picture = frameToPicture(format, bytes.data(), bytes.size(), 1234);
        ASSERT_TRUE(picture) << name;
        EXPECT_EQ(picture->width, 6) << name;
        EXPECT_EQ(picture->height, 4) << name;
        EXPECT_EQ(picture->captureTime, 1234) << name;
        // bgrAt(5, 3) reads up to byte stride * 3 + 18, so at least that many bytes must exist.
        ASSERT_GE(picture->pixels.size(), picture->stride * 3 + 18) << name;
        expectNear(bgrAt(*picture, 0, 0), { 0, 0, 255 }, name + " top left is red");
        expectNear(bgrAt(*picture, 5, 1), { 0, 0, 255 }, name + " upper half is red");
        expectNear(bgrAt(*picture, 0, 2), { 255, 0, 0 }, name + " lower half is blue");
        expectNear(bgrAt(*picture, 5, 3), { 255, 0, 0 }, name + " bottom right is blue");
    }
}

// A negative height marks a frame whose rows are stored top-down. Each 3-byte row is padded to 4,
// so two rows take 8 bytes, given in blue-green-red order.
TEST(FrameToPicture, TopDownRgbKeepsItsOrder)
{
    FrameFormat format = makeFrameFormat(PixelFormat::Rgb24, 1, 2);
    format.height = -2; // top-down rows
    const uint8_t bytes[8] = { 0, 0, 255, 0, /* red, top */ 255, 0, 0, 0 /* blue, bottom */ };
    const auto picture = frameToPicture(format, bytes, sizeof bytes);
    ASSERT_TRUE(picture);
    EXPECT_EQ(bgrAt(*picture, 0, 0), (std::array<int, 3> { 0, 0, 255 }));
    EXPECT_EQ(bgrAt(*picture, 0, 1), (std::array<int, 3> { 255, 0, 0 }));
}

TEST(FrameToPicture, OddSized420FramesReachTheirLastColumnAndRow)
{
    // 7 x 5: the chroma planes have 4 columns (padded to 4 bytes) and 3 rows.
    const FrameFormat format = makeFrameFormat(PixelFormat::I420, 7, 5);
    // Y rows for a width of 7 are padded to 8 bytes. The chroma planes follow: 12 bytes of U (90),
    // then 12 of V (240), which with Y 81 make red.
    const size_t lumaBytes = 8 * 5;
    std::vector<uint8_t> frame(lumaBytes + 2 * 4 * 3, 0);
    std::fill(frame.begin(), frame.begin() + lumaBytes, 81);
    std::fill(frame.begin() + lumaBytes, frame.begin() + lumaBytes + 12, 90);
    std::fill(frame.begin() + lumaBytes + 12, frame.end(), 240);
    const auto picture = frameToPicture(format, frame.data(), frame.size());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 7);
    EXPECT_EQ(picture->height, 5);
    expectNear(bgrAt(*picture, 6, 4), { 0, 0, 255 }, "bottom right is red");
    EXPECT_FALSE(frameToPicture(format, frame.data(), frame.size() - 1)) << "one byte short";
}

TEST(FrameToPicture, FramesThatAreNotTheirFormatAreNoPicture)
{
    const FrameFormat i420 = makeFrameFormat(PixelFormat::I420, 8, 4);
    const std::vector<uint8_t> frame(i420.imageSize, 128);
    EXPECT_TRUE(frameToPicture(i420, frame.data(), frame.size()));

    struct Case {
        const char* what;
        FrameFormat format;
        size_t size;
    };
    FrameFormat unknown = i420;
    unknown.compression = 0x31313131;
    unknown.subtype = PixelFormat::Unknown;
    FrameFormat huge = i420;
    huge.width = kMaxPictureSide + 2;
    const Case cases[] = {
        { "a frame one byte short", i420, frame.size() - 1 },
        { "an empty frame", i420, 0 },
        { "an unknown layout", unknown, frame.size() },
        { "a side beyond the limit", huge, frame.size() },
    };
    for (const Case& c : cases) {
        // kept starts as a 2 x 2 picture, so its emptiness afterwards shows the failed call
        // cleared it.
        common::Picture kept = common::makePicture(2, 2);
        EXPECT_FALSE(frameToPicture(c.format, frame.data(), c.size)) << c.what;
        EXPECT_FALSE(frameToPicture(c.format, frame.data(), c.size, kept)) << c.what;
        EXPECT_TRUE(kept.empty()) << c.what << ": a failed conversion leaves no stale picture";
    }
    // Null frame data gives no picture even when the size is right.
    EXPECT_FALSE(frameToPicture(i420, nullptr, frame.size()));
}

// The decoded JPEG pixel holds its channels in the reverse of blue-green-red order, so they are
// swapped back before being compared.
std::array<int, 3> bgrAt(const test::DecodedJpeg& decoded, int x, int y)
{
    const uint8_t* p = decoded.at(x, y);
    return { p[2], p[1], p[0] };
}

TEST(FrameToJpeg, EveryLayoutAtItsOwnAndAServedSizeKeepsItsColoursAndOrientation)
{
    common::JpegEncoder encoder;
    FrameJpegScratch scratch;
    std::vector<uint8_t> jpeg;
    for (const PixelFormat subtype : { PixelFormat::I420, PixelFormat::Yv12, PixelFormat::Yuy2, PixelFormat::Rgb24 }) {
        // 36 x 32: the frame's rows are padded, the JPEG's blocks are not whole at 18 x 16.
        const FrameFormat format = makeFrameFormat(subtype, 36, 32);
        const std::vector<uint8_t> frame = twoColourFrame(subtype, 36, 32);
        // A served size of 0 x 0 means the frame's own size, 36 x 32; 18 x 16 halves both sides.
        for (const auto& [width, height] : { std::pair { 0, 0 }, std::pair { 36, 32 }, std::pair { 18, 16 } }) {
            const std::string what = std::string(subtypeName(subtype)) + " at " + std::to_string(width);
            std::string error;
            ASSERT_TRUE(frameToJpeg(format, frame, width, height, 80, encoder, jpeg, scratch, &error)) << what << error;
            test::DecodedJpeg decoded;
            ASSERT_TRUE(decodeJpeg(jpeg, decoded)) << what;
            EXPECT_EQ(decoded.width, width ? width : 36) << what;
            EXPECT_EQ(decoded.height, height ? height : 32) << what;
            // Away from the edge between the halves, where the JPEG blurs.
            for (const auto& [x, y, colour] :
                 { std::tuple { 2, 2, std::array { 0, 0, 255 } },
                   std::tuple { decoded.width - 3, decoded.height - 3, std::array { 255, 0, 0 } } }) {
                const auto got = bgrAt(decoded, x, y);
                for (size_t i = 0; i < 3; ++i)
                    EXPECT_NEAR(got[i], colour[i], 24) << what << " at " << x << "," << y << " channel " << i;
            }
        }
    }
}

TEST(FrameToJpeg, FramesThatAreNotTheirFormatGiveNoJpeg)
{
    common::JpegEncoder encoder;
    FrameJpegScratch scratch;
    // jpeg starts out holding bytes, so its emptiness after a failure shows the call cleared it.
    std::vector<uint8_t> jpeg { 1, 2, 3 };
    for (const PixelFormat subtype : { PixelFormat::I420, PixelFormat::Yuy2 }) {
        const FrameFormat format = makeFrameFormat(subtype, 16, 16);
        const std::vector<uint8_t> frame(format.imageSize, 100);
        std::string error;
        // The frame is one byte shorter than the format requires. The call must fail and must give
        // a reason in error.
        EXPECT_FALSE(frameToJpeg(format, std::span(frame).first(frame.size() - 1), 0, 0, 80, encoder, jpeg, scratch, &error))
            << subtypeName(subtype);
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(jpeg.empty()) << "no stale JPEG after a failure";
        // A served width one past the limit must be refused even though the frame itself is whole.
        EXPECT_FALSE(frameToJpeg(format, frame, kMaxPictureSide + 1, 16, 80, encoder, jpeg, scratch))
            << "a served size beyond the limit";
    }
}

} // namespace
} // namespace vantry::station::notify
