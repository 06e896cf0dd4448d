#include "player/snapshot.h"
#include "record_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace vantry;
using namespace vantry::player;
using namespace vantry::test;

namespace {

// A picture whose top row is red and whose other rows are blue, in the playback's BGRx layout.
VideoFrame TwoColourFrame(int width, int height, int stride)
{
    VideoFrame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    frame.bgrx.assign(static_cast<size_t>(stride) * static_cast<size_t>(height), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* pixel =
                frame.bgrx.data() + static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4;
            pixel[y == 0 ? 2 : 0] = 255;
        }
    return frame;
}

// Blue, green, red of the picture's pixel (x, y from the top) in a 24-bit frame of either row
// order.
std::array<uint8_t, 3> PixelAt(const common::SnapshotFrame& frame, int x, int y)
{
    const uint32_t rowBytes = common::bitmapRowBytes(frame.width(), 24);
    const int row = frame.header.height < 0 ? y : frame.absHeight() - 1 - y;
    const uint8_t* p = frame.pixels.data() + static_cast<size_t>(row) * rowBytes + static_cast<size_t>(x) * 3;
    return { p[0], p[1], p[2] };
}

} // namespace

TEST(PlayerSnapshot, FrameKeepsItsPictureAndWidensTheNarrowSize)
{
    struct Case {
        int width, height, stride;
        int savedWidth, savedHeight;
    };
    for (const Case& c :
         { Case { 352, 288, 352 * 4, 352, 288 }, Case { 256, 240, 256 * 4 + 64, 320, 240 }, Case { 3, 2, 12, 3, 2 } }) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto frame = SnapshotFrameOf(TwoColourFrame(c.width, c.height, c.stride), 1'700'000'000);
        ASSERT_TRUE(frame.has_value());
        EXPECT_TRUE(common::isValidFrame(*frame));
        EXPECT_EQ(frame->width(), c.savedWidth);
        EXPECT_EQ(frame->absHeight(), c.savedHeight);
        EXPECT_EQ(frame->captureTime, 1'700'000'000);
        // The top row stays on top, whatever the row order of the file.
        EXPECT_EQ(PixelAt(*frame, 0, 0), (std::array<uint8_t, 3> { 0, 0, 255 }));
        EXPECT_EQ(PixelAt(*frame, c.savedWidth - 1, c.savedHeight - 1), (std::array<uint8_t, 3> { 255, 0, 0 }));
    }

    // Pictures that do not add up are refused, not read beyond their end.
    VideoFrame shortBuffer = TwoColourFrame(352, 288, 352 * 4);
    shortBuffer.bgrx.resize(shortBuffer.bgrx.size() - 1);
    VideoFrame narrowStride = TwoColourFrame(352, 288, 352 * 4);
    narrowStride.stride = 352 * 3;
    for (const VideoFrame& bad : { VideoFrame {}, shortBuffer, narrowStride })
        EXPECT_FALSE(SnapshotFrameOf(bad, 0).has_value());
}

TEST(PlayerSnapshot, WritesJpegOrBitmapByTheExtension)
{
    TempFolder folder;
    const auto frame = SnapshotFrameOf(TwoColourFrame(352, 288, 352 * 4), 1'700'000'000);
    ASSERT_TRUE(frame.has_value());
    struct Case {
        const char* name;
        std::array<uint8_t, 2> magic;
    };
    for (const Case& c : { Case { "a.jpg", { 0xFF, 0xD8 } }, Case { "b.JPG", { 0xFF, 0xD8 } }, Case { "c.bmp", { 'B', 'M' } },
                           Case { "new/folder/d.jpg", { 0xFF, 0xD8 } } }) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::string path = folder / c.name;
        ASSERT_TRUE(WriteSnapshot(*frame, path, &error)) << error;
        const Bytes bytes = ReadBytes(path);
        ASSERT_GT(bytes.size(), 2u);
        EXPECT_EQ(bytes[0], c.magic[0]);
        EXPECT_EQ(bytes[1], c.magic[1]);
        if (c.magic[0] == 'B') {
            EXPECT_EQ(bytes.size(), 14u + 40u + 352u * 3u * 288u);
            // As every BMP the station writes: a positive height, the bottom row (blue) first
            // and the top row (red) last.
            const int32_t height = static_cast<int32_t>(bytes[22] | (bytes[23] << 8) | (bytes[24] << 16) | (bytes[25] << 24));
            EXPECT_EQ(height, 288);
            EXPECT_EQ((std::array<uint8_t, 3> { bytes[54], bytes[55], bytes[56] }), (std::array<uint8_t, 3> { 255, 0, 0 }));
            const size_t lastRow = 54 + 352u * 3u * 287u;
            EXPECT_EQ((std::array<uint8_t, 3> { bytes[lastRow], bytes[lastRow + 1], bytes[lastRow + 2] }),
                      (std::array<uint8_t, 3> { 0, 0, 255 }));
        }
    }
    // The JPEG conversion leaves no bitmap behind.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
        if (entry.path().filename() != "c.bmp") {
            EXPECT_NE(entry.path().extension(), ".bmp") << entry.path() << " is left";
        }
    std::string error;
    EXPECT_FALSE(WriteSnapshot(*frame, folder.path() + "/", &error));
    EXPECT_FALSE(error.empty());
}

TEST(PlayerSnapshot, MomentIsTheRecordTimeOfThePicture)
{
    RecordTimes times;
    EXPECT_EQ(SnapshotMoment(times, 50'000'000, 123), 123); // no record information: now
    times.hasInfo = true;
    times.start = 1'700'000'000;
    EXPECT_EQ(SnapshotMoment(times, 0, 123), 1'700'000'000);
    EXPECT_EQ(SnapshotMoment(times, 59'999'999, 123), 1'700'000'005);
}
