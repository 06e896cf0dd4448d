// The viewer's recordings: files of the station's format from the received stream, split by
// length, started on key frames, refused when the disk is full, entered into the index.
#include "viewer_test_support.h"

#include "common/avi_reader.h"
#include "common/record_files.h"
#include "common/record_index.h"
#include "common/record_info.h"
#include "platform/byte_order.h"
#include "record_fixtures.h"

#include <ctime>
#include <filesystem>

namespace vantry::viewer {
namespace {

using namespace test;
using namespace stream;
using vantry::test::Quote;
using vantry::test::RunCommand;
using vantry::test::TempFolder;

// The size the fixture announces in its video format; pictures of this size decode into the
// recordings.
constexpr int kWidth = 176;
constexpr int kHeight = 144;
// 500 GiB, or 536,870,912,000 bytes, far above any minimum. The int64_t operand keeps the shift
// from overflowing int.
constexpr int64_t kPlentyOfRoom = int64_t { 500 } << 30;

// Today at 10:00 local time: the day folder is named after today.
uint32_t todayAtTen()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    local.tm_hour = 10;
    local.tm_min = 0;
    local.tm_sec = 0;
    // -1 lets mktime decide whether summer time applies, so the result reads 10:00 on the clock.
    // Starting at 10:00 keeps a run of minutes from crossing midnight into another day folder.
    local.tm_isdst = -1;
    return static_cast<uint32_t>(std::mktime(&local));
}

std::vector<std::string> aviFilesBelow(const std::string& folder)
{
    std::vector<std::string> files;
    // Recursive, since recordings lie in a day folder below the storage folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".avi")
            files.push_back(entry.path().string());
    }
    // Sorted so that the tests can index the files in order; for the names these tests produce,
    // that order follows their start times.
    std::sort(files.begin(), files.end());
    return files;
}

size_t ffmpegFrames(const std::string& path)
{
    std::string output;
    // The h263 decoder is forced on the input. framemd5 writes one line per decoded frame after
    // '#' header lines, and the loop below counts those frame lines.
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -c:v h263 -i " + Quote(path) + " -map 0:v -f framemd5 -", &output), 0) << path;
    size_t frames = 0;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        frames += !line.empty() && line[0] != '#';
    return frames;
}

size_t gstreamerBuffers(const std::string& path)
{
    std::string output;
    // With silent=false and -v, the fakesink prints one "chain" message per buffer it receives.
    // timeout 30 ends a pipeline that hangs.
    const std::string pipeline = "timeout 30 gst-launch-1.0 -v filesrc location=" + Quote(path)
        + " ! avidemux ! fakesink name=vsink silent=false sync=false";
    EXPECT_EQ(RunCommand(pipeline, &output), 0) << pipeline;
    size_t buffers = 0;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        buffers += line.find("vsink: last-message = chain") != std::string::npos;
    return buffers;
}

class ViewerRecordingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        link.setObserver(notices.observer());
        storage = folder / "records";
        // The 300 matches the 300 << 20 bytes at which FreeSpaceAtTheMinimumRefusesWithTheMessage
        // finds recording refused.
        ASSERT_EQ(link.recorder().setStorage(storage, 300), 1);
        // The probe ignores the path and reports freeBytes, so a test sets the disk's free space
        // by assigning that member before a frame.
        link.recorder().setFreeSpaceProbe([this](const std::string&) { return freeBytes; });
        link.recorder().setFileLengthMinutes(5);
        // No socket is involved: the format and names go straight into handleMessage, and the
        // names reappear in each file's record info.
        ASSERT_TRUE(
            link.handleMessage(Message { MSG_VIDEO_FORMAT, 0, toVector(encodeVideoFormat(makeVx01Format(kWidth, kHeight))) }));
        ASSERT_TRUE(link.handleMessage(Message { MSG_SITE_NAME, 0, encodeText("Harbour") }));
        ASSERT_TRUE(link.handleMessage(Message { MSG_CAMERA_NAME, 0, encodeText("Gate") }));
    }
    template <size_t N> static std::vector<uint8_t> toVector(const std::array<uint8_t, N>& bytes)
    {
        return { bytes.begin(), bytes.end() };
    }
    // The picture's key flag picks the message code. time is the frame time that file names and
    // spans are built from.
    void frame(const EncodedPicture& picture, uint32_t time)
    {
        ASSERT_TRUE(link.handleMessage(Message { picture.key ? MSG_KEY_FRAME : MSG_DELTA_FRAME, time, picture.bytes }));
    }

    TempFolder folder;
    std::string storage;
    int64_t freeBytes = kPlentyOfRoom;
    Notices notices;
    RemoteLink link;
};

