// Our record files in the hands of standard readers: ffprobe, ffmpeg (its H.263 decoder forced
// on the VX01 stream, its GSM decoder on the audio) and GStreamer's avidemux with gsmdec.
#include "common/avi_format.h"
#include "common/record_files.h"
#include "common/record_repair.h"
#include "common/zt_v_file.h"
#include "record_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

using namespace vantry::common;
using namespace vantry::test;

namespace {

// Splits on newlines with getline, so a trailing newline adds no empty last element and empty text
// gives an empty vector.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Per-frame checksums of the decoded video, forcing the H.263 decoder on the VX01 stream.
std::vector<std::string> DecodedVideo(const std::string& input, const char* inputOptions)
{
    std::string output;
    // inputOptions go before -i so they bind to the input: "-f h263" picks the raw H.263 demuxer,
    // "-c:v h263" forces the decoder on the AVI stream; framemd5 writes one line per frame to
    // stdout.
    const int rc = RunCommand(
        std::string("ffmpeg -nostdin -v error ") + inputOptions + " -i " + Quote(input) + " -map 0:v -f framemd5 -", &output);
    EXPECT_EQ(rc, 0) << input;
    std::vector<std::string> sums;
    for (const std::string& line : Lines(output)) {
        // framemd5 starts with '#' header lines; each remaining line ends in the frame's checksum
        // after its last comma.
        if (line.empty() || line[0] == '#')
            continue;
        sums.push_back(line.substr(line.find_last_of(',') + 1));
    }
    return sums;
}

// Concatenates the fixture pictures into a bare H.263 stream, so decoding it gives reference
// checksums with no container involved.
std::string RawH263(const TempFolder& folder)
{
    Bytes stream;
    for (const Bytes& picture : H263Pictures())
        stream.insert(stream.end(), picture.begin(), picture.end());
    const std::string path = folder / "reference.h263";
    WriteBytes(path, stream);
    return path;
}

std::string Probe(const std::string& path)
{
    std::string output;
    // default=nw=1 prints bare key=value lines without section wrappers, which lets the tests
    // search for strings such as nb_frames=30.
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,codec_tag_string,nb_frames "
                         "-of default=nw=1 "
                             + Quote(path),
                         &output),
              0);
    return output;
}

// Demuxes with avidemux (and decodes the audio with gsmdec); counts the video buffers. A pad
// that never appears stalls the pipeline, so it runs under a timeout.
void ExpectGStreamerDemuxes(const std::string& path, bool withAudio, size_t videoFrames)
{
    // -v makes gst-launch print property notifications; with silent=false the video fakesink
    // updates last-message on every buffer it receives, one "chain" line each.
    std::string pipeline = "gst-launch-1.0 -v filesrc location=" + Quote(path)
        + " ! avidemux name=d "
          "d.video_0 ! queue ! fakesink name=vsink silent=false sync=false";
    if (withAudio)
        pipeline += " d.audio_0 ! queue ! gsmdec ! audioconvert ! fakesink sync=false";
    std::string output;
    // timeout ends the run with a nonzero status if the pipeline stalls, failing the assertion
    // instead of hanging the test.
    ASSERT_EQ(RunCommand("timeout 30 " + pipeline, &output), 0) << pipeline;
    size_t buffers = 0;
    for (const std::string& line : Lines(output))
        buffers += line.find("vsink: last-message = chain") != std::string::npos;
    EXPECT_EQ(buffers, videoFrames);
}

// Writes 30 pictures spread over 10 seconds with audio; finish=false leaves the file unfinished,
// as a crash would.
std::string StationFile(const TempFolder& folder, bool finish)
{
    const int32_t start = MakeLocalTime(2025, 12, 1, 10, 0, 0);
    const std::string path = NewSegmentPath(folder.path(), start);
    StationFileSpec spec;
    spec.frames = H263Pictures();
    spec.start = start;
    spec.end = start + 10;
    spec.withAudio = true;
    spec.finish = finish;
    spec.syncIntervalMs = 0;
    EXPECT_EQ(WriteStationFile(path, spec), 0);
    return path;
}

} // namespace

class Interop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips rather than fails when the external tools are absent; the tests below rely on
        // exactly 30 fixture pictures.
        if (RunCommand("ffmpeg -version") != 0 || RunCommand("gst-inspect-1.0 avidemux") != 0)
            GTEST_SKIP() << "ffmpeg or GStreamer missing";
        ASSERT_EQ(H263Pictures().size(), 30u);
    }
    // Pins the local time zone so times made with MakeLocalTime, and the segment names built from
    // them, do not depend on the host.
    ScopedTimeZone zone_ { "UTC0" };
    TempFolder folder_;
};

