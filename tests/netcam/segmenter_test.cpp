#include "netcam/access_unit.h"
#include "netcam/segmenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vantry::netcam;

namespace {

std::vector<uint8_t> nal(std::initializer_list<uint8_t> bytes, bool longStart = true)
{
    std::vector<uint8_t> out = longStart ? std::vector<uint8_t> { 0, 0, 0, 1 } : std::vector<uint8_t> { 0, 0, 1 };
    out.insert(out.end(), bytes);
    return out;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

const auto kSps = nal({ 0x67, 0x42, 0xc0, 0x1e });
const auto kPps = nal({ 0x68, 0xce, 0x3c, 0x80 });
const auto kIdr = nal({ 0x65, 0x88, 0x84, 0x00 }, false);
const auto kSlice = nal({ 0x41, 0x9a, 0x02, 0x00 }, false);
const auto kSei = nal({ 0x06, 0x05, 0x01, 0xff });

TEST(AccessUnit, TellsKeyFramesAndParameterSets)
{
    const struct {
        const char* name;
        VideoCodec codec;
        std::vector<uint8_t> bytes;
        bool key;
        bool sets;
        int units;
    } cases[] = {
        { "H.264 IDR with SPS and PPS", VideoCodec::H264, join({ kSei, kSps, kPps, kIdr }), true, true, 4 },
        { "H.264 IDR alone", VideoCodec::H264, kIdr, true, false, 1 },
        { "H.264 SPS without PPS", VideoCodec::H264, join({ kSps, kIdr }), true, false, 2 },
        { "H.264 P slice", VideoCodec::H264, kSlice, false, false, 1 },
        { "H.265 IDR with VPS SPS PPS", VideoCodec::H265,
          join({ nal({ 0x40, 0x01, 0x0c }), nal({ 0x42, 0x01, 0x01 }), nal({ 0x44, 0x01, 0xc1 }), nal({ 0x26, 0x01, 0xaf }) }),
          true, true, 4 },
        { "H.265 CRA without VPS", VideoCodec::H265,
          join({ nal({ 0x42, 0x01, 0x01 }), nal({ 0x44, 0x01, 0xc1 }), nal({ 0x2a, 0x01, 0xaf }) }), true, false, 3 },
        { "H.265 trailing picture", VideoCodec::H265, nal({ 0x02, 0x01, 0xd0 }), false, false, 1 },
        { "JPEG", VideoCodec::Mjpeg, { 0xff, 0xd8, 0xff, 0xe0 }, true, true, 1 },
        { "not a JPEG", VideoCodec::Mjpeg, { 0x00, 0xd8 }, false, false, 0 },
        { "no start code at all", VideoCodec::H264, { 0x65, 0x88, 0x84 }, false, false, 0 },
        { "start code at the very end", VideoCodec::H264, { 0x65, 0, 0, 1 }, false, false, 0 },
        { "empty", VideoCodec::H264, {}, false, false, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AccessUnitInfo info = inspectAccessUnit(c.codec, c.bytes);
        EXPECT_EQ(info.keyFrame, c.key);
        EXPECT_EQ(info.hasParameterSets, c.sets);
        EXPECT_EQ(info.nalUnits, c.units);
    }
}

TEST(AccessUnit, CachePutsTheNewestSetsBeforeAKeyFrameThatCameWithout)
{
    ParameterSetCache cache(VideoCodec::H264);
    std::vector<uint8_t> completed;
    // Nothing known yet: the bare key frame cannot be completed.
    EXPECT_FALSE(cache.complete(kIdr, completed));
    EXPECT_FALSE(cache.complete(join({ kSps, kPps, kIdr }), completed)); // complete already
    EXPECT_FALSE(cache.complete(kSlice, completed));                     // no key frame
    ASSERT_TRUE(cache.complete(kIdr, completed));
    EXPECT_EQ(completed, join({ kSps, kPps, kIdr }));
    const AccessUnitInfo info = inspectAccessUnit(VideoCodec::H264, completed);
    EXPECT_TRUE(info.keyFrame && info.hasParameterSets);

    // A new SPS (another size) replaces the old one.
    const auto newSps = nal({ 0x67, 0x64, 0x00, 0x28 });
    EXPECT_FALSE(cache.complete(join({ newSps, kPps, kIdr }), completed));
    ASSERT_TRUE(cache.complete(kIdr, completed));
    EXPECT_EQ(completed, join({ newSps, kPps, kIdr }));
}

TEST(AccessUnit, ARepeatedParameterSetLosesItsEarlierCopy)
{
    const auto aud = nal({ 0x09, 0xf0 });
    std::vector<uint8_t> out;
    // What a depayloader makes of a camera's first key frame: the session's sets, then the camera's own.
    ASSERT_TRUE(dropRepeatedParameterSets(VideoCodec::H264, join({ kSps, kPps, aud, kSps, kPps, kIdr }), out));
    EXPECT_EQ(out, join({ aud, kSps, kPps, kIdr }));
    // Different sets (the camera changed its size since the session began) are both kept.
    const auto otherSps = nal({ 0x67, 0x64, 0x00, 0x28 });
    EXPECT_FALSE(dropRepeatedParameterSets(VideoCodec::H264, join({ otherSps, kPps, kIdr }), out));
    EXPECT_FALSE(dropRepeatedParameterSets(VideoCodec::H264, join({ kSps, kPps, kIdr }), out));
    // Two identical slices are no parameter sets: left alone.
    EXPECT_FALSE(dropRepeatedParameterSets(VideoCodec::H264, join({ kSlice, kSlice }), out));
}

struct Step {
    int64_t pts;
    bool key;
    int width;
    SegmentStep expected;
    int64_t requestChangeBefore = -1; // asks for a change before this picture
};

void run(const std::vector<Step>& steps)
{
    KeyFrameSegmenter segmenter;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (step.requestChangeBefore >= 0)
            segmenter.requestChange(step.requestChangeBefore);
        SegmentPicture picture;
        picture.ptsNs = step.pts;
        picture.keyFrame = step.key;
        picture.hasParameterSets = step.key;
        picture.width = step.width;
        picture.height = step.width * 9 / 16;
        EXPECT_EQ(segmentStepName(segmenter.push(picture)), std::string(segmentStepName(step.expected))) << "picture " << i;
    }
}

TEST(KeyFrameSegmenter, StartsOnlyAtKeyFramesAndCutsAtTheFirstOneAfterTheChangeTime)
{
    // Pictures before the first key frame are of no use; the change asked for at 250 waits for
    // the key frame at 300, and the pictures in between stay in the old file.
    run({
        { 0, false, 640, SegmentStep::Drop },
        { 100, true, 640, SegmentStep::Start },
        { 200, false, 640, SegmentStep::Append, 250 },
        { 260, false, 640, SegmentStep::Append },
        { 300, true, 640, SegmentStep::Start },
        { 400, false, 640, SegmentStep::Append },
        { 500, true, 640, SegmentStep::Append }, // no change asked: a key frame is just a picture
    });
}

TEST(KeyFrameSegmenter, AChangeAskedForLaterWaitsPastEarlierKeyFrames)
{
    run({
        { 100, true, 640, SegmentStep::Start, 450 },
        { 200, true, 640, SegmentStep::Append },
        { 450, false, 640, SegmentStep::Append },
        { 460, true, 640, SegmentStep::Start },
        { 470, true, 640, SegmentStep::Append },
    });
}

TEST(KeyFrameSegmenter, ASizeChangeClosesTheFileAndTheNextStartsAtTheNewSize)
{
    run({
        { 100, true, 640, SegmentStep::Start },
        { 200, false, 640, SegmentStep::Append },
        // Straight to a key frame of the new size: one file ends, the next begins.
        { 300, true, 1280, SegmentStep::Start },
        { 400, false, 1280, SegmentStep::Append },
        // A changed size without a key frame: the file closes, nothing starts until one comes.
        { 500, false, 640, SegmentStep::Close },
        { 600, false, 640, SegmentStep::Drop },
        { 700, true, 640, SegmentStep::Start },
    });
}

TEST(KeyFrameSegmenter, AfterALostStreamTheNextFileWaitsForAKeyFrame)
{
    KeyFrameSegmenter segmenter;
    SegmentPicture key { 0, true, true, 640, 360 };
    SegmentPicture delta { 40, false, false, 640, 360 };
    EXPECT_EQ(segmenter.push(key), SegmentStep::Start);
    EXPECT_TRUE(segmenter.streamEnded());
    EXPECT_FALSE(segmenter.streamEnded());
    EXPECT_EQ(segmenter.push(delta), SegmentStep::Drop);
    // A key frame that lacks its parameter sets cannot start a file either.
    SegmentPicture bareKey { 80, true, false, 640, 360 };
    EXPECT_EQ(segmenter.push(bareKey), SegmentStep::Drop);
    key.ptsNs = 120;
    EXPECT_EQ(segmenter.push(key), SegmentStep::Start);
}

} // namespace