TEST_F(ViewerRecordingTest, RoundTheClockFilesSplitAtTheirLengthAndPlayElsewhere)
{
    // A frame every 10 s for 13 minutes, a key frame every minute.
    const auto pictures = encodePictures(kWidth, kHeight, 78, 6);
    // Frame i comes at t0 + i * 10 s; the last frame, i = 77, comes at 770 s, and i = 36 at 360 s
    // is a key frame.
    const uint32_t t0 = todayAtTen();
    link.recorder().setAllowed(true);
    for (size_t i = 0; i < pictures.size(); ++i)
        frame(pictures[i], t0 + static_cast<uint32_t>(i) * 10);
    link.recorder().close();
    EXPECT_TRUE(notices.has(LinkNotice::StatusIcon, kIconRecord, 1));
    EXPECT_TRUE(notices.has(LinkNotice::StatusIcon, kIconRecord, 0));

    const auto files = aviFilesBelow(storage);
    ASSERT_EQ(files.size(), 2u);
    // The first file holds 0..360 s and spans six minutes; the frame after it is a delta
    // frame, so the second file begins with the next key frame at 420 s.
    const int32_t start = static_cast<int32_t>(t0);
    EXPECT_EQ(std::filesystem::path(files[0]).filename(), common::RecordFileName(start, start + 360, 0));
    EXPECT_EQ(std::filesystem::path(files[1]).filename(), common::RecordFileName(start + 420, start + 770, 0));
    EXPECT_EQ(std::filesystem::path(files[0]).parent_path().parent_path(), storage);

    // That is 37 frames at 0, 10, ..., 360 s, and 36 frames at 420, ..., 770 s. The five deltas at
    // 370 to 410 s are in neither file.
    EXPECT_EQ(ffmpegFrames(files[0]), 37u);
    EXPECT_EQ(ffmpegFrames(files[1]), 36u);
    EXPECT_EQ(gstreamerBuffers(files[0]), 37u);

    common::RecordInfo info;
    ASSERT_EQ(common::ReadRecordInfo(files[1], info), 0);
    EXPECT_EQ(info.start, start + 420);
    EXPECT_EQ(info.end, start + 770);
    EXPECT_EQ(info.siteName, "Harbour");
    EXPECT_EQ(info.cameraName, "Gate");
    EXPECT_EQ(info.cameraIndex, 0u);

    // Two records are held in memory. After saveIndex, a fresh RecordIndex opened on the storage
    // folder reads the same two back, as round-the-clock records of kind 0.
    EXPECT_EQ(link.recorder().indexedRecords(), 2u);
    ASSERT_EQ(link.recorder().saveIndex(), 1);
    common::RecordIndex index;
    ASSERT_EQ(index.open(storage), 1);
    const auto records = index.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].path, files[0]);
    EXPECT_EQ(records[0].start, start);
    EXPECT_EQ(records[0].end, start + 360);
    EXPECT_EQ(records[1].kind, 0u);
}

