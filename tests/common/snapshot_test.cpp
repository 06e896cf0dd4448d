// Snapshot files: the BMP layout, the JPEG encoded in memory (no bitmap left beside it), and
// the scaler.
#include "common/jpeg_writer.h"
#include "common/snapshot.h"
#include "test_support/jpeg_decode.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>

namespace vantry::common {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode. A missing file gives an empty vector, so comparisons fail
// instead of throwing.
std::vector<uint8_t> readBytes(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// Reads a little-endian 32-bit field at byte offset at. The top byte is cast to uint32_t before
// the shift by 24, because a byte of 128 or more would otherwise overflow the int it is promoted
// to.
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A smooth picture (JPEG keeps it well) whose pixel values also name their place.
SnapshotFrame gradient(int width, int height, std::time_t when = 1228806309)
{
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgr[(static_cast<size_t>(y) * width + x) * 3];
            // Blue rises with x and green with y, both within 0 to 254, and red stays 128. The row
            // stride is width * 3 bytes.
            p[0] = static_cast<uint8_t>(x * 255 / width);
            p[1] = static_cast<uint8_t>(y * 255 / height);
            p[2] = 128;
        }
    }
    // The fixed default time is the moment that the expected file names encode when read in UTC.
    return makeFrame24(width, height, bgr.data(), static_cast<size_t>(width) * 3, when);
}

using Decoded = test::DecodedJpeg;
using test::decodeJpeg;

class SnapshotFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Names come from local time, so TZ is pinned to UTC for the test, and the caller's value
        // is saved for TearDown.
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        // Each process gets its own folder. Leftovers from an earlier run are removed so that
        // existence checks start clean.
        folder_ = fs::temp_directory_path() / ("vantry-snap-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
    }
    void TearDown() override
    {
        fs::remove_all(folder_);
        // Restores TZ exactly: it is set again if it had a value and removed if it had none. tzset
        // makes the C library take the change.
        if (savedTz_)
            ::setenv("TZ", savedTz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    fs::path folder_;
    std::optional<std::string> savedTz_;
};

TEST_F(SnapshotFolder, Bmp24Of320x240HasItsExactLayout)
{
    const SnapshotFrame frame = gradient(320, 240);
    // Three levels below an existing folder: all are made.
    const fs::path target = folder_ / "a" / "b" / "c";
    // Camera index 1 yields the "C2-" prefix, so names number cameras from one.
    const auto name = writeBmpSnapshot(frame, target.string(), 1);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "C2-20081209-070509.bmp");
    const std::vector<uint8_t> file = readBytes(target / *name);
    // 230400 pixel bytes (320 * 240 * 3, in rows of 960 bytes that need no padding) plus a 14-byte
    // file header and a 40-byte info header make 230454.
    ASSERT_EQ(file.size(), 230454u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    // Header fields sit at the usual BMP offsets: file size at 2, reserved at 6, pixel offset at
    // 10, info size at 14, width at 18, height at 22, bit count at 28 and image size at 34.
    EXPECT_EQ(le32(file, 2), 230454u);
    EXPECT_EQ(le32(file, 6), 0u);
    EXPECT_EQ(le32(file, 10), 54u);
    EXPECT_EQ(le32(file, 14), 40u);
    EXPECT_EQ(le32(file, 18), 320u);
    EXPECT_EQ(le32(file, 22), 240u);
    EXPECT_EQ(file[28], 24);
    EXPECT_EQ(le32(file, 34), 230400u);
    // The pixels are stored byte for byte as the frame holds them, right after the 54 header
    // bytes.
    EXPECT_TRUE(std::equal(frame.pixels.begin(), frame.pixels.end(), file.begin() + 54));
}

TEST_F(SnapshotFolder, PalettedBmpCarriesItsColourTable)
{
    SnapshotFrame frame;
    frame.header.width = 10;
    // A negative height marks a top-down bitmap, and the sign must survive into the file.
    frame.header.height = -3;
    frame.header.bitCount = 8;
    // 1024 bytes is a full table of 256 four-byte entries.
    frame.colorTable.assign(1024, 7);
    // Each row of 10 one-byte pixels is padded to 12 bytes, and 3 rows give 36.
    frame.pixels.assign(12 * 3, 1);
    const auto name = writeBmpSnapshot(frame, folder_.string(), -1, "grey.bmp");
    ASSERT_TRUE(name);
    const std::vector<uint8_t> file = readBytes(folder_ / "grey.bmp");
    EXPECT_EQ(file.size(), 14u + 40 + 1024 + 36);
    EXPECT_EQ(le32(file, 10), 14u + 40 + 1024);
    EXPECT_EQ(static_cast<int32_t>(le32(file, 22)), -3);
    // Camera index -1 drops the camera prefix from the name.
    EXPECT_EQ(snapshotBmpName(-1, 1228806309), "20081209-070509.bmp");
}

TEST_F(SnapshotFolder, FramesThatDisagreeWithTheirHeaderAreRefused)
{
    SnapshotFrame shortPixels = gradient(32, 8);
    shortPixels.pixels.pop_back();
    SnapshotFrame noTable = gradient(32, 8);
    noTable.header.bitCount = 8;
    SnapshotFrame huge = gradient(32, 8);
    huge.header.width = 100000;
    std::string why;
    // Each frame breaks one rule: it is a byte short of its pixels, it has 8 bits per pixel
    // without a colour table, or its width is far beyond what its pixel bytes hold. Every refusal
    // must give a reason.
    for (const SnapshotFrame* frame : { &shortPixels, &noTable, &huge }) {
        EXPECT_FALSE(writeBmpSnapshot(*frame, folder_.string(), 0, {}, &why));
        EXPECT_FALSE(why.empty());
    }
    // A name that climbs out of the folder is refused, and nothing is written under the camera-0
    // default name either.
    EXPECT_FALSE(writeBmpSnapshot(gradient(4, 4), folder_.string(), 0, "../escape.bmp"));
    EXPECT_FALSE(fs::exists(folder_ / "C1-20081209-070509.bmp"));
}

TEST_F(SnapshotFolder, JpegIsTheFrameWithinQuality80AndTheTemporaryBmpIsGone)
{
    const SnapshotFrame frame = gradient(320, 240);
    const auto name = writeJpegSnapshot(frame, folder_.string(), 1);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "C2-20081209-070509.jpg");
    // The JPEG is encoded from the frame in memory, so no bitmap with the same stem is left
    // behind.
    EXPECT_FALSE(fs::exists(folder_ / "C2-20081209-070509.bmp"));
    const std::vector<uint8_t> jpeg = readBytes(folder_ / *name);
    ASSERT_GE(jpeg.size(), 4u);
    // 0xFF 0xD8 is the JPEG start-of-image marker.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    Decoded decoded;
    ASSERT_TRUE(decodeJpeg(jpeg, decoded));
    ASSERT_EQ(decoded.width, 320);
    ASSERT_EQ(decoded.height, 240);
    long long totalError = 0;
    int worst = 0;
    for (int y = 0; y < 240; ++y) {
        // The frame is bottom-up; the JPEG is top row first.
        const uint8_t* source = &frame.pixels[static_cast<size_t>(239 - y) * 960];
        for (int x = 0; x < 320; ++x) {
            for (int c = 0; c < 3; ++c) {
                // The decoder gives RGB and the frame holds BGR, so output channel c is compared
                // with byte 2 - c of the source pixel.
                const int difference = std::abs(decoded.rgb[(static_cast<size_t>(y) * 320 + x) * 3 + c] - source[x * 3 + 2 - c]);
                totalError += difference;
                worst = std::max(worst, difference);
            }
        }
    }
    // A mean error below 2 levels per channel, with no single error of 24 or more, are the bounds
    // that quality 80 must keep on this smooth picture.
    EXPECT_LT(static_cast<double>(totalError) / (320.0 * 240 * 3), 2.0);
    EXPECT_LT(worst, 24);
}

TEST_F(SnapshotFolder, JpegUnderAGivenNameReplacesTheOldPicture)
{
    ASSERT_TRUE(writeJpegSnapshot(gradient(64, 48), folder_.string(), 0, "Cam01.jpg"));
    const auto first = readBytes(folder_ / "Cam01.jpg");
    // The second write puts a smaller picture under the same name. It must replace the first and
    // leave no temporary file, so the folder holds only Cam01.jpg.
    ASSERT_TRUE(writeJpegSnapshot(gradient(32, 16), folder_.string(), 0, "Cam01.jpg"));
    Decoded decoded;
    ASSERT_TRUE(decodeJpeg(readBytes(folder_ / "Cam01.jpg"), decoded));
    EXPECT_EQ(decoded.width, 32);
    EXPECT_NE(readBytes(folder_ / "Cam01.jpg"), first);
    for (const auto& entry : fs::directory_iterator(folder_))
        EXPECT_EQ(entry.path().filename(), "Cam01.jpg");
}

