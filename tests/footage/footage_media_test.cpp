// The producer's files checked with Debian's ffmpeg: a record as fragmented MP4 (VX01 encoded
// anew, H.264 carried over picture for picture), playable from its first fragments on; the
// picture at a moment; a record still being written, copied and repaired, its file untouched.
#include "footage_fixtures.h"
#include "footage_media/fragmented_mp4.h"
#include "footage_media/producers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace vantry::footage {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Quote;
using test::RunCommand;

struct Box {
    std::string type;
    size_t offset = 0;
    size_t size = 0;
};

std::vector<Box> TopBoxes(const Bytes& file)
{
    std::vector<Box> boxes;
    size_t at = 0;
    while (at + 8 <= file.size()) {
        const size_t size =
            (size_t { file[at] } << 24) | (size_t { file[at + 1] } << 16) | (size_t { file[at + 2] } << 8) | file[at + 3];
        if (size < 8 || at + size > file.size())
            break;
        boxes.push_back(
            { std::string(file.begin() + static_cast<long>(at) + 4, file.begin() + static_cast<long>(at) + 8), at, size });
        at += size;
    }
    return boxes;
}

// The decoded pictures' hashes, in order (ffmpeg's framemd5 without the times).
std::vector<std::string> PictureHashes(const std::string& path, const std::string& inputOptions = {})
{
    std::string out;
    RunCommand("ffmpeg -nostdin -v error " + inputOptions + " -i " + Quote(path) + " -map 0:v:0 -f framemd5 -", &out);
    std::vector<std::string> hashes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        hashes.push_back(line.substr(line.find_last_of(' ') + 1));
    }
    return hashes;
}

// Decoding errors ffmpeg reports for the whole file (empty: clean).
std::string DecodeErrors(const std::string& path)
{
    std::string out;
    RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null - 2>&1", &out);
    return out;
}

// Mean absolute difference of two pictures' grey levels, both scaled to 176x144.
double PictureDistance(const std::string& a, const std::string& aOptions, const std::string& b, const std::string& bOptions)
{
    test::TempFolder work;
    for (const auto& [input, options, raw] :
         { std::tuple { a, aOptions, work / "a.gray" }, std::tuple { b, bOptions, work / "b.gray" } })
        RunCommand("ffmpeg -nostdin -v error -y " + options + " -i " + Quote(input)
                   + " -frames:v 1 -vf scale=176:144 -pix_fmt gray -f rawvideo " + Quote(raw));
    const Bytes first = test::ReadBytes(work / "a.gray");
    const Bytes second = test::ReadBytes(work / "b.gray");
    if (first.size() != 176 * 144 || second.size() != first.size())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < first.size(); ++i)
        sum += std::abs(int { first[i] } - int { second[i] });
    return sum / static_cast<double>(first.size());
}

TEST(FootageMedia, Vx01RecordBecomesFragmentedH264WithItsSound)
{
    test::TempFolder folder;
    const std::string record = folder / "vx01.avi";
    test::Vx01RecordSpec spec;
    spec.seconds = 8;
    spec.framesPerSecond = 5;
    spec.keyFrameInterval = 10;
    ASSERT_TRUE(test::WriteVx01Record(record, spec));
    const std::string output = folder / "out.mp4";
    std::vector<int> progress;
    ASSERT_EQ(MakePlayableMp4(record, output, [&](int percent) { progress.push_back(percent); }), "");
    EXPECT_FALSE(fs::exists(output + ".part"));

    EXPECT_EQ(test::Probe(output, "stream=codec_name,width,height,nb_read_frames"),
              "codec_name=h264\nwidth=352\nheight=288\nnb_read_frames=40\n");
    EXPECT_EQ(test::Probe(output, "stream=codec_name", "a:0"), "codec_name=aac\n");
    EXPECT_EQ(DecodeErrors(output), "");
    // The length is known from the first bytes on: the page's slider needs it while it plays.
    std::string duration;
    RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(output), &duration);
    EXPECT_NEAR(std::stod(duration), 8.0, 0.3);

    // ftyp, moov, then fragments of about the encoder's two seconds between key frames.
    const Bytes bytes = test::ReadBytes(output);
    const std::vector<Box> boxes = TopBoxes(bytes);
    ASSERT_GE(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].type, "ftyp");
    EXPECT_EQ(boxes[1].type, "moov");
    size_t fragments = 0;
    for (size_t i = 2; i + 1 < boxes.size(); i += 2) {
        EXPECT_EQ(boxes[i].type, "moof");
        EXPECT_EQ(boxes[i + 1].type, "mdat");
        ++fragments;
    }
    EXPECT_EQ(boxes.back().offset + boxes.back().size, bytes.size());
    EXPECT_EQ(fragments, 4u);
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.front(), 0);
    EXPECT_LE(progress.back(), 99);

    // What a browser has after the first two fragments already plays: the pictures of them.
    const std::string prefix = folder / "prefix.mp4";
    test::WriteBytes(prefix, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(boxes[5].offset + boxes[5].size)));
    EXPECT_EQ(PictureHashes(prefix).size(), 20u);
}

