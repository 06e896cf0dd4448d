#include "common/avi_reader.h"
#include "common/record_files.h"
#include "common/record_info.h"
#include "player/mp4_export.h"
#include "player/record_tree.h"
#include "player_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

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

namespace {

struct ProbedStream {
    std::string codec;
    int frames = 0;
    double seconds = 0;
};

// Codec, decoded frame count and duration of each stream of an MP4, as ffmpeg sees it.
std::map<std::string, ProbedStream> Probe(const std::string& path)
{
    std::string out;
    std::map<std::string, ProbedStream> streams;
    if (RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,nb_read_frames,duration -of csv=p=0 "
                       + Quote(path),
                   &out)
        != 0)
        return streams;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ',');)
            fields.push_back(field);
        if (fields.size() < 4)
            continue;
        streams[fields[1]] = { fields[0], std::atoi(fields[3].c_str()), std::atof(fields[2].c_str()) };
    }
    return streams;
}

// ffmpeg decodes the whole file without complaint: no picture refers to one that was cut away.
std::string DecodeErrors(const std::string& path)
{
    std::string out;
    RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null - 2>&1", &out);
    return out;
}

} // namespace

// A span trims inside its first and last records: it starts on the key frame at or before the
// asked start (the video is not re-encoded) and ends on the picture before the asked end.
TEST(PlayerExport, ASpanIsCutInsideItsFirstAndLastRecords)
{
    struct Case {
        const char* name;
        int records;
        int32_t fromOffset; // seconds after the first record's start
        int32_t toOffset;   // seconds after the first record's start
        int frames;         // pictures expected at 5 a second
        int64_t lead100ns;  // the asked start less the key frame's time
    };
    // Records of 4 s at 5 pictures a second with a key frame every 2 s (pictures 0 and 10).
    const Case cases[] = {
        { "inside one record, start between key frames", 1, 1, 3, 15, 10'000'000 },
        { "inside one record, start on a key frame", 1, 2, 3, 5, 0 },
        { "over three records", 3, 3, 9, 35, 10'000'000 },
        { "whole records", 2, 0, 8, 40, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const int32_t start = 1'700'000'000;
        std::vector<std::string> paths;
        for (int i = 0; i < c.records; ++i) {
            StationFileSpec spec;
            spec.frames.assign(H263Pictures().begin(), H263Pictures().begin() + 20);
            spec.start = start + 4 * i;
            spec.end = spec.start + 4;
            spec.withAudio = true;
            spec.syncIntervalMs = 0;
            paths.push_back(folder / common::RecordFileName(spec.start, spec.end, 0));
            ASSERT_EQ(WriteStationFile(paths.back(), spec), 0);
        }
        const int32_t lastStart = start + 4 * (c.records - 1);
        const player::ExportCut cut = player::CutOfSpan(start, lastStart, lastStart + 4, start + c.fromOffset, start + c.toOffset);
        std::vector<int> percents;
        const player::ExportResult result = player::ExportRecordsToMp4(paths, folder / "span.mp4", [&](int percent) {
            percents.push_back(percent);
            return true;
        }, cut);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.videoFrames, static_cast<uint32_t>(c.frames));
        EXPECT_EQ(result.keyFrameLead100ns, c.lead100ns);
        ASSERT_FALSE(percents.empty());
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(percents.back(), 100);

        auto streams = Probe(folder / "span.mp4");
        EXPECT_EQ(streams["video"].codec, "h263");
        EXPECT_EQ(streams["video"].frames, c.frames);
        const double seconds = c.frames / 5.0;
        EXPECT_NEAR(streams["video"].seconds, seconds, 0.05);
        // The sound is cut at the same places, to its own blocks.
        EXPECT_EQ(streams["audio"].codec, "aac");
        EXPECT_NEAR(streams["audio"].seconds, seconds, 0.15);
        EXPECT_EQ(DecodeErrors(folder / "span.mp4"), "");
    }
}

// Every format the station records in exports: H.264 goes into MP4 as it is, MP3 sound stays
// MP3, the other sounds become AAC.
TEST(PlayerExport, EveryRecordedFormatExports)
{
    struct Case {
        const char* sound; // as the record carries it
        const char* exported;
        double soundSeconds; // how far the sound's length may stray from the video's 5 s
    };
    const Case cases[] = {
        { "audio/x-raw,format=S16LE,rate=8000,channels=1", "aac", 0.15 },
        { "audio/x-raw,rate=8000,channels=1 ! alawenc", "aac", 0.15 },
        { "audio/x-raw,rate=8000,channels=1 ! mulawenc", "aac", 0.15 },
        // Kept as it is, with the encoder's own padding of a few frames of 72 ms.
        { "audio/x-raw,rate=8000,channels=1 ! lamemp3enc", "mp3", 0.3 },
        { "", "", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sound);
        TempFolder folder;
        const std::string record = folder / "record.avi";
        ASSERT_TRUE(WriteH264Avi(record, c.sound));
        player::ExportResult result = player::ExportRecordToMp4(record, folder / "out.mp4");
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.videoFrames, 50u);
        auto streams = Probe(folder / "out.mp4");
        EXPECT_EQ(streams["video"].codec, "h264");
        EXPECT_EQ(streams["video"].frames, 50);
        EXPECT_NEAR(streams["video"].seconds, 5.0, 0.05);
        if (*c.exported != '\0') {
            EXPECT_EQ(streams["audio"].codec, c.exported);
            EXPECT_NEAR(streams["audio"].seconds, 5.0, c.soundSeconds);
        } else {
            EXPECT_EQ(streams.count("audio"), 0u);
        }
        EXPECT_EQ(DecodeErrors(folder / "out.mp4"), "");
        EXPECT_EQ(RunCommand("cd " + Quote(folder.path()) + " && sha256sum -c out.mp4.sha256 >/dev/null"), 0);

        // An H.264 span cut starts on its key frame too (one a second here).
        result = player::ExportRecordsToMp4({ record }, folder / "cut.mp4", {}, { 25'000'000, 40'000'000 });
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.keyFrameLead100ns, 5'000'000);
        EXPECT_EQ(Probe(folder / "cut.mp4")["video"].frames, 20);
        EXPECT_EQ(DecodeErrors(folder / "cut.mp4"), "");
    }
}

TEST(PlayerExport, RecordsOfDifferentFormatsAreNotJoined)
{
    TempFolder folder;
    const std::string h264 = folder / "h264.avi";
    ASSERT_TRUE(WriteH264Avi(h264, ""));
    PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    const std::string h263 = WritePlayerRecord(folder.path(), spec);
    const player::ExportResult result = player::ExportRecordsToMp4({ h263, h264 }, folder / "out.mp4");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("another format"), std::string::npos) << result.error;
    EXPECT_FALSE(FileExists(folder / "out.mp4"));
}
