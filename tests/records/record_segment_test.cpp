/*
 * Tests FinishRecordSegment, which ends a recording segment. It finishes or repairs the AVI file,
 * decides whether to keep it, moves it to its final name in the day folder and adds a record to a
 * RecordIndex. A parameterised table covers normal, event, clock-went-backwards, frameless and
 * name-clash endings through a live AviWriter. Two more tests cover a file whose writer never
 * finished, passed with no writer, and a segment whose first second is already claimed by an
 * indexed record. Every test pins the time zone to UTC, so the local times, file names and
 * 2025-03-09 folders come out the same on any host.
 */
#include "common/avi_reader.h"
#include "common/avi_writer.h"
#include "common/record_files.h"
#include "common/record_index.h"
#include "common/record_segment.h"
#include "record_fixtures.h"

#include <gtest/gtest.h>

using namespace vantry::common;
using namespace vantry::test;

namespace {

// One table row: the SegmentEnd inputs, how many frames to write, whether to pre-occupy the final
// name, and what the call must return; what also becomes the test's name.
struct Case {
    const char* what;
    bool eventMode;
    bool eventRecorded;
    int32_t nowOffset; // from the start; negative: the clock went backwards
    // Every frame is stamped with the segment start. Each row uses frames = nowOffset × 10 (the
    // setup's rate), e.g. 3000 for 300; the backwards row's 80 frames match its expected span of
    // 8.
    size_t frames;
    // When set, a 3-byte file is created in advance at exactly the name the segment would be
    // renamed to.
    bool clash;
    SegmentResult result;
    int32_t span; // expected end - start
    // How many lines FinishRecordSegment reports in its outcome for this case.
    size_t logLines;
};

} // namespace

// Holds no state; every input comes from the Case parameter.
class SegmentEnds : public ::testing::TestWithParam<Case> {};

TEST_P(SegmentEnds, FinishRenameInformAndIndex)
{
    const Case c = GetParam();
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    RecordIndex index;
    // open reports success with 1, not 0.
    ASSERT_EQ(index.open(storage.path()), 1);
    const int32_t start = MakeLocalTime(2025, 3, 9, 14, 0, 0);
    const std::string path = NewSegmentPath(storage.path(), start);
    AviWriter writer;
    // The writer must be open before frames are written, and it is handed to FinishRecordSegment
    // below to be finished there.
    ASSERT_EQ(writer.open(path, StationAviSetup(352, 288, 10, false)), 0);
    // 300 bytes of one value serve as frame payload; only the count and timing matter here.
    const Bytes frame(300, 9);
    for (size_t i = 0; i < c.frames; ++i)
        ASSERT_EQ(writer.writeVideoFrame(frame.data(), frame.size(), i == 0, start), 0);
    if (c.clash)
        WriteBytes(storage / ("2025-03-09/" + RecordFileName(start, start + c.span, c.eventRecorded)), Bytes(3, 0));

    SegmentEnd segment;
    segment.path = path;
    segment.start = start;
    segment.now = start + c.nowOffset;
    segment.eventMode = c.eventMode;
    segment.eventRecorded = c.eventRecorded;
    segment.cameraIndex = 1;
    segment.cameraName = "Yard";
    // One period inside the segment; the check at 80 shows it is carried into the file's record
    // info.
    segment.periods = { { 0, start + 1, start + 2 } };
    const SegmentOutcome out = FinishRecordSegment(segment, &writer, index);
    EXPECT_EQ(out.result, c.result) << c.what;
    EXPECT_EQ(out.logLines.size(), c.logLines) << c.what;
    // A Deleted result must leave neither the working file nor an index record.
    if (c.result != SegmentResult::Indexed) {
        EXPECT_FALSE(FileExists(path)) << c.what;
        EXPECT_EQ(index.recordCount(), 0u);
        return;
    }
    EXPECT_EQ(out.end, start + c.span) << c.what;
    const std::string expected =
        c.clash ? path : storage / ("2025-03-09/" + RecordFileName(start, start + c.span, c.eventRecorded));
    EXPECT_EQ(out.path, expected) << c.what;
    ASSERT_EQ(index.recordCount(), 1u);
    const IndexRecord record = index.records()[0];
    EXPECT_EQ(record.path, expected);
    // Event recordings are indexed with kind 1, all others with kind 0.
    EXPECT_EQ(record.kind, c.eventRecorded ? 1u : 0u);
    EXPECT_EQ(record.end, start + c.span);
    AviFileInfo info;
    ASSERT_EQ(ReadAviFile(expected, info), 0);
    EXPECT_EQ(info.state, AviState::Finished);
    // Equal sizes show the record was taken after the file reached its finished size.
    EXPECT_EQ(record.size, info.fileSize);
    ASSERT_TRUE(info.hasRecordInfo);
    EXPECT_EQ(info.recordInfo.periods.size(), 1u);
    EXPECT_EQ(info.recordInfo.cameraName, "Yard");
}