TEST(FootageMedia, H264RecordIsCarriedOverPictureForPicture)
{
    test::TempFolder folder;
    const std::string record = folder / "h264.avi";
    test::H264RecordSpec spec;
    spec.seconds = 5;
    ASSERT_TRUE(test::WriteH264Record(record, spec));
    const std::string output = folder / "out.mp4";
    ASSERT_EQ(MakePlayableMp4(record, output, {}), "");
    EXPECT_EQ(test::Probe(output, "stream=codec_name,nb_read_frames"), "codec_name=h264\nnb_read_frames=50\n");
    EXPECT_EQ(test::Probe(output, "stream=codec_name", "a:0"), "codec_name=aac\n");
    EXPECT_EQ(DecodeErrors(output), "");
    const std::vector<std::string> original = PictureHashes(record);
    ASSERT_EQ(original.size(), 50u);
    EXPECT_EQ(PictureHashes(output), original);
    // One fragment per key frame (one a second).
    size_t fragments = 0;
    for (const Box& box : TopBoxes(test::ReadBytes(output)))
        fragments += box.type == "moof";
    EXPECT_EQ(fragments, 5u);
}

// A network camera's AAC goes to the browser as it came, beside its H.264.
TEST(FootageMedia, CameraAacIsCarriedOver)
{
    test::TempFolder folder;
    const std::string record = folder / "aac.avi";
    ASSERT_TRUE(test::WriteH264Avi(record, "audio/x-raw,rate=8000,channels=1 ! avenc_aac"));
    const std::string output = folder / "out.mp4";
    ASSERT_EQ(MakePlayableMp4(record, output, {}), "");
    EXPECT_EQ(test::Probe(output, "stream=codec_name,nb_read_frames"), "codec_name=h264\nnb_read_frames=50\n");
    EXPECT_EQ(test::Probe(output, "stream=codec_name", "a:0"), "codec_name=aac\n");
    EXPECT_EQ(DecodeErrors(output), "");
}

TEST(FootageMedia, PictureShowsTheAskedMoment)
{
    test::TempFolder folder;
    const std::string record = folder / "vx01.avi";
    test::Vx01RecordSpec spec;
    spec.seconds = 6;
    spec.framesPerSecond = 5;
    spec.sound = test::Vx01RecordSpec::Sound::None;
    ASSERT_TRUE(test::WriteVx01Record(record, spec));
    const std::string picture = folder / "at.jpg";
    ASSERT_EQ(MakePicture(record, 3400, picture), "");
    const Bytes jpeg = test::ReadBytes(picture);
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xff);
    EXPECT_EQ(jpeg[1], 0xd8);
    // The record's own picture at 3.4 s (picture 17), decoded by ffmpeg, and not one a second off.
    const double same = PictureDistance(picture, "", record, "-vcodec h263 -ss 3.4");
    const double other = PictureDistance(picture, "", record, "-vcodec h263 -ss 2.4");
    EXPECT_LT(same, 3.0);
    EXPECT_GT(other, same + 1.0);

    // Past the end: the last picture; an H.264 record too.
    ASSERT_EQ(MakePicture(record, 60'000, folder / "end.jpg"), "");
    EXPECT_LT(PictureDistance(folder / "end.jpg", "", record, "-vcodec h263 -ss 5.8"), 3.0);
    const std::string h264 = folder / "h264.avi";
    ASSERT_TRUE(test::WriteH264Record(h264, {}));
    ASSERT_EQ(MakePicture(h264, 2500, folder / "h.jpg"), "");
    EXPECT_LT(PictureDistance(folder / "h.jpg", "", h264, "-ss 2.5"), 3.0);
}

TEST(FootageMedia, RecordBeingWrittenPlaysFromARepairedCopy)
{
    test::TempFolder folder;
    test::PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    spec.seconds = 6;
    spec.finish = false;
    ASSERT_FALSE(test::WritePlayerRecord(folder.path(), spec).empty());
    const std::string written =
        folder.path() + "/" + common::DayFolderName(spec.start) + "/" + common::RecordFileName(spec.start, spec.start, 0);
    const Bytes before = test::ReadBytes(written);
    ASSERT_FALSE(before.empty());

    std::string error;
    auto copy = RepairedCopy::make(written, before.size(), error);
    ASSERT_TRUE(copy) << error;
    ASSERT_EQ(MakePlayableMp4(copy->path(), folder / "live.mp4", {}), "");
    EXPECT_EQ(DecodeErrors(folder / "live.mp4"), "");
    EXPECT_GE(PictureHashes(folder / "live.mp4").size(), 25u);
    EXPECT_EQ(test::ReadBytes(written), before);

    // Nothing of it yet: said so, nothing made.
    EXPECT_FALSE(RepairedCopy::make(written, 100, error));
    EXPECT_NE(error, "");
}

TEST(FootageMedia, WhatCannotBePlayedIsSaid)
{
    test::TempFolder folder;
    test::WriteBytes(folder / "text.avi", Bytes(1000, 'x'));
    EXPECT_EQ(MakePlayableMp4(folder / "text.avi", folder / "a.mp4", {}), "not a readable record file");
    EXPECT_EQ(MakePicture(folder / "missing.avi", 0, folder / "a.jpg"), "not a readable record file");
    // A network camera's H.265 is no H.264 a browser is sure to play: refused by its name.
    ASSERT_TRUE(test::WriteHevcAvi(folder / "hevc.avi"));
    EXPECT_EQ(MakePlayableMp4(folder / "hevc.avi", folder / "a.mp4", {}), "its video (HEVC) cannot be made H.264");
    EXPECT_EQ(MakePicture(folder / "hevc.avi", 0, folder / "a.jpg"), "its video cannot be decoded");
    EXPECT_FALSE(fs::exists(folder / "a.jpg"));
    EXPECT_FALSE(fs::exists(folder / "a.mp4"));
    EXPECT_FALSE(fs::exists(folder / "a.mp4.part"));
}

} // namespace
} // namespace vantry::footage
