// A viewer's encoding state: what the options come to, halving, conversion, and reading
// pictures from the shared record.
#include "server/frame_encoder.h"
#include "server_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vantry::server {
namespace {

using namespace test;

// RGB layouts are marked bottom-up. The bit count passed is 24 for Rgb24 and 32 for every other
// layout; the conversion test overrides frameBytes with a count for each layout.
CameraFormat format(PixelFormat layout, int width, int height)
{
    CameraFormat f;
    f.layout = layout;
    f.width = width;
    f.height = height;
    f.bottomUp = layout == PixelFormat::Rgb24 || layout == PixelFormat::Rgb32 || layout == PixelFormat::Rgb555;
    f.frameBytes = static_cast<uint32_t>(requiredFrameBytes(layout, width, height, layout == PixelFormat::Rgb24 ? 24 : 32));
    return f;
}

TEST(EncoderSettings, OptionsMapToSizeQuantiserKeyIntervalAndPeriod)
{
    struct Case {
        int width, height;
        // The first field is the quality and the second the halving flag; the table's comments
        // call the third the rate.
        stream::StreamOptions options;
        int expectWidth, expectHeight, quantiser, keyInterval, periodMs;
    };
    // Worked expectations: the quantiser is quality + 1 with the quality held between 2 and 12
    // (1→3, 99→13), and the period is 1000 / rate in whole milliseconds (15→66, 12→83, 0 taken as
    // 1→1000). The key interval is 150, 125 or 100 as the quality rises. Halving maps 640x480 to
    // 320x240 and 720x576 to 352x288.
    const Case cases[] = {
        { 320, 240, { 1, 0, 15, 0 }, 320, 240, 3, 150, 66 }, // quality 1 taken as 2
        { 320, 240, { 2, 0, 8, 0 }, 320, 240, 3, 150, 125 },
        { 320, 240, { 3, 0, 5, 0 }, 320, 240, 4, 125, 200 },
        { 320, 240, { 5, 0, 0, 0 }, 320, 240, 6, 125, 1000 }, // rate 0 taken as 1
        { 320, 240, { 7, 0, 10, 0 }, 320, 240, 8, 100, 100 },
        { 320, 240, { 12, 0, 12, 0 }, 320, 240, 13, 100, 83 },
        { 320, 240, { 99, 0, 3, 0 }, 320, 240, 13, 100, 333 },
        { 640, 480, { 5, 1, 15, 0 }, 320, 240, 6, 125, 66 },
        { 720, 576, { 5, 1, 15, 0 }, 352, 288, 6, 125, 66 }, // from the first 704 columns
        { 720, 480, { 5, 1, 15, 0 }, 352, 240, 6, 125, 66 },
        { 352, 288, { 5, 1, 15, 0 }, 352, 288, 6, 125, 66 }, // narrower than 640: no halving
        { 640, 480, { 5, 0, 15, 0 }, 640, 480, 6, 125, 66 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " q" + std::to_string(c.options.quality));
        const auto s = encoderSettingsFor(format(PixelFormat::I420, c.width, c.height), c.options);
        EXPECT_EQ(s.width, c.expectWidth);
        EXPECT_EQ(s.height, c.expectHeight);
        EXPECT_EQ(s.quantiser, c.quantiser);
        EXPECT_EQ(s.keyFrameInterval, c.keyInterval);
        EXPECT_EQ(s.periodMs, c.periodMs);
    }
}

TEST(FrameEncoder, PrepareFailsUnlessTheSizeIsAMultipleOf16)
{
    FrameEncoder encoder;
    // 360 is not a multiple of 16. 720x576 halves to 352x288, and both of those are.
    EXPECT_FALSE(encoder.prepare(format(PixelFormat::I420, 360, 288), { 5, 0, 15, 0 }));
    EXPECT_TRUE(encoder.prepare(format(PixelFormat::I420, 720, 576), { 5, 1, 15, 0 }));
    // Once prepared, other options change nothing.
    EXPECT_TRUE(encoder.prepare(format(PixelFormat::I420, 320, 240), { 2, 0, 1, 0 }));
    // The settings are still those of the first successful prepare: width 352 and quantiser 6 from
    // quality 5.
    EXPECT_EQ(encoder.settings().width, 352);
    EXPECT_EQ(encoder.params().quantiser, 6);
    EXPECT_EQ(encoder.outputFormat().sizeImage, stream::vx01ImageSize(352, 288));
}

TEST(Halving, KeepsEverySecondSampleOfTheCroppedArea)
{
    // 72 x 68 I420: half size 32 x 32 from the first 64 columns and rows.
    const int w = 72, h = 68, hw = 32, hh = 32;
    // 72 and 68 are cut down to 64, which halves to 32 in each direction.
    CameraFormat camera = format(PixelFormat::I420, w, h);
    std::vector<uint8_t> source(camera.frameBytes);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            source[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(x + 3 * y);
    uint8_t* u = source.data() + w * h;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x)
            u[y * (w / 2) + x] = static_cast<uint8_t>(100 + x + y);
    std::vector<uint8_t> out(halfPictureBytes(PixelFormat::I420, hw, hh));
    ASSERT_TRUE(halvePicture(camera, source.data(), hw, hh, out.data()));
    EXPECT_EQ(out[0], source[0]);
    EXPECT_EQ(out[1], source[2]);
    // Output (row 5, column 7) comes from source (row 10, column 14): every second sample in both
    // directions.
    EXPECT_EQ(out[static_cast<size_t>(5 * hw + 7)], source[static_cast<size_t>(10 * w + 14)]);
    const uint8_t* outU = out.data() + hw * hh;
    // Source U rows are 36 bytes wide (w / 2) and output U rows 16 (hw / 2); output (3, 4) maps to
    // source (6, 8).
    EXPECT_EQ(outU[3 * (hw / 2) + 4], u[6 * (w / 2) + 8]);

    // YUY2: luma of pixels 4k and 4k + 2, chroma of the pair 4k, 4k + 1.
    CameraFormat packed = format(PixelFormat::Yuy2, 64, 64);
    std::vector<uint8_t> yuy2(packed.frameBytes);
    for (size_t i = 0; i < yuy2.size(); ++i)
        yuy2[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> half(halfPictureBytes(PixelFormat::Yuy2, 32, 32));
    ASSERT_TRUE(halvePicture(packed, yuy2.data(), 32, 32, half.data()));
    const size_t row = 2 * 64 * 2 * 3;           // source row 6 is output row 3
    // An output row of 32 YUY2 pixels is 64 bytes, so bytes 4 to 7 hold output pixels 2 and 3,
    // taken from source pixels 4 to 7.
    EXPECT_EQ(half[3 * 64 + 4], yuy2[row + 8]);  // Y of pixel 4
    EXPECT_EQ(half[3 * 64 + 5], yuy2[row + 9]);  // U of pair 4, 5
    EXPECT_EQ(half[3 * 64 + 6], yuy2[row + 12]); // Y of pixel 6
    EXPECT_EQ(half[3 * 64 + 7], yuy2[row + 11]); // V of pair 4, 5
}

TEST(FrameEncoder, ConvertsEveryLayoutAndEncodesAKeyFrameFirst)
{
    struct Case {
        PixelFormat layout;
        int bitCount;
    };
    // The bits per pixel of each layout, passed to requiredFrameBytes to size the picture.
    const Case cases[] = { { PixelFormat::I420, 12 },  { PixelFormat::Yv12, 12 },  { PixelFormat::Yuy2, 16 },
                           { PixelFormat::Yvu9, 9 },   { PixelFormat::Rgb24, 24 }, { PixelFormat::Rgb32, 32 },
                           { PixelFormat::Rgb555, 16 } };
    for (const Case& c : cases) {
        for (uint32_t half : { 0u, 1u }) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.layout)) + (half ? " half" : ""));
            CameraFormat camera = format(c.layout, 640, 480);
            camera.frameBytes = static_cast<uint32_t>(requiredFrameBytes(c.layout, 640, 480, c.bitCount));
            ASSERT_GT(camera.frameBytes, 0u);
            FrameEncoder encoder;
            ASSERT_TRUE(encoder.prepare(camera, { 5, half, 15, 0 }));
            ASSERT_TRUE(encoder.start());
            // A flat mid-grey picture in every layout comes out as mid-grey luma.
            std::vector<uint8_t> picture(camera.frameBytes, 0x80);
            if (c.layout == PixelFormat::Rgb555) {
                for (size_t i = 0; i + 1 < picture.size(); i += 2) {
                    // Read little-endian the pair is 0x4210, whose three 5-bit fields are each 16,
                    // i.e. 128 once shifted, like the 0x80 of the other layouts.
                    picture[i] = 0x10; // r = g = b = 16 << 3
                    picture[i + 1] = 0x42;
                }
            }
            ASSERT_TRUE(encoder.convert(picture.data()));
            const int width = encoder.settings().width;
            // A luma sample away from the edges must lie within 16 of mid-grey, allowing for
            // rounding in each conversion.
            EXPECT_NEAR(encoder.planes().y[width * 10 + 10], 0x80, 16);
            // The first encode gives a key frame without being asked, the next does not, and
            // passing true forces one.
            const auto first = encoder.encode(false);
            EXPECT_TRUE(first.key);
            EXPECT_FALSE(first.bytes.empty());
            const auto second = encoder.encode(false);
            EXPECT_FALSE(second.key);
            const auto forced = encoder.encode(true);
            EXPECT_TRUE(forced.key);
        }
    }
}

