#include "common/avi_reader.h"
#include "common/record_files.h"
#include "common/record_info.h"
#include "player/mp4_export.h"
#include "player/record_quantiser.h"
#include "player/record_tree.h"
#include "player_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
    ASSERT_EQ(
        RunCommand(Quote(std::string(VANTRY_TEST_BIN_DIR) + "/vyrecords") + " export " + Quote(record) + " " + Quote(output),
                   &out),
        0)
        << out;

    ASSERT_EQ(RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,nb_read_frames -of csv=p=0 "
                             + Quote(output),
                         &out),
              0);
    // The VX01 pictures became H.264, which browsers and phones play; the GSM sound became AAC.
    EXPECT_NE(out.find("h264,video," + std::to_string(avi.frameCount())), std::string::npos) << out;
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
    EXPECT_NE(out.find("h264,video," + std::to_string(frames)), std::string::npos) << out;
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
    if (RunCommand(
            "ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,nb_read_frames,duration -of csv=p=0 "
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

// One picture of a video as 8-bit grey pixels, decoded by ffmpeg (inputOptions go before the
// input, such as the decoder of a VX01 record).
Bytes GreyPicture(const std::string& path, int index, const std::string& inputOptions = "")
{
    TempFolder folder;
    const std::string out = folder / "picture.gray";
    RunCommand("ffmpeg -nostdin -v error -y " + inputOptions + " -i " + Quote(path) + " -vf "
               + Quote("select=eq(n\\," + std::to_string(index) + ")") + " -frames:v 1 -f rawvideo -pix_fmt gray " + Quote(out));
    return ReadBytes(out);
}

double MeanDifference(const Bytes& a, const Bytes& b)
{
    if (a.empty() || a.size() != b.size())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

// How close one video's pictures are to another's, as ffmpeg's PSNR over all pictures (dB).
double Psnr(const std::string& path, const std::string& reference, const std::string& referenceOptions)
{
    std::string out;
    RunCommand("ffmpeg -nostdin -hide_banner -nostats -i " + Quote(path) + " " + referenceOptions + " -i " + Quote(reference)
                   + " -lavfi '[0:v][1:v]psnr' -f null - 2>&1",
               &out);
    const size_t at = out.find("average:");
    return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 8);
}

const std::string kVx01Input = "-c:v h263";

// The bytes of a file's video pictures, without its container and sound.
uintmax_t VideoBytes(const std::string& path)
{
    std::string out;
    RunCommand("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 " + Quote(path), &out);
    uintmax_t total = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        total += std::strtoull(line.c_str(), nullptr, 10);
    return total;
}

} // namespace

// A span trims inside its first and last records. VX01 video is encoded anew, so the export
// starts on the asked picture; the pictures between the key frame and it are decoded only to
// reach it. The end is kept to the picture before the asked end.
TEST(PlayerExport, ASpanIsCutInsideItsFirstAndLastRecords)
{
    struct Case {
        const char* name;
        int records;
        int32_t fromOffset; // seconds after the first record's start
        int32_t toOffset;   // seconds after the first record's start
    };
    // Records of 4 s at 5 pictures a second with a key frame every 2 s (pictures 0 and 10).
    const Case cases[] = {
        { "inside one record, start between key frames", 1, 1, 3 },
        { "inside one record, start on a key frame", 1, 2, 3 },
        { "over three records", 3, 3, 9 },
        { "whole records", 2, 0, 8 },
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
        const player::ExportCut cut =
            player::CutOfSpan(start, lastStart, lastStart + 4, start + c.fromOffset, start + c.toOffset);
        std::vector<int> percents;
        const player::ExportResult result = player::ExportRecordsToMp4(
            paths, folder / "span.mp4",
            [&](int percent) {
                percents.push_back(percent);
                return true;
            },
            cut);
        ASSERT_TRUE(result.ok) << result.error;
        const int frames = (c.toOffset - c.fromOffset) * 5;
        EXPECT_TRUE(result.reencoded);
        EXPECT_EQ(result.videoFrames, static_cast<uint32_t>(frames));
        EXPECT_EQ(result.keyFrameLead100ns, 0);
        ASSERT_FALSE(percents.empty());
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(percents.back(), 100);

        auto streams = Probe(folder / "span.mp4");
        EXPECT_EQ(streams["video"].codec, "h264");
        EXPECT_EQ(streams["video"].frames, frames);
        const double seconds = frames / 5.0;
        EXPECT_NEAR(streams["video"].seconds, seconds, 0.05);
        // The sound is cut at the same places, to its own blocks.
        EXPECT_EQ(streams["audio"].codec, "aac");
        EXPECT_NEAR(streams["audio"].seconds, seconds, 0.15);
        EXPECT_EQ(DecodeErrors(folder / "span.mp4"), "");
        // Its first picture is the asked one, not the key frame it was decoded from.
        const Bytes first = GreyPicture(folder / "span.mp4", 0);
        const int asked = c.fromOffset * 5, keyFrame = asked / 10 * 10;
        const double toAsked = MeanDifference(first, GreyPicture(paths.front(), asked, kVx01Input));
        EXPECT_LT(toAsked, 4.0);
        if (keyFrame != asked) {
            EXPECT_LT(toAsked, MeanDifference(first, GreyPicture(paths.front(), keyFrame, kVx01Input)));
        }
    }
}

// VX01 records become H.264 at about the quality they were recorded with: the encoder's
// constant quality follows the quantiser of the record's pictures (the encoder notes its
// settings in the stream), and nothing the record showed is lost. The sound follows the rules
// of MP4 players: MP3 stays as it is, GSM becomes AAC.
TEST(PlayerExport, Vx01RecordsBecomeH264AtTheirOwnQuality)
{
    struct Case {
        const char* name;
        int quantiser;
        const char* quality; // as the encoder notes it
        test::Vx01RecordSpec::Sound sound;
        const char* exportedSound; // empty: none
    };
    const Case cases[] = {
        { "fine pictures, GSM sound", 3, "crf=23.0", test::Vx01RecordSpec::Sound::Gsm, "aac" },
        { "coarse pictures, MP3 sound", 16, "crf=37.0", test::Vx01RecordSpec::Sound::Mp3, "mp3" },
        { "no sound", 8, "crf=31.0", test::Vx01RecordSpec::Sound::None, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        Vx01RecordSpec spec;
        spec.quantiser = c.quantiser;
        spec.sound = c.sound;
        spec.framesPerSecond = 10;
        const std::string record = folder / "record.avi";
        ASSERT_TRUE(WriteVx01Record(record, spec));
        common::AviFileInfo info;
        ASSERT_EQ(common::ReadAviFile(record, info), 0);
        EXPECT_EQ(player::RecordPictureQuantiser(record, info), c.quantiser);

        const player::ExportResult result = player::ExportRecordToMp4(record, folder / "out.mp4");
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_TRUE(result.reencoded);
        EXPECT_EQ(result.videoFrames, 40u);
        auto streams = Probe(folder / "out.mp4");
        EXPECT_EQ(streams["video"].codec, "h264");
        EXPECT_EQ(streams["video"].frames, 40);
        EXPECT_NEAR(streams["video"].seconds, 4.0, 0.05);
        if (*c.exportedSound != '\0') {
            EXPECT_EQ(streams["audio"].codec, c.exportedSound);
            EXPECT_NEAR(streams["audio"].seconds, 4.0, 0.3);
        } else {
            EXPECT_EQ(streams.count("audio"), 0u);
        }
        EXPECT_EQ(DecodeErrors(folder / "out.mp4"), "");
        const Bytes bytes = ReadBytes(folder / "out.mp4");
        EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(c.quality), std::string::npos);
        // Against the record's own pictures.
        const double psnr = Psnr(folder / "out.mp4", record, kVx01Input);
        std::printf("%s: PSNR %.1f dB against the record, %ju bytes of pictures\n", c.name, psnr, VideoBytes(folder / "out.mp4"));
        EXPECT_GT(psnr, 34.0);
    }
}

// A span whose camera changed its picture size and rate between records is one H.264 stream of
// the first record's size, every picture in it at its own time.
TEST(PlayerExport, ASpanOverAChangeOfSizeAndRateIsOneStream)
{
    TempFolder folder;
    Vx01RecordSpec first;
    first.framesPerSecond = 5;
    Vx01RecordSpec second = first;
    second.start = first.start + first.seconds;
    second.width = 176;
    second.height = 144;
    second.framesPerSecond = 8;
    const std::string a = folder / "a.avi", b = folder / "b.avi";
    ASSERT_TRUE(WriteVx01Record(a, first));
    ASSERT_TRUE(WriteVx01Record(b, second));
    const player::ExportResult result = player::ExportRecordsToMp4({ a, b }, folder / "span.mp4");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.videoFrames, 20u + 32u);
    auto streams = Probe(folder / "span.mp4");
    EXPECT_EQ(streams["video"].codec, "h264");
    EXPECT_EQ(streams["video"].frames, 52);
    EXPECT_NEAR(streams["video"].seconds, 8.0, 0.15);
    EXPECT_NEAR(streams["audio"].seconds, 8.0, 0.3);
    EXPECT_EQ(DecodeErrors(folder / "span.mp4"), "");
    std::string size;
    RunCommand("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 " + Quote(folder / "span.mp4"),
               &size);
    EXPECT_EQ(size, "352,288\n");
}