// Worked rows: "event mode without event" is Deleted with no log lines, "no frame" is Deleted with
// two, and "clock went backwards" (now an hour before start) is still kept, with an 8-second span
// from its 80 frames.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentEnds,
    ::testing::Values(Case { "normal", false, false, 300, 3000, false, SegmentResult::Indexed, 300, 0 },
                      Case { "event", true, true, 60, 600, false, SegmentResult::Indexed, 60, 0 },
                      Case { "event mode without event", true, false, 60, 600, false, SegmentResult::Deleted, 0, 0 },
                      Case { "clock went backwards", false, false, -3600, 80, false, SegmentResult::Indexed, 8, 0 },
                      Case { "no frame", false, false, 60, 0, false, SegmentResult::Deleted, 0, 2 },
                      Case { "final name taken", false, false, 120, 1200, true, SegmentResult::Indexed, 120, 1 }),
    [](const auto& param) {
        // Spaces become underscores because gtest parameter names allow only letters, digits and
        // underscores, e.g. "final name taken" becomes final_name_taken.
        std::string name = param.param.what;
        for (char& ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

// A writer that could not finish its file (the disk filled) leaves frames without an index:
// they are recording, and the segment end mends the file instead of deleting it.
TEST(SegmentEndsUnfinished, AFileItsWriterCouldNotFinishIsRepairedAndKept)
{
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    RecordIndex index;
    ASSERT_EQ(index.open(storage.path()), 1);
    const int32_t start = MakeLocalTime(2025, 3, 9, 15, 0, 0);
    const std::string path = NewSegmentPath(storage.path(), start);
    StationFileSpec spec;
    // finish = false leaves frames without an index, as a writer stopped mid-file would.
    spec.frames = H263Pictures();
    spec.start = start;
    spec.end = start + 6;
    spec.finish = false;
    spec.syncIntervalMs = 500;
    ASSERT_EQ(WriteStationFile(path, spec), 0);

    SegmentEnd segment;
    segment.path = path;
    segment.start = start;
    segment.now = start + 30; // the segment ended later than its last durable frame
    segment.cameraName = "Yard";
    // With no writer the call works only from the file on disk and has to repair it first.
    const SegmentOutcome out = FinishRecordSegment(segment, nullptr, index);
    ASSERT_EQ(out.result, SegmentResult::Indexed);
    ASSERT_EQ(index.recordCount(), 1u);
    const IndexRecord record = index.records()[0];
    EXPECT_EQ(record.path, out.path);
    EXPECT_EQ(record.start, start);
    // The file holds frames from start to start + 6, so the end lands near +5 or +6, well short of
    // now at +30.
    EXPECT_GE(record.end, start + 5);
    EXPECT_LT(record.end, start + 15) << "the span is what the frames hold, not the segment's end";
    EXPECT_FALSE(FileExists(path)) << "renamed to its final name";
    AviFileInfo info;
    ASSERT_EQ(ReadAviFile(out.path, info), 0);
    EXPECT_EQ(info.state, AviState::Finished);
    // The repair must recover at least 20 of the written frames.
    EXPECT_GE(info.frameCount(), 20u);
    ASSERT_FALSE(out.logLines.empty());
    // The first log line reports the writer's failure before anything else.
    EXPECT_NE(out.logLines[0].find("could not be finished"), std::string::npos);
    std::string probe;
    // ffprobe, run as an external command that must be on the path, has to decode every frame of
    // the repaired file without error.
    EXPECT_EQ(
        RunCommand("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + Quote(out.path), &probe),
        0)
        << probe;
}

// A restart within the second of a crash: the repaired leftover already claims the segment's
// first second. The segment is still indexed, from where the leftover ends.
TEST(SegmentEndsOverlap, ASegmentWhoseStartIsClaimedStartsWhereTheEarlierRecordEnds)
{
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    RecordIndex index;
    ASSERT_EQ(index.open(storage.path()), 1);
    const int32_t start = MakeLocalTime(2025, 3, 9, 16, 0, 0);
    // The leftover spans start − 5 to start + 1 and so overlaps the new segment's first second.
    const std::string leftover = storage / ("2025-03-09/" + RecordFileName(start - 5, start + 1, 0));
    WriteBytes(leftover, Bytes(100, 1));
    // Kind 0, with size 100 matching the bytes written.
    ASSERT_EQ(index.add({ leftover, 0, start - 5, start + 1, 100 }), 1);

    const std::string path = NewSegmentPath(storage.path(), start);
    AviWriter writer;
    ASSERT_EQ(writer.open(path, StationAviSetup(352, 288, 10, false)), 0);
    const Bytes frame(300, 9);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(writer.writeVideoFrame(frame.data(), frame.size(), i == 0, start), 0);
    SegmentEnd segment;
    segment.path = path;
    segment.start = start;
    segment.now = start + 10;
    const SegmentOutcome out = FinishRecordSegment(segment, &writer, index);
    ASSERT_EQ(out.result, SegmentResult::Indexed);
    ASSERT_EQ(index.recordCount(), 2u);
    const IndexRecord record = index.records()[1];
    // The start moves to start + 1, where the leftover ends, while the end stays at now (start +
    // 10).
    EXPECT_EQ(record.start, start + 1);
    EXPECT_EQ(record.end, start + 10);
    // The final name is built from the shifted start, not from the start the segment opened with.
    EXPECT_EQ(record.path, storage / ("2025-03-09/" + RecordFileName(start + 1, start + 10, 0)));
    EXPECT_TRUE(FileExists(record.path));
}