TEST(FrameEncoder, RgbInEitherRowOrderComesOutUpright)
{
    // The picture's top half is white and its bottom half black; a negative height stores
    // the top row first, a positive one the bottom row first.
    struct Case {
        common::SubtypeGuid subtype;
        uint16_t bitCount;
        int bytesPerPixel;
        uint8_t white[4];
    };
    const Case cases[] = { { common::rgb24Subtype(), 24, 3, { 0xFF, 0xFF, 0xFF } },
                           { common::rgb32Subtype(), 32, 4, { 0xFF, 0xFF, 0xFF, 0xFF } },
                           { common::rgb555Subtype(), 16, 2, { 0xFF, 0x7F } } };
    for (const Case& c : cases) {
        for (const bool topDown : { true, false }) {
            for (const uint32_t half : { 0u, 1u }) {
                SCOPED_TRACE(std::to_string(c.bitCount) + (topDown ? " top-down" : " bottom-up") + (half ? " half" : ""));
                const int w = 640, h = 480;
                common::FrameBitmapHeader header;
                header.width = w;
                header.height = topDown ? -h : h;
                header.bitCount = c.bitCount;
                header.compression = 0;
                // Rows are exactly width × bytes per pixel with no padding, the pitch also used to
                // fill the picture.
                header.sizeImage = static_cast<uint32_t>(w * c.bytesPerPixel * h);
                // The header goes through a build and parse round trip, as the server would
                // receive it from the channel.
                const auto block = common::parseFormatBlock(common::buildFormatBlock(header, c.subtype));
                ASSERT_TRUE(block);
                const auto camera = cameraFormatOf(*block);
                ASSERT_TRUE(camera) << "the server takes this format";
                // The parsed height is positive whichever row order the header used.
                EXPECT_EQ(camera->height, h);

                std::vector<uint8_t> picture(header.sizeImage, 0);
                const size_t pitch = static_cast<size_t>(w * c.bytesPerPixel);
                for (int stored = 0; stored < h; ++stored) {
                    // Turns the position in storage into a row counted from the top, so the white
                    // half is always the visual top.
                    const int row = topDown ? stored : h - 1 - stored; // row from the top
                    if (row >= h / 2)
                        continue;
                    for (int x = 0; x < w; ++x)
                        std::memcpy(&picture[static_cast<size_t>(stored) * pitch + static_cast<size_t>(x * c.bytesPerPixel)],
                                    c.white, static_cast<size_t>(c.bytesPerPixel));
                }
                FrameEncoder encoder;
                ASSERT_TRUE(encoder.prepare(*camera, { 5, half, 15, 0 }));
                ASSERT_TRUE(encoder.start());
                ASSERT_TRUE(encoder.convert(picture.data()));
                const int ow = encoder.settings().width;
                const int oh = encoder.settings().height;
                // The middle of the first output row must be bright and the middle of the last row
                // dark, whatever the input order or halving.
                EXPECT_GT(encoder.planes().y[ow / 2], 200) << "top row";
                EXPECT_LT(encoder.planes().y[static_cast<size_t>(ow * (oh - 1) + ow / 2)], 40) << "bottom row";
            }
        }
    }
}