TEST_F(ViewerRecordingTest, RecordingThatStartsOnADeltaFrameWaitsForTheKeyFrame)
{
    int keyRequests = 0;
    // Counts the recorder's requests for a key frame. Five delta frames wait before the key at i =
    // 6, yet only one request is made.
    link.recorder().setKeyFrameRequest([&] { ++keyRequests; });
    const auto pictures = encodePictures(kWidth, kHeight, 12, 6); // keys at 0 and 6
    const uint32_t t0 = todayAtTen();
    link.recorder().setAllowed(true);
    for (size_t i = 1; i < pictures.size(); ++i)
        frame(pictures[i], t0 + static_cast<uint32_t>(i));
    EXPECT_EQ(keyRequests, 1);
    link.recorder().close();
    const auto files = aviFilesBelow(storage);
    ASSERT_EQ(files.size(), 1u);
    const int32_t key = static_cast<int32_t>(t0 + 6);
    // The file runs from the key at t0 + 6 to the last frame at t0 + 11, that is key + 5, and
    // holds frames 6 to 11.
    EXPECT_EQ(std::filesystem::path(files[0]).filename(), common::RecordFileName(key, key + 5, 0));
    EXPECT_EQ(ffmpegFrames(files[0]), 6u);
}

// The image size in a file's stream format: the frame received before the file opened, or
// the announced size when the file opened on the first frame.
TEST_F(ViewerRecordingTest, StreamFormatOfAFileCarriesTheSizeOfTheFrameBeforeIt)
{
    const auto pictures = encodePictures(kWidth, kHeight, 4, 2); // keys at 0 and 2
    // The two sizes must differ, or the check on the second file could not tell which frame it
    // carries.
    ASSERT_NE(pictures[0].bytes.size(), pictures[1].bytes.size());
    const uint32_t t0 = todayAtTen();
    link.recorder().setAllowed(true);
    frame(pictures[0], t0);
    link.recorder().close();
    link.recorder().setAllowed(true);
    for (size_t i = 1; i < pictures.size(); ++i)
        frame(pictures[i], t0 + static_cast<uint32_t>(i));
    link.recorder().close();

    const auto files = aviFilesBelow(storage);
    ASSERT_EQ(files.size(), 2u);
    const auto sizeImage = [](const std::string& path) {
        common::AviFileInfo info;
        EXPECT_EQ(common::ReadAviFile(path, info), 0) << path;
        const common::AviStreamInfo* video = info.videoStream();
        // Offset 20 of a BITMAPINFOHEADER is biSizeImage, read little-endian, so at least 24 bytes
        // are needed. A missing stream yields 0.
        return video && video->format.size() >= 24 ? platform::getLe32(video->format.data() + 20) : 0u;
    };
    // The first file opened on the very first frame, so it carries the announced size. The second
    // opened after pictures[0] had been received.
    EXPECT_EQ(sizeImage(files[0]), vx01ImageSize(kWidth, kHeight));
    EXPECT_EQ(sizeImage(files[1]), pictures[0].bytes.size());
}

TEST_F(ViewerRecordingTest, FreeSpaceAtTheMinimumRefusesWithTheMessage)
{
    // 300 MiB, or 314,572,800 bytes, is refused: the recorder clears its allowance and raises
    // RecordingRefused.
    freeBytes = int64_t { 300 } << 20;
    const auto pictures = encodePictures(kWidth, kHeight, 2);
    link.recorder().setAllowed(true);
    frame(pictures[0], todayAtTen());
    EXPECT_FALSE(link.recorder().allowed());
    EXPECT_FALSE(link.recorder().recording());
    EXPECT_TRUE(notices.has(LinkNotice::RecordingRefused));
    EXPECT_TRUE(aviFilesBelow(storage).empty());

    // A disk that cannot be measured is not taken for an empty one.
    freeBytes = -1;
    // Each attempt sets the allowance again, since the refusal cleared it.
    link.recorder().setAllowed(true);
    frame(pictures[0], todayAtTen());
    EXPECT_FALSE(link.recorder().recording());
    EXPECT_FALSE(link.recorder().allowed());

    // One megabyte above the minimum is enough.
    freeBytes = int64_t { 300 } << 20;
    freeBytes += int64_t { 1 } << 20;
    link.recorder().setAllowed(true);
    frame(pictures[0], todayAtTen());
    EXPECT_TRUE(link.recorder().recording());
}

