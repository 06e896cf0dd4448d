#include "common/avi_reader.h"
#include "common/record_files.h"
#include "common/record_info.h"
#include "player/mp4_export.h"
#include "player/record_tree.h"
#include "player_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace vantry;
using namespace vantry::test;

TEST(PlayerExport, StationRecordBecomesAnMp4ThatPlaysAnywhere)
{
    TempFolder folder;
    const int32_t start = 1'700'000'000;
    StationFileSpec spec;
    spec.frames = H263Pictures();
    spec.start = start;
    spec.end = start + 3;
    spec.withAudio = true;
    spec.syncIntervalMs = 0;
    const std::string record = folder / common::RecordFileName(start, start + 3, 0);
    ASSERT_EQ(WriteStationFile(record, spec), 0);
    common::RecordInfo info;
    info.start = spec.start;
    info.end = spec.end;
    ASSERT_EQ(common::AppendRecordInfo(record, info), 0);
    common::AviFileInfo avi;
    ASSERT_EQ(common::ReadAviFile(record, avi), 0);

    const std::string output = folder / "handover.mp4";
    std::string out;
    ASSERT_EQ(RunCommand(Quote(std::string(VANTRY_TEST_BIN_DIR) + "/vyrecords") + " export " + Quote(record) + " " + Quote(output), &out), 0) << out;

    ASSERT_EQ(RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,nb_read_frames -of csv=p=0 "
                             + Quote(output),
                         &out),
              0);
    EXPECT_NE(out.find("h263,video," + std::to_string(avi.FrameCount())), std::string::npos) << out;
    EXPECT_NE(out.find("aac,audio"), std::string::npos) << out;
    EXPECT_EQ(RunCommand("cd " + Quote(folder.path()) + " && sha256sum -c handover.mp4.sha256 >/dev/null"), 0);
    EXPECT_FALSE(FileExists(output + ".part"));

    // The sum file catches a changed byte.
    Bytes bytes = ReadBytes(output);
    bytes[bytes.size() / 2] ^= 1;
    WriteBytes(output, bytes);
    EXPECT_NE(RunCommand("cd " + Quote(folder.path()) + " && sha256sum -c handover.mp4.sha256 >/dev/null 2>&1"), 0);
}

TEST(PlayerExport, RefusesWhatIsNotARecord)
{
    TempFolder folder;
    WriteBytes(folder / "junk.avi", Bytes(100, 7));
    std::string out;
    EXPECT_NE(RunCommand("(" + Quote(std::string(VANTRY_TEST_BIN_DIR) + "/vyrecords") + " export " + Quote(folder / "junk.avi")
                             + " " + Quote(folder / "out.mp4") + " 2>&1)",
                         &out),
              0);
    EXPECT_NE(out.find("not a readable record file"), std::string::npos) << out;
    EXPECT_FALSE(FileExists(folder / "out.mp4"));
}

TEST(PlayerExport, ASpanOfADayJoinsItsRecords)
{
    TempFolder storage;
    PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    spec.seconds = 4;
    spec.withAudio = true;
    std::vector<player::DayItem> tree(1);
    uint32_t frames = 0;
    for (int i = 0; i < 3; ++i) {
        const std::string path = WritePlayerRecord(storage.path(), spec);
        ASSERT_FALSE(path.empty());
        tree[0].records.push_back({ "", spec.start, spec.start + spec.seconds, 0, path, 0 });
        if (i > 0)
            frames += static_cast<uint32_t>(spec.seconds * spec.framesPerSecond);
        spec.start += spec.seconds;
    }
    // From inside the second record to the end of the third: the two whole records.
    const auto span = player::RecordsInSpan(tree, tree[0].records[1].start + 1, spec.start + 100);
    ASSERT_EQ(span.size(), 2u);
    std::vector<std::string> paths;
    for (const auto& record : span)
        paths.push_back(record.path);
    int lastPercent = -1;
    const player::ExportResult result = player::ExportRecordsToMp4(paths, storage / "span.mp4", [&](int percent) {
        lastPercent = percent;
        return true;
    });
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.videoFrames, frames);
    EXPECT_EQ(lastPercent, 100);
    std::string out;
    ASSERT_EQ(RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,nb_read_frames -of csv=p=0 "
                             + Quote(storage / "span.mp4"),
                         &out),
              0);
    EXPECT_NE(out.find("h263,video," + std::to_string(frames)), std::string::npos) << out;
    EXPECT_NE(out.find("aac,audio"), std::string::npos) << out;
}