// Encoding takes a while: the user may cancel, and then nothing is left behind.
TEST(PlayerExport, ACancelledExportLeavesNoFile)
{
    TempFolder folder;
    Vx01RecordSpec spec;
    spec.framesPerSecond = 15;
    spec.seconds = 30;
    const std::string record = folder / "record.avi";
    ASSERT_TRUE(WriteVx01Record(record, spec));
    const player::ExportResult result = player::ExportRecordToMp4(record, folder / "out.mp4", [](int) { return false; });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "export cancelled");
    EXPECT_FALSE(FileExists(folder / "out.mp4"));
    EXPECT_FALSE(FileExists(folder / "out.mp4.part"));
    EXPECT_FALSE(FileExists(folder / "out.mp4.sha256"));
}

// The export opens where the manual promises: a browser (and so a phone) shows its pictures.
TEST(PlayerExport, AnExportedVx01RecordPlaysInABrowser)
{
    TempFolder folder;
    Vx01RecordSpec spec;
    spec.framesPerSecond = 15;
    spec.seconds = 8;
    spec.keyFrameInterval = 30;
    const std::string record = folder / common::RecordFileName(spec.start, spec.start + spec.seconds, 0);
    ASSERT_TRUE(WriteVx01Record(record, spec));
    const std::string output = folder / "handover.mp4";
    std::string out;
    ASSERT_EQ(
        RunCommand(Quote(std::string(VANTRY_TEST_BIN_DIR) + "/vyrecords") + " export " + Quote(record) + " " + Quote(output),
                   &out),
        0)
        << out;

    const char* shots = std::getenv("VANTRY_SCREENSHOT_DIR");
    const std::string screenshot =
        std::string(shots != nullptr ? shots : VANTRY_TEST_BIN_DIR "/../test-screenshots") + "/export-in-chromium.png";
    const int status = RunCommand(Quote(std::string(VANTRY_SOURCE_DIR) + "/scripts/play-in-chromium") + " " + Quote(output) + " "
                                      + Quote(screenshot),
                                  &out);
    if (status == 77)
        GTEST_SKIP() << "no Chromium on this machine";
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\"videoWidth\": 352"), std::string::npos) << out;
    EXPECT_NE(out.find("\"framesRising\": true"), std::string::npos) << out;
}

// Every format the station records in exports: H.264 goes into MP4 as it is, MP3 and AAC
// sound stay as they are, the other sounds become AAC.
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
        // A network camera's AAC, kept as it is, with the encoder's priming and padding (two
        // frames of 128 ms at 8 kHz).
        { "audio/x-raw,rate=8000,channels=1 ! avenc_aac", "aac", 0.3 },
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