TEST_F(ViewerRecordingTest, EventRecordingFollowsTheEventsAndEmptyFilesVanish)
{
    link.recorder().setRecordType(RecordType::Event);
    link.recorder().setAllowed(true);
    const auto pictures = encodePictures(kWidth, kHeight, 10, 5);
    const uint32_t t0 = todayAtTen();
    frame(pictures[0], t0); // no event: nothing recorded
    // With RecordType::Event, frames alone record nothing. MSG_EVENT_ON makes recording() true at
    // once, before any frame arrives.
    EXPECT_FALSE(link.recorder().recording());
    ASSERT_TRUE(link.handleMessage(Message { MSG_EVENT_ON, t0, {} }));
    EXPECT_TRUE(link.recorder().recording());
    for (size_t i = 1; i < pictures.size(); ++i)
        frame(pictures[i], t0 + static_cast<uint32_t>(i));
    // Frames 1 to 4 are deltas and wait for the key at t0 + 5. The file therefore spans t0 + 5 to
    // t0 + 9 and is of kind 1.
    ASSERT_TRUE(link.handleMessage(Message { MSG_EVENT_OFF, t0 + 10, {} }));
    EXPECT_FALSE(link.recorder().recording());
    // An event without frames leaves no file.
    ASSERT_TRUE(link.handleMessage(Message { MSG_EVENT_ON, t0 + 20, {} }));
    ASSERT_TRUE(link.handleMessage(Message { MSG_EVENT_OFF, t0 + 21, {} }));

    const auto files = aviFilesBelow(storage);
    ASSERT_EQ(files.size(), 1u);
    const int32_t key = static_cast<int32_t>(t0 + 5);
    EXPECT_EQ(std::filesystem::path(files[0]).filename(), common::RecordFileName(key, key + 4, 1));
    EXPECT_EQ(link.recorder().indexRecords().at(0).kind, 1u);
}

TEST_F(ViewerRecordingTest, PlayerMessagesEditTheIndex)
{
    const auto pictures = encodePictures(kWidth, kHeight, 4, 2);
    const uint32_t t0 = todayAtTen();
    link.recorder().setAllowed(true);
    frame(pictures[0], t0);
    frame(pictures[1], t0 + 5);
    link.recorder().close();
    // setAllowed(true) is not called again: after close(), the key frame at t0 + 100 opens the
    // second file on its own.
    frame(pictures[2], t0 + 100);
    frame(pictures[3], t0 + 105);
    link.recorder().close();
    ASSERT_EQ(link.recorder().indexedRecords(), 2u);
    // t0 + 2 lies within the first record's span of t0 to t0 + 5, and the call removes that record
    // from the index only.
    EXPECT_EQ(link.recorder().removeRecord(static_cast<int32_t>(t0 + 2)), 1);
    EXPECT_EQ(link.recorder().indexedRecords(), 1u);
    // The player deleted the file itself; the viewer only forgets it.
    EXPECT_EQ(aviFilesBelow(storage).size(), 2u);
    // removeAll deletes one of the two files from the disk; the other stays, and reopening the
    // folder finds it.
    EXPECT_EQ(link.recorder().removeAll(), 1);
    EXPECT_EQ(aviFilesBelow(storage).size(), 1u);
    common::RecordIndex saved;
    ASSERT_EQ(saved.open(storage), 1);
    EXPECT_EQ(saved.recordCount(), 1u) << "the remaining file is found again by the folder check";
}

} // namespace
} // namespace vantry::viewer