TEST(FrameEncoder, ThePictureOfOneStampIsEncodedOnce)
{
    application();
    PrivateFolders folders;
    common::FrameChannelWriter writer(0);
    const common::FrameBitmapHeader header = i420Header(320, 240);
    // The writer's channel is sized to one I420 picture; create reports success with 1.
    ASSERT_EQ(writer.create(header.sizeImage), 1);
    // The format record goes first, so the reader can build the CameraFormat from it.
    ASSERT_TRUE(writer.write(common::buildFormatBlock(header, iyuvSubtype()), {}));
    CameraReader reader(0);
    ASSERT_TRUE(reader.readFormat());
    const auto camera = reader.format();
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->frameBytes, header.sizeImage);

    FrameEncoder encoder;
    ASSERT_TRUE(encoder.prepare(*camera, { 5, 0, 15, 0 }));
    ASSERT_TRUE(encoder.start());
    const auto picture = makePicture(header.sizeImage, 1);
    ASSERT_EQ(writer.write(picture, { 1000, 0 }), picture.size());
    EXPECT_FALSE(encoder.grab(reader)) << "read only while the station streams the camera";
    reader.setActive(true);
    // A picture is taken once per stamp; grabbing again with no new write yields nothing.
    EXPECT_TRUE(encoder.grab(reader));
    EXPECT_FALSE(encoder.grab(reader));
    // The same stamps as the picture already taken, so this copy is not grabbed.
    ASSERT_EQ(writer.write(picture, { 1000, 0 }), picture.size()); // written twice
    EXPECT_FALSE(encoder.grab(reader));
    // A mailbox record between pictures is no picture.
    ASSERT_TRUE(writer.write(common::buildNameBlock("Camera"), {}));
    EXPECT_FALSE(encoder.grab(reader));
    // Only the second stamp field changes, which is enough for a new picture.
    ASSERT_EQ(writer.write(picture, { 1000, 1 }), picture.size());
    EXPECT_TRUE(encoder.grab(reader));
    // lastStamps reports the stamps of the picture last grabbed.
    EXPECT_EQ(encoder.lastStamps(), (common::FrameStamps { 1000, 1 }));
}

