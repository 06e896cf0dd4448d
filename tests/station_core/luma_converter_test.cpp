/*
 * Tests LumaConverter, which turns a frame of any supported pixel format into an 8-bit luma plane
 * whose rows are lumaStride bytes, stored bottom row first, with the padding cleared. formulaY,
 * expectedLuma and sourceStride work out the expected value of every pixel from the random source
 * bytes, separately from the converter's tables. The parameterised test covers every subtype and
 * both RGB row orders. The other tests pin the studio range at known colours and check that bad
 * input leaves the output untouched.
 */
#include "station/core/motion/luma_converter.h"

#include "test_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vantry::station {
namespace {

// The studio-range luminance, written out with multiplications instead of the tables.
uint8_t formulaY(int r, int g, int b)
{
    // The weights are fractions of 8192, applied by the shift of 13. White gives 7037 x 255 >> 13
    // = 219, plus 16, which is 235, and black gives 16.
    return static_cast<uint8_t>(std::min(((2105 * r + 4129 * g + 803 * b) >> 13) + 16, 255));
}

// Only RGB formats use a negative height, which marks rows stored top row first. The YUV formats
// are always stored top row first.
struct PixelLayout {
    PixelFormat subtype;
    int height; // sign gives the row order for RGB
};

// Expected luma of pixel x in source row `row` (as stored in memory) of a frame.
uint8_t expectedLuma(PixelFormat subtype, const uint8_t* rowBytes, int x)
{
    // RGB pixels are stored blue, green, red, so p[2] is red. 5-bit fields widen by a shift of 3
    // and the 6-bit green of 565 by a shift of 2. YUY2 and YVYU keep luma in the even bytes and
    // UYVY in the odd ones. The planar formats start with the Y plane.
    switch (subtype) {
    case PixelFormat::Rgb24: {
        const uint8_t* p = rowBytes + x * 3;
        return formulaY(p[2], p[1], p[0]);
    }
    case PixelFormat::Rgb32:
    case PixelFormat::Argb32: {
        const uint8_t* p = rowBytes + x * 4;
        return formulaY(p[2], p[1], p[0]);
    }
    case PixelFormat::Rgb555: {
        const int v = rowBytes[x * 2] | (rowBytes[x * 2 + 1] << 8);
        return formulaY(((v >> 10) & 31) << 3, ((v >> 5) & 31) << 3, (v & 31) << 3);
    }
    case PixelFormat::Rgb565: {
        const int v = rowBytes[x * 2] | (rowBytes[x * 2 + 1] << 8);
        return formulaY(((v >> 11) & 31) << 3, ((v >> 5) & 63) << 2, (v & 31) << 3);
    }
    case PixelFormat::Yuy2:
    case PixelFormat::Yvyu:
        return rowBytes[x * 2];
    case PixelFormat::Uyvy:
        return rowBytes[x * 2 + 1];
    default:
        return rowBytes[x];
    }
}

// RGB24 and the 16-bit packed formats round each row up to four bytes: width 6 gives 18 bytes,
// padded to 20. The planar formats are expected to use lumaStride for their Y plane.
size_t sourceStride(PixelFormat subtype, int width)
{
    switch (subtype) {
    case PixelFormat::Rgb24:
        return static_cast<size_t>((width * 3 + 3) & ~3);
    case PixelFormat::Rgb32:
    case PixelFormat::Argb32:
        return static_cast<size_t>(width * 4);
    case PixelFormat::Rgb555:
    case PixelFormat::Rgb565:
    case PixelFormat::Yuy2:
    case PixelFormat::Yvyu:
    case PixelFormat::Uyvy:
        return static_cast<size_t>((width * 2 + 3) & ~3);
    default:
        return static_cast<size_t>(lumaStride(width));
    }
}

class LumaBySubtype : public ::testing::TestWithParam<PixelLayout> {};

TEST_P(LumaBySubtype, EveryPixelFollowsTheFormulaInBottomUpOrder)
{
    const auto [subtype, height] = GetParam();
    // Width 6 makes RGB24 rows 18 bytes, so the 2 padding bytes must be skipped. The luma rows may
    // also carry padding up to lumaStride.
    const int width = 6; // odd in 4-byte terms for RGB24, so row padding shows
    const int rows = std::abs(height);
    const FrameFormat format = makeFrameFormat(subtype, width, height);
    ASSERT_TRUE(format.isValid());
    const auto frame = test::randomBytes(format.imageSize, 7 + static_cast<uint32_t>(subtype));

    LumaConverter converter;
    const size_t stride = static_cast<size_t>(lumaStride(width));
    // Filling with 0xAA proves that the converter writes every byte, padding included.
    std::vector<uint8_t> luma(stride * static_cast<size_t>(rows), 0xAA);
    ASSERT_TRUE(converter.convert(format, frame.data(), frame.size(), luma.data(), luma.size()));

    // The output is always stored bottom row first. Top-down sources are read from their last row,
    // and bottom-up RGB is copied in its own order.
    const bool topDown = !isRgb(subtype) || height < 0;
    for (int outRow = 0; outRow < rows; ++outRow) {
        const int srcRow = topDown ? rows - 1 - outRow : outRow;
        const uint8_t* src = frame.data() + static_cast<size_t>(srcRow) * sourceStride(subtype, width);
        for (int x = 0; x < width; ++x)
            ASSERT_EQ(luma[static_cast<size_t>(outRow) * stride + static_cast<size_t>(x)], expectedLuma(subtype, src, x))
                << subtypeName(subtype) << " row " << outRow << " x " << x;
        for (size_t pad = static_cast<size_t>(width); pad < stride; ++pad)
            ASSERT_EQ(luma[static_cast<size_t>(outRow) * stride + pad], 0) << "row padding is cleared";
    }
}

// The name generator appends _topdown for negative heights, which keeps the two RGB24 runs apart.
INSTANTIATE_TEST_SUITE_P(AllSubtypes, LumaBySubtype,
                         ::testing::Values(PixelLayout { PixelFormat::Rgb24, 5 }, PixelLayout { PixelFormat::Rgb24, -5 },
                                           PixelLayout { PixelFormat::Rgb32, 4 }, PixelLayout { PixelFormat::Argb32, -4 },
                                           PixelLayout { PixelFormat::Rgb555, 3 }, PixelLayout { PixelFormat::Rgb565, 3 },
                                           PixelLayout { PixelFormat::Yuy2, 4 }, PixelLayout { PixelFormat::Yvyu, 4 },
                                           PixelLayout { PixelFormat::Uyvy, 4 }, PixelLayout { PixelFormat::I420, 4 },
                                           PixelLayout { PixelFormat::Iyuv, 4 }, PixelLayout { PixelFormat::Yv12, 4 },
                                           PixelLayout { PixelFormat::Yvu9, 8 }, PixelLayout { PixelFormat::If09, 8 }),
                         [](const auto& row) {
                             return std::string(subtypeName(row.param.subtype)) + (row.param.height < 0 ? "_topdown" : "");
                         });

TEST(LumaConverter, KnownColoursGiveStudioRangeValues)
{
    LumaConverter converter;
    EXPECT_EQ(converter.lumaOf(0, 0, 0), 16);
    EXPECT_EQ(converter.lumaOf(255, 255, 255), 235);
    // RGB565 white widens to (248, 252, 248) without bit replication.
    const FrameFormat format = makeFrameFormat(PixelFormat::Rgb565, 2, 1);
    // 0xFFFF as RGB565 widens to (248, 252, 248), which gives 231 rather than 235, because the low
    // bits are not filled in.
    const uint8_t white[4] = { 0xFF, 0xFF, 0xFF, 0xFF };
    uint8_t out[4] = {};
    ASSERT_TRUE(converter.convert(format, white, sizeof white, out, sizeof out));
    EXPECT_EQ(out[0], formulaY(248, 252, 248));
    EXPECT_NE(out[0], 235);
}

// Each refusal must return false before writing anything. The 0x5A fill shows that no byte of the
// output changed.
TEST(LumaConverter, RefusesUnknownFormatsAndShortBuffersWithoutTouchingTheOutput)
{
    LumaConverter converter;
    const FrameFormat yuy2 = makeFrameFormat(PixelFormat::Yuy2, 8, 4);
    const auto frame = test::randomBytes(yuy2.imageSize, 1);
    std::vector<uint8_t> luma(8 * 4, 0x5A);

    FrameFormat unknown = yuy2;
    unknown.subtype = PixelFormat::Unknown;
    EXPECT_FALSE(converter.convert(unknown, frame.data(), frame.size(), luma.data(), luma.size()));
    // The input is one byte shorter than imageSize. The next call makes the output one byte
    // shorter than the 8 x 4 plane.
    EXPECT_FALSE(converter.convert(yuy2, frame.data(), frame.size() - 1, luma.data(), luma.size()));
    EXPECT_FALSE(converter.convert(yuy2, frame.data(), frame.size(), luma.data(), luma.size() - 1));
    EXPECT_TRUE(std::all_of(luma.begin(), luma.end(), [](uint8_t v) { return v == 0x5A; }));
}

} // namespace
} // namespace vantry::station