TEST_F(SnapshotFolder, TheTemporaryBitmapNeverReplacesAFileThatIsThere)
{
    // The user saved a bitmap under the name the JPEG writer uses for its temporary one.
    ASSERT_TRUE(writeBmpSnapshot(gradient(64, 48), folder_.string(), 1));
    const std::vector<uint8_t> saved = readBytes(folder_ / "C2-20081209-070509.bmp");
    const auto jpeg = writeJpegSnapshot(gradient(32, 16), folder_.string(), 1);
    ASSERT_TRUE(jpeg);
    // The earlier file keeps its bytes, and the folder ends with exactly the user's bitmap and the
    // new JPEG.
    EXPECT_EQ(readBytes(folder_ / "C2-20081209-070509.bmp"), saved);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "C2-20081209-070509.bmp", "C2-20081209-070509.jpg" }));
}

TEST_F(SnapshotFolder, FinishedJpegBytesAreStoredPrivatelyUnderAPlainNameOnly)
{
    const std::vector<uint8_t> jpeg { 0xFF, 0xD8, 0xFF, 0xD9 };
    const fs::path nested = folder_ / "Mail" / "CH01";
    std::string why;
    // writeJpegFile stores the finished bytes as given and returns the name, creating both nested
    // folders.
    ASSERT_EQ(writeJpegFile(jpeg, nested.string(), "C1-20081209-070509.jpg", &why), "C1-20081209-070509.jpg") << why;
    EXPECT_EQ(readBytes(nested / "C1-20081209-070509.jpg"), jpeg) << "missing folders are made";
    // Of all the permission bits, only owner read and owner write may remain.
    EXPECT_EQ(fs::status(nested / "C1-20081209-070509.jpg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "snapshots may show private places";

    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string name;
    } refused[] = {
        { "a name with a folder", jpeg, "../escape.jpg" },
        { "no name", jpeg, "" },
        { "no bytes", {}, "empty.jpg" },
    };
    for (const auto& c : refused) {
        // why is cleared so that a message from an earlier call cannot satisfy the check.
        why.clear();
        EXPECT_FALSE(writeJpegFile(c.bytes, nested.string(), c.name, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    // Neither the escaping name's target nor the empty file may exist.
    EXPECT_FALSE(fs::exists(folder_ / "Mail" / "escape.jpg"));
    EXPECT_FALSE(fs::exists(nested / "empty.jpg"));
}

TEST_F(SnapshotFolder, BrokenBitmapsAreRefusedByTheReader)
{
    fs::create_directories(folder_);
    ASSERT_TRUE(writeBmpSnapshot(gradient(16, 16), folder_.string(), 0, "good.bmp"));
    const std::vector<uint8_t> good = readBytes(folder_ / "good.bmp");
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
        size_t keep;
    };
    // Each case copies the good file up to keep bytes and, if the field fits, overwrites four
    // little-endian bytes at offset at. 0x4d41 spoils the 'BM' magic, while 0x4d42 rewrites it
    // unchanged so that only the cut breaks the file. Offset 30 sets compression, 18 a huge width,
    // 10 a pixel offset past the end, 14 an oversized info header and 28 a bit count of 3.
    const std::vector<Case> cases = {
        { "magic", 0, 0x4d41, good.size() },
        { "truncated", 0, 0x4d42, good.size() - 10 },
        { "compressed", 30, 1, good.size() },
        { "width", 18, 0x7fffffff, good.size() },
        { "offset", 10, 0xfffffff0, good.size() },
        { "header", 14, 0xffffff00, good.size() },
        { "bits", 28, 3, good.size() },
        { "short header", 0, 0x4d42, 20 },
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> broken(good.begin(), good.begin() + static_cast<long>(c.keep));
        // The write is skipped when the field lies past the cut, so such copies are only
        // truncated.
        if (c.at + 4 <= broken.size()) {
            for (int i = 0; i < 4; ++i)
                broken[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
            if (c.at == 28)
                broken[30] = 0; // two-byte field; keep compression 0
        }
        std::vector<uint8_t> bgr;
        int width = 0;
        int height = 0;
        std::string why;
        EXPECT_FALSE(decodeBmp(broken, bgr, width, height, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    std::vector<uint8_t> bgr;
    int width = 0;
    int height = 0;
    // The untouched file decodes to 16 x 16 pixels of three bytes each.
    ASSERT_TRUE(decodeBmp(good, bgr, width, height));
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 16);
    EXPECT_EQ(bgr.size(), 16u * 16 * 3);
}

TEST(ScaleFrame, QuarterSizeTakesEveryFourthPixelOfEveryFourthRow)
{
    // Each pixel names its column and row.
    SnapshotFrame frame;
    frame.header.width = 640;
    frame.header.height = 480;
    frame.header.bitCount = 24;
    frame.pixels.resize(640u * 480 * 3);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            uint8_t* p = &frame.pixels[(static_cast<size_t>(y) * 640 + x) * 3];
            // Byte 0 holds the column's low 8 bits, byte 1 the row's low 8 bits, and byte 2 their
            // high bits as two nibbles, so every source pixel differs. Column 400, row 280 gives
            // 144, 24, 0x11.
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
        }
    }
    // 640 to 160 and 480 to 120 is a factor of four each way, so output (x, y) must equal source
    // (4x, 4y), and rows of 480 bytes need no padding.
    const auto scaled = scaleFrame(frame, 160, 120);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->header.width, 160);
    EXPECT_EQ(scaled->header.height, 120);
    EXPECT_EQ(scaled->header.sizeImage, 160u * 120 * 3);
    ASSERT_EQ(scaled->pixels.size(), 160u * 120 * 3);
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 160; ++x) {
            const uint8_t* p = &scaled->pixels[(static_cast<size_t>(y) * 160 + x) * 3];
            const int sx = x * 4, sy = y * 4;
            ASSERT_EQ(p[0], static_cast<uint8_t>(sx)) << x << "," << y;
            ASSERT_EQ(p[1], static_cast<uint8_t>(sy)) << x << "," << y;
            ASSERT_EQ(p[2], static_cast<uint8_t>((sx >> 8) | ((sy >> 8) << 4))) << x << "," << y;
        }
    }
}

TEST(ScaleFrame, WidensAndPadsRowsAndRefusesWhatItCannotCopy)
{
    // 256 x 240 is shown as 320 x 240: column x comes from (x * 204) >> 8.
    SnapshotFrame frame;
    frame.header.width = 256;
    // This is a top-down 8-bit frame with a palette; rows of 256 bytes need no padding.
    frame.header.height = -2;
    frame.header.bitCount = 8;
    frame.colorTable.assign(1024, 0);
    frame.pixels.resize(256 * 2);
    // Values wrap at 256, so the second row repeats the first.
    for (int i = 0; i < 512; ++i)
        frame.pixels[i] = static_cast<uint8_t>(i);
    auto wide = scaleFrame(frame, 320, 2);
    ASSERT_TRUE(wide);
    // Scaling keeps the height's sign and the colour table.
    EXPECT_EQ(wide->header.height, -2);
    EXPECT_EQ(wide->colorTable.size(), 1024u);
    // Column 319 reads source column (319 * 204) >> 8 = 254. Row 1 of the 320-byte-wide output
    // starts at byte 320, and its column 5 reads source column 3, whose value 259 stored as a byte
    // is 3.
    EXPECT_EQ(wide->pixels[319], static_cast<uint8_t>((319 * 204) >> 8));
    EXPECT_EQ(wide->pixels[320 + 5], static_cast<uint8_t>(256 + ((5 * 204) >> 8)));
    // Rows of 3 pixels of 3 bytes are padded to 12 bytes.
    auto odd = scaleFrame(gradient(10, 10), 3, 3);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->pixels.size(), 36u);

    SnapshotFrame fourBit;
    fourBit.header.width = 8;
    fourBit.header.height = 2;
    fourBit.header.bitCount = 4;
    fourBit.colorTable.assign(64, 0);
    fourBit.pixels.assign(8, 0);
    // 4-bit pixels are refused, as are a zero width and a height of 100000.
    EXPECT_FALSE(scaleFrame(fourBit, 4, 1));
    EXPECT_FALSE(scaleFrame(gradient(10, 10), 0, 10));
    EXPECT_FALSE(scaleFrame(gradient(10, 10), 10, 100000));
}

} // namespace
} // namespace vantry::common
