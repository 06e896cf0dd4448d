// The JPEG encoder: 4:2:0 planes and packed pixels of awkward sizes and padded rows come out
// as JPEGs of the right size and colour; input that does not hold its picture is refused.
#include "common/jpeg_encoder.h"
#include "test_support/jpeg_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace vantry::common {
namespace {

struct Rgb {
    int r, g, b;
};

using test::decodeJpeg;

struct Decoded : test::DecodedJpeg {
    Rgb at(int x, int y) const
    {
        const uint8_t* p = DecodedJpeg::at(x, y);
        return { p[0], p[1], p[2] };
    }
};

// BT.601 levels of a colour, in the studio or the full range.
struct Yuv {
    uint8_t y, u, v;
};
Yuv yuvOf(Rgb c, YuvRange range)
{
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    const double u = (b - y) / 1.772;
    const double v = (r - y) / 1.402;
    const auto level = [](double value) { return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L)); };
    if (range == YuvRange::Studio)
        return { level(16 + 219 * y), level(128 + 224 * u), level(128 + 224 * v) };
    return { level(255 * y), level(128 + 255 * u), level(128 + 255 * v) };
}

// A 4:2:0 frame in three separate planes with padded rows. Each pixel takes its colour from
// `paint`; the padding holds a level no pixel has, so that reading it shows at the edge.
struct Frame {
    int width, height;
    size_t yStride, cStride;
    std::vector<uint8_t> y, u, v;
    YuvRange range;

    template <typename Paint>
    Frame(int w, int h, size_t padding, YuvRange levels, Paint paint)
        : width(w)
        , height(h)
        , yStride(w + padding)
        , cStride((w + 1) / 2 + padding)
        , range(levels)
    {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // Exactly as long as the rows need: the last row has no padding after it.
        y.assign(yStride * (h - 1) + w, 255);
        u.assign(cStride * (ch - 1) + cw, 0);
        v.assign(cStride * (ch - 1) + cw, 255);
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x)
                y[row * yStride + x] = yuvOf(paint(x, row), range).y;
        for (int row = 0; row < ch; ++row)
            for (int x = 0; x < cw; ++x) {
                const Yuv c = yuvOf(paint(x * 2, row * 2), range);
                u[row * cStride + x] = c.u;
                v[row * cStride + x] = c.v;
            }
    }
    I420View view() const { return { width, height, y, u, v, yStride, cStride, cStride, range }; }
};

::testing::AssertionResult close(Rgb got, Rgb want, int tolerance)
{
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance && std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b << " want " << want.r << "," << want.g
                                         << "," << want.b;
}

// Every pixel of a flat picture, edges and padding included, keeps its colour.
void expectFlat(const std::vector<uint8_t>& jpeg, int width, int height, Rgb colour, int tolerance)
{
    Decoded decoded;
    ASSERT_TRUE(decodeJpeg(jpeg, decoded));
    ASSERT_EQ(decoded.width, width);
    ASSERT_EQ(decoded.height, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ASSERT_TRUE(close(decoded.at(x, y), colour, tolerance)) << "at " << x << "," << y;
}

TEST(JpegEncoderI420, FlatFramesOfAwkwardSizesKeepSizeAndColour)
{
    const struct {
        int width, height;
        size_t padding;
        YuvRange range;
        Rgb colour;
    } cases[] = {
        { 640, 480, 0, YuvRange::Studio, { 200, 60, 40 } },
        { 640, 480, 0, YuvRange::Full, { 200, 60, 40 } }, // read in place: no working rows
        { 1, 1, 0, YuvRange::Studio, { 30, 160, 220 } },
        { 17, 9, 15, YuvRange::Studio, { 30, 160, 220 } }, // odd both ways, padded rows
        { 33, 31, 3, YuvRange::Full, { 90, 200, 90 } },
        { 2, 3, 1, YuvRange::Full, { 250, 250, 250 } },
        { 176, 144, 80, YuvRange::Studio, { 0, 0, 0 } }, // studio black is black, not grey
        { 176, 144, 80, YuvRange::Studio, { 255, 255, 255 } },
        { 48, 17, 16, YuvRange::Full, { 120, 40, 160 } }, // in place, a partial last band
    };
    JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " padding " << c.padding << " "
                                        << (c.range == YuvRange::Studio ? "studio" : "full"));
        const Frame frame(c.width, c.height, c.padding, c.range, [&](int, int) { return c.colour; });
        std::string error;
        ASSERT_TRUE(encoder.encode(frame.view(), 80, jpeg, &error)) << error;
        expectFlat(jpeg, c.width, c.height, c.colour, 6);
    }
}