TEST(CameraFormat, FormatBlocksTheServerRefuses)
{
    struct Case {
        const char* name;
        common::FrameBitmapHeader header;
        common::SubtypeGuid subtype;
    };
    common::FrameBitmapHeader small = i420Header(320, 240);
    small.sizeImage = 1000; // claims less than the picture needs
    common::FrameBitmapHeader huge = i420Header(320, 240);
    // Larger than any picture of this size can need.
    huge.sizeImage = 0xFFFFFFF0u;
    common::FrameBitmapHeader odd = i420Header(321, 240);
    // Large enough for the picture, so only the odd width can cause the refusal.
    odd.sizeImage = 321 * 240 * 2;
    common::FrameBitmapHeader negativeWidth = i420Header(-320, 240);
    const Case cases[] = {
        { "unknown subtype", i420Header(320, 240), common::fourccSubtype(0x59565955) }, // UYVY
        { "image size too small", small, iyuvSubtype() },
        { "image size too large", huge, iyuvSubtype() },
        { "odd width for 4:2:0", odd, iyuvSubtype() },
        { "negative width", negativeWidth, iyuvSubtype() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto block = common::parseFormatBlock(common::buildFormatBlock(c.header, c.subtype));
        // Each block still parses; the refusal comes from cameraFormatOf.
        ASSERT_TRUE(block);
        EXPECT_FALSE(cameraFormatOf(*block));
    }
    // A 39-byte buffer is refused by the parser itself.
    EXPECT_FALSE(common::parseFormatBlock(std::vector<uint8_t>(39)));
}

} // namespace
} // namespace vantry::server