TEST_F(Interop, StationFileWithGsmAudio)
{
    const std::string path = StationFile(folder_, true);
    const std::string probe = Probe(path);
    EXPECT_NE(probe.find("codec_tag_string=VX01"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=gsm_ms"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_frames=30"), std::string::npos) << probe;

    const auto reference = DecodedVideo(RawH263(folder_), "-f h263");
    ASSERT_EQ(reference.size(), 30u);
    EXPECT_EQ(DecodedVideo(path, "-c:v h263"), reference);

    // The audio decodes to the whole tone: 10 s at 8000 Hz, 440 Hz.
    std::string pcm;
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a -f s16le -ac 1 -ar 8000 -", &pcm), 0);
    // 10 s at 8000 Hz is 80000 mono samples of 2 bytes each, 160000 bytes.
    ASSERT_EQ(pcm.size(), 80000u * 2u);
    std::vector<int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), pcm.size());
    // A 440 Hz tone crosses zero twice per period: 2 x 440 x 10 s = 8800 sign changes; the 300
    // margin absorbs codec noise.
    size_t crossings = 0;
    double energy = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        energy += static_cast<double>(samples[i]) * samples[i];
    }
    // An RMS above 2000 rules out silence or a near-empty decode.
    EXPECT_GT(std::sqrt(energy / static_cast<double>(samples.size())), 2000.0);
    EXPECT_NEAR(static_cast<double>(crossings), 8800.0, 300.0);

    ExpectGStreamerDemuxes(path, true, 30);
}

TEST_F(Interop, ViewerFileWithIyuvHandler)
{
    CZtVFile file;
    ASSERT_EQ(file.open(folder_.path(), 1), 0);
    // The bitmap header names VX01 while the stream handler says IYUV; ffprobe must still report
    // the VX01 tag. The buffer size comes from the last picture.
    const auto bitmap = recordVideoBitmapHeader(352, 288, fourcc::kVx01, static_cast<uint32_t>(H263Pictures().back().size()));
    ASSERT_EQ(file.writeHeaders(fourcc::kIyuv, serializeBitmapInfoHeader(bitmap)), 0);
    const int32_t start = file.startTime();
    for (size_t i = 0; i < H263Pictures().size(); ++i) {
        const Bytes& picture = H263Pictures()[i];
        // End time advances one second every three frames: frames 0-2 map to start, frames 27-29
        // to start + 9.
        file.setEndTime(start + static_cast<int32_t>(i / 3));
        // 16 is the AVI index keyframe flag, set only on intra pictures.
        ASSERT_EQ(file.writeFrame(picture.data(), picture.size(), IsIntraPicture(picture.data(), picture.size()) ? 16 : 0), 0);
    }
    ASSERT_EQ(file.close(), 0);

    const std::string probe = Probe(file.path());
    EXPECT_NE(probe.find("codec_tag_string=VX01"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_frames=30"), std::string::npos) << probe;
    EXPECT_EQ(DecodedVideo(file.path(), "-c:v h263"), DecodedVideo(RawH263(folder_), "-f h263"));
    ExpectGStreamerDemuxes(file.path(), false, 30);
}

TEST_F(Interop, RepairedCrashFileAndOneCutInsideAFrame)
{
    const std::string crashed = StationFile(folder_, false);
    // Cut inside the 21st picture as a power cut would.
    Bytes bytes = ReadBytes(crashed);
    // Index 20 is the 21st picture; std::search finds its first copy in the file and the file is
    // cut halfway through it, leaving 20 complete frames.
    const Bytes& picture = H263Pictures()[20];
    const auto at = std::search(bytes.begin(), bytes.end(), picture.begin(), picture.end());
    ASSERT_NE(at, bytes.end());
    bytes.resize(static_cast<size_t>(at - bytes.begin()) + picture.size() / 2);
    WriteBytes(crashed, bytes);

    const RepairOutcome out = RepairRecord(crashed);
    ASSERT_EQ(out.result, RepairResult::Repaired);
    EXPECT_EQ(out.videoFrames, 20u);
    const std::string probe = Probe(out.path);
    EXPECT_NE(probe.find("nb_frames=20"), std::string::npos) << probe;
    // Only the first 20 pictures survive, so the reference is trimmed to match.
    auto reference = DecodedVideo(RawH263(folder_), "-f h263");
    reference.resize(20);
    EXPECT_EQ(DecodedVideo(out.path, "-c:v h263"), reference);
    ExpectGStreamerDemuxes(out.path, true, 20);
}