// A copy of some bytes that end right before a page nobody may touch: reading one byte past
// them stops the test with a fault, also inside libjpeg, which no sanitizer watches.
class Guarded {
public:
    explicit Guarded(const std::vector<uint8_t>& bytes)
    {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        mappedBytes_ = (bytes.size() + page - 1) / page * page + page;
        void* mapped = ::mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            std::abort();
        base_ = static_cast<uint8_t*>(mapped);
        uint8_t* guard = base_ + mappedBytes_ - page;
        ::mprotect(guard, page, PROT_NONE);
        data_ = guard - bytes.size();
        std::copy(bytes.begin(), bytes.end(), data_);
        size_ = bytes.size();
    }
    ~Guarded() { ::munmap(base_, mappedBytes_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    std::span<const uint8_t> bytes() const { return { data_, size_ }; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t mappedBytes_ = 0;
};

TEST(JpegEncoderI420, NothingIsReadPastTheLastRowOfAPlane)
{
    // In place (full range, a width of whole blocks, a last band of one row) and through the
    // working rows (studio levels, an odd width): the encoder reads whole blocks, never the
    // bytes after a plane's last row.
    const struct {
        int width, height;
        YuvRange range;
    } cases[] = { { 48, 17, YuvRange::Full }, { 17, 9, YuvRange::Studio }, { 64, 33, YuvRange::Studio } };
    JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const Frame frame(c.width, c.height, 0, c.range, [](int, int) { return Rgb { 90, 120, 150 }; });
        const Guarded y(frame.y), u(frame.u), v(frame.v);
        I420View view = frame.view();
        view.y = y.bytes();
        view.u = u.bytes();
        view.v = v.bytes();
        ASSERT_TRUE(encoder.encode(view, 80, jpeg));
        expectFlat(jpeg, c.width, c.height, { 90, 120, 150 }, 6);
    }
    // Packed rows the same.
    const std::vector<uint8_t> pixels(641 * 3 * 3, 0x80);
    const Guarded packed(pixels);
    ASSERT_TRUE(encoder.encode(PackedView { 641, 3, packed.bytes(), 641 * 3, PackedLayout::Bgr24 }, 80, jpeg));
    expectFlat(jpeg, 641, 3, { 128, 128, 128 }, 6);
}

TEST(JpegEncoderI420, QuadrantsStayInPlace)
{
    // Catches flipped rows, swapped chroma planes and chroma read at the wrong row.
    const Rgb red { 220, 30, 30 }, green { 30, 200, 40 }, blue { 30, 40, 220 }, grey { 128, 128, 128 };
    const auto paint = [&](int x, int y) { return y < 48 ? (x < 64 ? red : green) : (x < 64 ? blue : grey); };
    for (const YuvRange range : { YuvRange::Studio, YuvRange::Full }) {
        const Frame frame(128, 96, 32, range, paint);
        JpegEncoder encoder;
        std::vector<uint8_t> jpeg;
        ASSERT_TRUE(encoder.encode(frame.view(), 90, jpeg));
        Decoded decoded;
        ASSERT_TRUE(decodeJpeg(jpeg, decoded));
        for (const auto& [x, y] : { std::pair { 20, 20 }, { 100, 20 }, { 20, 70 }, { 100, 70 } })
            EXPECT_TRUE(close(decoded.at(x, y), paint(x, y), 8)) << "at " << x << "," << y;
    }
}

TEST(JpegEncoderI420, FramesThatDoNotHoldTheirPictureAreRefused)
{
    const Frame good(33, 31, 3, YuvRange::Studio, [](int, int) { return Rgb { 1, 2, 3 }; });
    const std::vector<uint8_t> empty;
    const struct {
        const char* what;
        void (*spoil)(I420View&);
    } cases[] = {
        { "no width", [](I420View& v) { v.width = 0; } },
        { "negative height", [](I420View& v) { v.height = -31; } },
        { "huge width", [](I420View& v) { v.width = 1 << 20; } },
        { "luma stride short of a row", [](I420View& v) { v.yStride = 32; } },
        { "chroma stride short of a row", [](I420View& v) { v.vStride = 16; } },
        { "luma plane a byte short", [](I420View& v) { v.y = v.y.first(v.y.size() - 1); } },
        { "red chroma a byte short", [](I420View& v) { v.v = v.v.first(v.v.size() - 1); } },
        { "stride that overflows", [](I420View& v) { v.uStride = SIZE_MAX / 2; } },
        { "no blue plane", [](I420View& v) { v.u = {}; } },
    };
    JpegEncoder encoder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        I420View view = good.view();
        c.spoil(view);
        std::vector<uint8_t> jpeg { 1, 2, 3 };
        std::string error;
        EXPECT_FALSE(encoder.encode(view, 80, jpeg, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(jpeg.empty());
    }
    // The encoder is still good after refusals.
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(encoder.encode(good.view(), 80, jpeg));
    expectFlat(jpeg, 33, 31, { 1, 2, 3 }, 6);
}

TEST(JpegEncoderI420, ContiguousFramesAreViewedInTheirOwnPlaneOrder)
{
    // Y, then the two chroma planes with rows padded to four bytes, as capture hands them over.
    const int width = 18, height = 10;
    const size_t yStride = 20, cStride = 12;
    const Rgb colour { 200, 60, 40 };
    const Yuv levels = yuvOf(colour, YuvRange::Studio);
    std::vector<uint8_t> buffer(yStride * height + 2 * cStride * 5);
    std::fill_n(buffer.begin(), yStride * height, levels.y);
    std::fill_n(buffer.begin() + yStride * height, cStride * 5, levels.u);
    std::fill(buffer.begin() + yStride * height + cStride * 5, buffer.end(), levels.v);

    JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    I420View view;
    ASSERT_TRUE(viewContiguousI420(buffer, width, height, yStride, cStride, false, view));
    ASSERT_TRUE(encoder.encode(view, 80, jpeg));
    expectFlat(jpeg, width, height, colour, 6);
    // The same bytes read as Y, V, U swap the chroma: red turns blue.
    ASSERT_TRUE(viewContiguousI420(buffer, width, height, yStride, cStride, true, view));
    ASSERT_TRUE(encoder.encode(view, 80, jpeg));
    Decoded decoded;
    ASSERT_TRUE(decodeJpeg(jpeg, decoded));
    EXPECT_GT(decoded.at(5, 5).b, decoded.at(5, 5).r);

    std::string error;
    buffer.pop_back();
    EXPECT_FALSE(viewContiguousI420(buffer, width, height, yStride, cStride, false, view, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(viewContiguousI420(buffer, width, height, 17, cStride, false, view));
    EXPECT_FALSE(viewContiguousI420(buffer, width, 0, yStride, cStride, false, view));
}

TEST(JpegEncoderPacked, LayoutsAndPaddedRowsKeepSizeAndColour)
{
    const Rgb colour { 40, 170, 210 };
    const struct {
        PackedLayout layout;
        int width, height, bytesPerPixel;
        size_t padding;
    } cases[] = {
        { PackedLayout::Bgr24, 641, 479, 3, 1 },
        { PackedLayout::Rgb24, 7, 5, 3, 0 },
        { PackedLayout::Bgrx32, 9, 3, 4, 12 },
    };
    JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " layout " << static_cast<int>(c.layout));
        const size_t stride = static_cast<size_t>(c.width) * c.bytesPerPixel + c.padding;
        std::vector<uint8_t> pixels(stride * (c.height - 1) + static_cast<size_t>(c.width) * c.bytesPerPixel, 0xff);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                uint8_t* p = &pixels[y * stride + static_cast<size_t>(x) * c.bytesPerPixel];
                const bool rgb = c.layout == PackedLayout::Rgb24;
                p[0] = static_cast<uint8_t>(rgb ? colour.r : colour.b);
                p[1] = static_cast<uint8_t>(colour.g);
                p[2] = static_cast<uint8_t>(rgb ? colour.b : colour.r);
            }
        std::string error;
        ASSERT_TRUE(encoder.encode(PackedView { c.width, c.height, pixels, stride, c.layout }, 80, jpeg, &error)) << error;
        expectFlat(jpeg, c.width, c.height, colour, 6);

        // Rows that reach past the buffer are refused, not read.
        const std::span<const uint8_t> shortPixels(pixels.data(), pixels.size() - 1);
        EXPECT_FALSE(encoder.encode(PackedView { c.width, c.height, shortPixels, stride, c.layout }, 80, jpeg, &error));
        EXPECT_TRUE(jpeg.empty());
        EXPECT_FALSE(encoder.encode(PackedView { c.width, c.height, pixels, stride - c.padding - 1, c.layout }, 80, jpeg));
    }
}

TEST(JpegEncoderPacked, PictureIsEncodedTopRowFirst)
{
    Picture picture = makePicture(32, 32);
    for (int y = 0; y < 16; ++y)
        std::fill_n(picture.row(y), 32 * 3, 255); // white top half, black bottom half
    JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(encoder.encode(picture, 90, jpeg));
    Decoded decoded;
    ASSERT_TRUE(decodeJpeg(jpeg, decoded));
    EXPECT_TRUE(close(decoded.at(16, 4), { 255, 255, 255 }, 6));
    EXPECT_TRUE(close(decoded.at(16, 28), { 0, 0, 0 }, 6));
    EXPECT_TRUE(makePicture(0, 5).empty());
    EXPECT_FALSE(encoder.encode(makePicture(9000, 2), 80, jpeg));
}

TEST(JpegEncoder, OutputBufferIsReusedFromPictureToPicture)
{
    const Frame frame(640, 480, 0, YuvRange::Studio, [](int x, int y) { return Rgb { x % 256, y % 256, (x + y) % 256 }; });
    JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(encoder.encode(frame.view(), 80, jpeg));
    const std::vector<uint8_t> first = jpeg;
    const uint8_t* storage = jpeg.data();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(encoder.encode(frame.view(), 80, jpeg));
        EXPECT_EQ(jpeg.data(), storage);
        EXPECT_EQ(jpeg, first);
    }
    // A vector too small at first grows to hold the picture.
    std::vector<uint8_t> tiny;
    tiny.reserve(16);
    ASSERT_TRUE(encoder.encode(frame.view(), 100, tiny));
    Decoded decoded;
    ASSERT_TRUE(decodeJpeg(tiny, decoded));
    EXPECT_EQ(decoded.width, 640);
}

} // namespace
} // namespace vantry::common
