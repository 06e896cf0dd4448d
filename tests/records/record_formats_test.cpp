// Record files beside VX01 and GSM 6.10: H.264 key frames told apart from their slices (the
// index and a crash repair depend on it) and the sound stream headers of every format we write.
#include "common/avi_format.h"
#include "common/avi_reader.h"
#include "common/avi_writer.h"
#include "common/record_repair.h"
#include "record_fixtures.h"

#include <gtest/gtest.h>

using namespace vantry::common;
using namespace vantry::test;
namespace platform = vantry::platform;

namespace {

// Builds one NAL unit: a four- or three-byte start code, then the given header bytes, then payload
// bytes with the top bit set so that no 00 00 01 can appear inside; a payload of 2 gives 0x80,
// 0x87.
Bytes Nal(std::initializer_list<uint8_t> header, size_t payload, bool fourByteStart = true)
{
    Bytes b = fourByteStart ? Bytes { 0, 0, 0, 1 } : Bytes { 0, 0, 1 };
    b.insert(b.end(), header);
    for (size_t i = 0; i < payload; ++i)
        b.push_back(static_cast<uint8_t>(0x80 | (i * 7))); // never a start code
    return b;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An access unit as the recorder stores it: parameter sets before every IDR picture.
Bytes KeyUnit(size_t slice)
{
    // SPS, PPS and IDR slice, in that order. The H.264 NAL type is the low five bits of the first
    // header byte, so 0x67, 0x68 and 0x65 are types 7, 8 and 5.
    return Join({ Nal({ 0x67, 0x42 }, 8), Nal({ 0x68, 0xce }, 3), Nal({ 0x65, 0x88 }, slice) });
}
Bytes DeltaUnit(size_t slice)
{
    // 0x41 is type 1, a slice of a non-IDR picture.
    return Nal({ 0x41, 0x9a }, slice);
}

} // namespace

// The cases fix the rule. Only the first slice of a unit decides, and delimiters (type 9) and SEI
// (type 6) before it are passed over. Parameter sets with no slice after them count as key. Input
// with no start code, or with only a trailing one, is not key.
TEST(H264KeyFrame, TheFirstSliceDecides)
{
    const Bytes aud = Nal({ 0x09, 0xf0 }, 0);
    const Bytes sei = Nal({ 0x06, 0x05 }, 40);
    struct Case {
        const char* what;
        Bytes unit;
        bool key;
    } cases[] = {
        { "parameter sets and IDR slice", KeyUnit(50), true },
        { "delimiter, SEI and IDR slice with three-byte start codes", Join({ aud, sei, Nal({ 0x25, 0x88 }, 30, false) }), true },
        { "P slice", DeltaUnit(50), false },
        { "delimiter and SEI before a P slice", Join({ aud, sei, DeltaUnit(20) }), false },
        { "IDR slice after a non-IDR slice of the same unit", Join({ DeltaUnit(10), Nal({ 0x65 }, 10) }), false },
        { "parameter sets whose slice lies beyond what was read", Join({ Nal({ 0x67, 0x42 }, 8), Nal({ 0x68 }, 3) }), true },
        { "no start code at all", Bytes(64, 0x55), false },
        { "a start code at the very end", Bytes { 0x12, 0, 0, 1 }, false },
        { "nothing", Bytes {}, false },
    };
    // The direct test and the fourcc dispatcher must give the same answer for each case.
    for (const Case& c : cases) {
        EXPECT_EQ(IsH264KeyFrame(c.unit.data(), c.unit.size()), c.key) << c.what;
        EXPECT_EQ(IsVideoKeyFrame(fourcc::kH264, c.unit.data(), c.unit.size()), c.key) << c.what;
    }
    // VX01 keeps its own picture-header test.
    const Bytes& intra = H263Pictures().front();
    EXPECT_EQ(IsVideoKeyFrame(fourcc::kVx01, intra.data(), intra.size()), IsIntraPicture(intra.data(), intra.size()));
}

// HEVC headers 0x40, 0x42 and 0x44 shift to types 32, 33 and 34 (VPS, SPS, PPS). 0x26 gives 19, an
// IDR; 0x2a gives 21, a CRA; 0x02 gives 1, a trailing picture; 0x46 gives 35, a delimiter.
TEST(HevcKeyFrame, TheFirstSliceDecidesAndTheFourccsAreKnown)
{
    // Two-byte NAL headers: the type sits in bits 1..6 of the first byte.
    const Bytes vps = Nal({ 0x40, 0x01 }, 20);
    const Bytes sps = Nal({ 0x42, 0x01 }, 30);
    const Bytes pps = Nal({ 0x44, 0x01 }, 6);
    struct Case {
        const char* what;
        Bytes unit;
        bool key;
    } cases[] = {
        { "parameter sets and an IDR slice", Join({ vps, sps, pps, Nal({ 0x26, 0x01 }, 40) }), true },
        { "a CRA picture", Join({ vps, sps, pps, Nal({ 0x2a, 0x01 }, 40) }), true },
        { "a trailing picture", Nal({ 0x02, 0x01 }, 40), false },
        { "a delimiter before a trailing picture", Join({ Nal({ 0x46, 0x01 }, 1), Nal({ 0x02, 0x01 }, 40) }), false },
        { "parameter sets whose slice lies beyond what was read", Join({ vps, sps }), true },
        { "no start code", Bytes(64, 0x55), false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsHevcKeyFrame(c.unit.data(), c.unit.size()), c.key) << c.what;
        EXPECT_EQ(IsVideoKeyFrame(fourcc::kHevc, c.unit.data(), c.unit.size()), c.key) << c.what;
    }
    // Both the library's HEVC constant and the literal H265 fourcc count as byte-stream video,
    // while VX01 does not.
    EXPECT_TRUE(IsByteStreamCompression(fourcc::kHevc));
    EXPECT_TRUE(IsByteStreamCompression(MakeFourcc('H', '2', '6', '5')));
    EXPECT_TRUE(IsByteStreamCompression(fourcc::kH264));
    EXPECT_FALSE(IsByteStreamCompression(fourcc::kVx01));
}

// Bytes per second is the rate times the block size. For example, 16-bit PCM stereo gives 16000 *
// 4 = 64000, and MP3 at 48 kbit/s gives 6000, with 12 extra format bytes on top of 18. The last
// case clamps 6 channels to 2 and 192000 Hz to 48000, giving 48000 * 4 = 192000.
TEST(RecordAudioStream, HeadersCountWhatPlayersExpect)
{
    struct Case {
        const char* what;
        RecordAudioFormat format;
        uint16_t tag, channels;
        uint32_t rate, bytesPerSecond;
        uint16_t blockAlign, bits;
        size_t formatSize;
    } cases[] = {
        { "PCM stereo", { RecordAudioCodec::Pcm, 2, 16000, 0, {} }, kWaveFormatPcm, 2, 16000, 64000, 4, 16, 18 },
        { "A-law", { RecordAudioCodec::ALaw, 1, 8000, 0, {} }, kWaveFormatALaw, 1, 8000, 8000, 1, 8, 18 },
        { "mu-law", { RecordAudioCodec::MuLaw, 1, 11025, 0, {} }, kWaveFormatMuLaw, 1, 11025, 11025, 1, 8, 18 },
        { "MP3 at a constant rate", { RecordAudioCodec::Mp3, 1, 22050, 48, {} }, kWaveFormatMp3, 1, 22050, 6000, 1, 0, 30 },
        { "channels and rate out of range are brought in",
          { RecordAudioCodec::Pcm, 6, 192000, 0, {} },
          kWaveFormatPcm,
          2,
          48000,
          192000,
          4,
          16,
          18 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AviStreamSetup stream = RecordAudioStream(c.format);
        // Asserted first so the fixed-offset reads below stay inside the buffer.
        ASSERT_EQ(stream.format.size(), c.formatSize);
        const uint8_t* f = stream.format.data();
        // Offsets follow the WAVEFORMATEX layout: tag, channels, sample rate, average bytes per
        // second, block align, bits per sample, and then the extra-byte count at 16.
        EXPECT_EQ(platform::getLe16(f), c.tag);
        EXPECT_EQ(platform::getLe16(f + 2), c.channels);
        EXPECT_EQ(platform::getLe32(f + 4), c.rate);
        EXPECT_EQ(platform::getLe32(f + 8), c.bytesPerSecond);
        EXPECT_EQ(platform::getLe16(f + 12), c.blockAlign);
        EXPECT_EQ(platform::getLe16(f + 14), c.bits);
        EXPECT_EQ(platform::getLe16(f + 16), c.formatSize - 18) << "extra bytes";
        // The stream header counts blocks: rate / scale blocks make a second, each sampleSize long.
        EXPECT_EQ(stream.header.type, fourcc::kAuds);
        // For PCM stereo that is rate 64000 over scale 4, which gives 16000 blocks a second of 4
        // bytes each.
        EXPECT_EQ(stream.header.scale, c.blockAlign);
        EXPECT_EQ(stream.header.rate, c.bytesPerSecond);
        EXPECT_EQ(stream.header.sampleSize, c.blockAlign);
    }
    // A network camera's AAC: one frame of 1024 samples a chunk, its configuration after the
    // header.
    RecordAudioFormat aac { RecordAudioCodec::Aac, 2, 48000, 0, { 0x11, 0x90 } };
    const AviStreamSetup kept = RecordAudioStream(aac);
    // 18 bytes of WAVEFORMATEX plus the two configuration bytes.
    ASSERT_EQ(kept.format.size(), 20u);
    EXPECT_EQ(platform::getLe16(kept.format.data()), kWaveFormatAac);
    EXPECT_EQ(platform::getLe16(kept.format.data() + 2), 2);
    EXPECT_EQ(platform::getLe32(kept.format.data() + 4), 48000u);
    EXPECT_EQ(platform::getLe16(kept.format.data() + 16), 2) << "the configuration's size";
    EXPECT_EQ(kept.format[18], 0x11);
    EXPECT_EQ(kept.format[19], 0x90);
    // With scale as samples per frame and rate as sample rate, rate / scale is the AAC frames per
    // second, here 48000 / kAacFrameSamples.
    EXPECT_EQ(kept.header.scale, kAacFrameSamples);
    EXPECT_EQ(kept.header.rate, 48000u);
    EXPECT_EQ(kept.header.sampleSize, 0u) << "frames of varying size";
    // GSM 6.10 stays exactly what the station always wrote.
    const AviWriterSetup station = StationAviSetup(352, 288, 15, true);
    const AviWriterSetup silent = RecordAviSetup(fourcc::kVx01, 352, 288, 15, nullptr);
    // A default RecordAudioFormat yields the same GSM format block, and a byte-identical stream
    // header, as the station setup.
    EXPECT_EQ(station.audio.format, GsmWaveFormat());
    EXPECT_EQ(RecordAudioStream(RecordAudioFormat {}).format, station.audio.format);
    EXPECT_EQ(RecordAudioStream(RecordAudioFormat {}).header.serialize(), station.audio.header.serialize());
    // Without audio, the video stream format is unchanged and the main header counts one stream.
    EXPECT_EQ(silent.video.format, station.video.format);
    EXPECT_FALSE(silent.hasAudio);
    EXPECT_EQ(silent.mainHeader.streams, 1u);
}

// An H.264 record cut short keeps its key frames marked as they were: a player seeks to
// them, and one that took a P picture for a key frame would show garbage.
TEST(H264Repair, KeyFramesStayMarkedAfterACrash)
{
    TempFolder folder;
    const std::string path = folder / "h264.avi";
    const RecordAudioFormat alaw { RecordAudioCodec::ALaw, 1, 8000, 0, {} };
    AviWriterSetup setup = RecordAviSetup(fourcc::kH264, 64, 48, 15, &alaw);
    setup.syncIntervalMs = 0;
    std::vector<bool> key;
    {
        AviWriter writer;
        ASSERT_EQ(writer.open(path, setup), 0) << writer.lastError();
        const Bytes sound(800, 0xd5);
        // Frames 0, 5 and 10 are key. Each video frame is followed by 800 bytes of A-law so that
        // the two streams interleave. i / 15 is 0 for all twelve frames, so every frame carries
        // the same second.
        for (int i = 0; i < 12; ++i) {
            key.push_back(i % 5 == 0);
            const Bytes unit = key.back() ? KeyUnit(300 + i) : DeltaUnit(40 + i);
            ASSERT_EQ(writer.writeVideoFrame(unit.data(), unit.size(), key.back(), 1700000000 + i / 15), 0);
            ASSERT_EQ(writer.writeAudio(sound.data(), sound.size()), 0);
        }
        writer.abandon(); // as kill -9 leaves it
    }
    RepairOptions options;
    // Keeping the name lets the file be read back at the same path.
    options.rename = false;
    const RepairOutcome outcome = RepairRecord(path, options);
    ASSERT_EQ(outcome.result, RepairResult::Repaired);
    EXPECT_EQ(outcome.videoFrames, key.size());

    AviFileInfo info;
    ASSERT_EQ(ReadAviFile(path, info), 0);
    ASSERT_EQ(info.state, AviState::Finished);
    const Bytes b = ReadBytes(path);
    // RIFF chunks are padded to even length, so idx1 starts at the next even offset: a moviEnd of
    // 1001 gives 1002.
    const size_t idx = info.moviEnd + (info.moviEnd & 1);
    ASSERT_EQ(platform::getLe32(&b[idx]), fourcc::kIdx1);
    std::vector<bool> marked;
    // An idx1 chunk holds 16-byte entries of chunk id, flags, offset and size. Only the video
    // entries are compared, in file order, against the key flags that were written.
    for (size_t i = 0; i < platform::getLe32(&b[idx + 4]) / 16; ++i) {
        const uint8_t* e = &b[idx + 8 + i * 16];
        if (platform::getLe32(e) == fourcc::kVideoChunk)
            marked.push_back((platform::getLe32(e + 4) & kIndexFlagKeyFrame) != 0);
    }
    EXPECT_EQ(marked, key);
    const AviStreamInfo* audio = info.audioStream();
    ASSERT_NE(audio, nullptr);
    // Twelve 800-byte chunks of one-byte samples make 9600.
    EXPECT_EQ(audio->header.length, 12u * 800u) << "A-law counts one-byte samples";
}
